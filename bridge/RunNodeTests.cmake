# Runs node's test runner over the addon's suite. Fails unless node exits 0
# and its summary reports passed tests and no failures: node also exits 0
# when it finds no tests at all. With CI=true a skipped test fails the run
# too: the package tests skip without npm or typescript, and a gate that
# stays green without them checks nothing.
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
foreach(counter IN ITEMS pass fail cancelled skipped)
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
# Each skipped test with the reason it gave: "ok 3 - name # SKIP reason".
if(NOT skipped EQUAL 0)
  string(REPLACE ";" "," listable "${output}")
  string(REGEX MATCHALL "\n *ok [0-9]+ - [^\n]* # SKIP[^\n]*" skips "${listable}")
  set(reasons "")
  foreach(skip IN LISTS skips)
    string(REGEX REPLACE "^\n *ok [0-9]+ - " "" skip "${skip}")
    string(REPLACE " # SKIP" ":" skip "${skip}")
    string(APPEND reasons "\n  skipped ${skip}")
  endforeach()
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "node --test skipped ${skipped} tests, which CI requires:${reasons}")
  endif()
  message(WARNING "node --test skipped ${skipped} tests (CI=true fails on this):${reasons}")
endif()
