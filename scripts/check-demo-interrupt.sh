#!/usr/bin/env bash
# Ctrl-C on the demo while frames flow, sent the way a terminal sends it: to
# the demo's whole process group. The demo must exit 130, the host sample
# must stop its relay in order, and nothing the demo made may remain: no
# private state or runtime directory, no process of its camera.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build/release"
demo="$build/demo"
mkdir -p "$build"
log="$build/demo-interrupt.log"

# Job control gives the demo a process group of its own, and leaves its
# SIGINT as it is (a script's background jobs would ignore it).
set -m
scripts/demo.sh --seconds 600 >"$log" 2>&1 &
pid=$!
set +m

failed() {
  cat "$log" >&2
  echo "demo interrupt: $*" >&2
  kill -KILL -- "-$pid" 2>/dev/null || true
  exit 1
}

# Frames flow once the relay streams and the reader reports frames received.
deadline=$((SECONDS + 300))
until grep -q '^host: relay streaming:' "$log" && grep -Eq '^reader: .*"received":[1-9]' "$log"; do
  kill -0 "$pid" 2>/dev/null || failed "the demo ended before frames flowed"
  [ "$SECONDS" -lt "$deadline" ] || failed "no frames flowed within 300 s"
  sleep 0.2
done

kill -INT -- "-$pid"
status=0
wait "$pid" || status=$?

[ "$status" -eq 130 ] || failed "the demo exited with $status, not 130"
grep -q '^host: relay stopped:' "$log" || failed "the relay did not report stopped"
grep -q '^host: stopped$' "$log" || failed "the host did not stop in order"
! grep -q '^host: error' "$log" || failed "the host reported an error"
for left in "$demo/run" "$demo/state"; do
  [ ! -e "$left" ] || failed "$left remains: $(find "$left" | tr '\n' ' ')"
done
if remaining=$(pgrep -a -g "$pid" || pgrep -af "$build/(Orvanta\.app|bin/orvanta-sysextd|demo/)"); then
  failed "processes remain: $remaining"
fi
echo "demo interrupt: exit 130, relay stopped, nothing left behind"
