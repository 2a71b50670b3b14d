# Runs node's test runner over the addon's suite. Fails unless node exits 0
# and its summary reports passed tests and no failures: node also exits 0
# when it finds no tests at all.
# Usage: cmake -DNODE=<node> -DTESTS=<directory or file> -P RunNodeTests.cmake
# Which node ran the suite, for callers that must know (scripts/node-suite.sh).
execute_process(COMMAND ${NODE} -p process.version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
message("node-suite: node ${version} at ${NODE}")
execute_process(COMMAND ${NODE} --test --test-reporter=tap ${TESTS}
                OUTPUT_VARIABLE output ECHO_OUTPUT_VARIABLE
                RESULT_VARIABLE result)
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "node --test failed: ${result}")
endif()
# The summary comes last; a test's own output may hold look-alike lines.
foreach(counter IN ITEMS pass fail cancelled)
  string(REGEX MATCHALL "\n# ${counter} [0-9]+\n" lines "${output}")
  if(NOT lines)
    message(FATAL_ERROR "node --test printed no '# ${counter}' summary")
  endif()
  list(GET lines -1 line)
  string(REGEX REPLACE "[^0-9]" "" ${counter} "${line}")
endforeach()
if(pass EQUAL 0 OR NOT fail EQUAL 0 OR NOT cancelled EQUAL 0)
  message(FATAL_ERROR "node --test: ${pass} passed, ${fail} failed, ${cancelled} cancelled")
endif()
