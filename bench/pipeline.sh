#!/usr/bin/env bash
# Runs the real processes for a fixed number of frames and reports CPU and
# timing figures. Usage: bench/pipeline.sh [FRAMES]   (default 300: 10 s)
set -euo pipefail
cd "$(dirname "$0")/.."
frames="${1:-300}"
bin=build/default/bin
cmake --build --preset default --target orvanta-lens orvanta-relay orvanta-capture >/dev/null

export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR"' EXIT
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks

"$bin/orvanta-lens" &
lens=$!
until "$bin/orvanta-relay" status | grep -q '"ready"'; do sleep 0.05; done

seconds=$(awk "BEGIN {print $frames / 30}")
echo "== extension, one reader, no producer (placeholder every tick)"
before=$(cpu $lens)
"$bin/orvanta-capture" --frames "$frames" --timeout 60
after=$(cpu $lens)
awk "BEGIN {printf \"extension CPU: %.1f%% of a core\n\", 100 * ($after - $before) / $ticks / $seconds}"

echo "== producer at 30 fps, two readers"
before=$(cpu $lens)
python3 bench/generate_frames.py "$((frames + 60))" 30 | "$bin/orvanta-relay" stream >"$XDG_RUNTIME_DIR/relay.out" &
sleep 1
relay=$(pgrep -n -f "$bin/orvanta-relay stream")
relayBefore=$(cpu "$relay")
"$bin/orvanta-capture" --frames "$frames" --timeout 60 --stamped &
second=$!
"$bin/orvanta-capture" --frames "$frames" --timeout 60 --stamped
wait $second
relayAfter=$(cpu "$relay")
after=$(cpu $lens)
awk "BEGIN {printf \"extension CPU: %.1f%% of a core\n\", 100 * ($after - $before) / $ticks / ($seconds + 1)}"
awk "BEGIN {printf \"relay CPU per frame: %.2f ms\n\", 1000 * ($relayAfter - $relayBefore) / $ticks / $frames}"
wait
tail -1 "$XDG_RUNTIME_DIR/relay.out"
