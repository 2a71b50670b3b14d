#!/usr/bin/env bash
# Runs the addon's node suite of a build tree and fails unless it is
# registered, node's own summary reports passed tests and no failures (and,
# with CI=true, no skipped ones), and, when a major version is given, that
# node version ran it.
# Usage: scripts/node-suite.sh <build directory> [node major version]
set -euo pipefail
build="${1:?usage: scripts/node-suite.sh <build directory> [node major version]}"
major="${2:-}"

# ctest drops a test registered before enable_testing() without a word and
# counts a disabled one as no failure: ask node's own summary instead.
listed=$(ctest --test-dir "$build" -N)
if ! grep -Eq '^ *Test +#[0-9]+: bridge\.node_tests$' <<<"$listed"; then
  echo "bridge.node_tests is not registered with ctest in $build, or is disabled" >&2
  exit 1
fi
log="$build/bridge-node-tests.log"
if ! ctest --test-dir "$build" -R '^bridge\.node_tests$' -V >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
# ctest -V prefixes each line with "<test number>: ". The last counts are
# node's summary; RunNodeTests.cmake names the node before the run.
passed=$(sed -nE 's/^[0-9]+: # pass ([0-9]+)$/\1/p' "$log" | tail -n 1)
failed=$(sed -nE 's/^[0-9]+: # fail ([0-9]+)$/\1/p' "$log" | tail -n 1)
skipped=$(sed -nE 's/^[0-9]+: # skipped ([0-9]+)$/\1/p' "$log" | tail -n 1)
version=$(sed -nE 's/^[0-9]+: node-suite: node (v[0-9.]+) at .*$/\1/p' "$log" | head -n 1)
if [[ -z "$passed" || "$passed" -eq 0 || "$failed" != 0 ]]; then
  cat "$log"
  echo "the addon's node suite reported ${passed:-no} passed and ${failed:-no} failed tests" >&2
  exit 1
fi
# RunNodeTests.cmake fails a CI run that skipped tests; this holds even if
# its summary was not read.
if [[ "${CI:-}" == true && "${skipped:-x}" != 0 ]]; then
  cat "$log"
  echo "CI=true: the addon's node suite skipped ${skipped:-an unknown number of} tests (their reasons are in the log above)" >&2
  exit 1
fi
if [[ -n "$major" && "$version" != "v$major."* ]]; then
  cat "$log"
  echo "the addon's node suite ran on node ${version:-unknown}, not node $major" >&2
  exit 1
fi
echo "node suite on node ${version:-unknown}: $passed passed, 0 failed, ${skipped:-unknown} skipped"
