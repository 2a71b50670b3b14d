#!/usr/bin/env bash
# What publishing to PipeWire costs orvanta-lens, in CPU per camera frame:
# the pump alone, one socket reader (orvanta-capture), and one PipeWire
# consumer taking BGRx (one copy) or I420 (a libyuv conversion); first with
# the placeholder (the lens's own recycled surfaces), then with a producer
# at 30 fps (a surface received from the relay, freshly mapped, each frame).
# Runs its own pipewire and wireplumber on a private runtime directory,
# configured as the tests do.
# Usage: bench/pipewire.sh [FRAMES]   (default 300: 10 s per case)
set -euo pipefail
cd "$(dirname "$0")/.."
frames="${1:-300}"
bin=build/default/bin
cmake --build --preset default --target orvanta-lens orvanta-relay orvanta-capture >/dev/null

root="$(mktemp -d)"
chmod 700 "$root"
export XDG_RUNTIME_DIR="$root" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" XDG_STATE_HOME="$root/state"
export PIPEWIRE_CONFIG_DIR="$root/pipewire-conf" WIREPLUMBER_CONFIG_DIR="$root/wireplumber-conf"
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE DISPLAY
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# The stock configuration without what needs D-Bus, X11 or devices.
mkdir -p "$PIPEWIRE_CONFIG_DIR"
cp /usr/share/pipewire/client.conf /usr/share/pipewire/client-rt.conf "$PIPEWIRE_CONFIG_DIR/"
awk '!skip && /name = libpipewire-module-(portal|x11-bell)/ { skip = 1; depth = 0 }
     skip { depth += gsub(/\{/, "{") - gsub(/\}/, "}"); if (depth <= 0) skip = 0; next }
     { print }' /usr/share/pipewire/pipewire.conf >"$PIPEWIRE_CONFIG_DIR/pipewire.conf"
cp -r /usr/share/wireplumber "$WIREPLUMBER_CONFIG_DIR"
rm -rf "$WIREPLUMBER_CONFIG_DIR/scripts"
sed -i '/bluetooth.lua/d' "$WIREPLUMBER_CONFIG_DIR/wireplumber.conf"
cat >"$WIREPLUMBER_CONFIG_DIR/main.lua.d/60-private-session.lua" <<'EOF'
alsa_monitor.properties["alsa.reserve"] = false
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.enabled = false
libcamera_monitor.enabled = false
v4l2_monitor.enabled = false
EOF

pipewire >"$root/pipewire.log" 2>&1 &
pids+=($!)
until [ -S "$root/pipewire-0" ]; do sleep 0.05; done
wireplumber >"$root/wireplumber.log" 2>&1 &
pids+=($!)
until pw-cli ls Metadata | grep -q 'metadata.name = "default"'; do sleep 0.05; done

"$bin/orvanta-lens" 2>"$root/lens.err" &
lens=$!
pids+=($lens)
node=orvanta-camera-5b4305dd-422c-4f9c-b954-06528db898a1
until "$bin/orvanta-relay" status | grep -q '"ready"'; do sleep 0.05; done
until pw-cli ls Node | grep -q "$node"; do sleep 0.05; done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks, all threads
seconds=$(awk "BEGIN {print $frames / 30}")
measure() {  # LABEL COMMAND...: the lens's CPU per frame while COMMAND runs
  local label=$1 before after
  shift
  before=$(cpu "$lens")
  "$@" >/dev/null
  after=$(cpu "$lens")
  awk -v label="$label" -v used="$((after - before))" -v ticks="$ticks" -v frames="$frames" \
    'BEGIN {printf "%-34s %6.3f ms of CPU per frame\n", label, 1000 * used / ticks / frames}'
}
consumer() { gst-launch-1.0 -q pipewiresrc target-object="$node" num-buffers="$frames" ! "video/x-raw,format=$1" ! fakesink; }
unlinked() { until [ "$(pw-dump | grep -c '"output-node-id"')" = 0 ]; do sleep 0.1; done; }

cases() {
  measure "one socket reader" "$bin/orvanta-capture" --frames "$frames" --timeout 120
  measure "one PipeWire consumer, BGRx" consumer BGRx
  unlinked
  measure "one PipeWire consumer, I420" consumer I420
  unlinked
}

echo "== orvanta-lens without a producer (the placeholder), $frames frames per case"
cases
echo "== orvanta-lens with a producer at 30 fps"
python3 bench/generate_frames.py "$((frames * 4 + 300))" 30 | "$bin/orvanta-relay" stream >"$root/relay.out" &
pids+=($!)
sleep 1
measure "no reader (the pump alone)" sleep "$seconds"
cases
echo "(what the export adds: a PipeWire row minus the socket reader's row; its threads only, not the consumer's)"
