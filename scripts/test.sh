#!/usr/bin/env bash
# Builds the default preset and runs every test. Usage: scripts/test.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/install-deps.sh
scripts/check-layers.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Every test ends what it started: the run fails if a process of ours, a
# private PipeWire, a display, a browser or a VM outlives it.
before=$(mktemp)
trap 'rm -f "$before"' EXIT
scripts/check-leftovers.sh snapshot "$before"
status=0
ctest --preset "$preset" --output-on-failure -j "$(nproc)" || status=$?
scripts/check-leftovers.sh check "$before" || status=1
exit "$status"
