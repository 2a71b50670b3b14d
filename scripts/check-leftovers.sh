#!/usr/bin/env bash
# Fails when processes of the camera system, a private PipeWire session, a
# virtual display, a browser or a VM outlive a test run: every test ends what
# it started. Usage:
#   scripts/check-leftovers.sh snapshot FILE   # before the run: who runs now
#   scripts/check-leftovers.sh check FILE      # after: who runs that did not
# A process counts by the program it runs (its executable's name), so one that
# was already running before the run (a user's own camera, their desktop's
# PipeWire) is never blamed.
set -euo pipefail
mode="${1:-}"
file="${2:-}"
if [ -z "$mode" ] || [ -z "$file" ]; then
  echo "usage: $0 snapshot|check FILE" >&2
  exit 64
fi
watched='^(orvanta-lens|orvanta-sysextd|orvanta-relay|orvanta-capture|sysextctl|pipewire|wireplumber|pipewire-pulse|Xvfb|xvfb-run|firefox-esr|firefox|chromium|chrome|qemu-system-x86_64|gst-launch-1.0|node)$'

# "pid start-time name" of every watched process; the start time tells a
# reused pid from the process that had it.
list() {
  local proc pid name start
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    name=$(readlink "$proc/exe" 2>/dev/null) || continue
    name=${name##*/}
    name=${name% (deleted)}
    [[ "$name" =~ $watched ]] || continue
    start=$(awk '{print $22}' "$proc/stat" 2>/dev/null) || continue
    echo "$pid $start $name"
  done
}

case "$mode" in
  snapshot)
    list >"$file"
    ;;
  check)
    # Whatever a test ended is given a moment to be reaped.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      left=$(list | grep -vxF -f "$file" || true)
      [ -z "$left" ] && exit 0
      sleep 1
    done
    echo "check-leftovers: these processes outlived the tests that started them:" >&2
    while read -r pid _ name; do
      echo "  pid $pid $name: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-200)" >&2
    done <<<"$left"
    exit 1
    ;;
  *)
    echo "usage: $0 snapshot|check FILE" >&2
    exit 64
    ;;
esac
