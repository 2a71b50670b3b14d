#!/usr/bin/env bash
# orvanta-doctor on the states this machine can make without the module
# (the module's states are checked in the V4L2 virtual machine): its usage,
# no session, a private session without and with the camera, the browsers'
# switches; each JSON line well formed, and the exit status says whether a
# path works.
#   doctor_test.sh BUILD_DIR
set -uo pipefail
build=$1
doctor=$build/bin/orvanta-doctor
scratch=$(mktemp -d "${TMPDIR:-/tmp}/doctor-test.XXXXXX")
lens=""
cleanup() {
  [ -n "$lens" ] && kill "$lens" 2>/dev/null && wait "$lens" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the doctor with --json and the given environment; keeps its lines
# and its exit status.
run() {
  env "$@" "$doctor" --json >"$scratch/out" 2>"$scratch/err"
  status=$?
  node -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n");
    for (const line of lines) {
      const finding = JSON.parse(line);
      for (const key of ["check", "status", "found", "fix"]) {
        if (typeof finding[key] !== "string") throw new Error("no " + key + " in " + line);
      }
      if (!["ok", "warn", "fail"].includes(finding.status)) throw new Error("status of " + line);
    }' "$scratch/out" || fail "the doctor's output is not one JSON finding per line: $(cat "$scratch/out")"
}
expect() {  # CHECK STATUS TEXT
  local line
  line=$(grep -F "{\"check\":\"$1\"," "$scratch/out")
  case "$line" in
    *"\"status\":\"$2\",\"found\":\""*"$3"*) ;;
    *) fail "$1 is not $2 with '$3': ${line:-no such line}" ;;
  esac
}

"$doctor" --help | grep -q '^Usage: orvanta-doctor' || fail "--help prints no usage"
"$doctor" --bogus >/dev/null 2>&1
[ $? -eq 64 ] || fail "an unknown option is no usage error"

run -u XDG_RUNTIME_DIR HOME="$scratch"
[ "$status" -eq 1 ] || fail "exit $status without a session"
expect camera fail "XDG_RUNTIME_DIR is not set"
expect summary fail "no application can see"

runtime="$scratch/run"
mkdir -m 0700 "$runtime"
mkdir -p "$scratch/home/.config/chromium" "$scratch/home/.mozilla/firefox/a.default" "$scratch/home/.mozilla/firefox/b.other"
echo '{"browser":{"enabled_labs_experiments":["enable-webrtc-pipewire-camera@1"]}}' \
  >"$scratch/home/.config/chromium/Local State"
echo 'user_pref("media.webrtc.camera.allow-pipewire", true);' >"$scratch/home/.mozilla/firefox/a.default/prefs.js"
echo 'user_pref("browser.startup.page", 3);' >"$scratch/home/.mozilla/firefox/b.other/prefs.js"
session=(-u XDG_CONFIG_HOME -u DBUS_SESSION_BUS_ADDRESS -u PIPEWIRE_REMOTE -u ORVANTA_V4L2_DEVICE
  XDG_RUNTIME_DIR="$runtime" HOME="$scratch/home")
run "${session[@]}"
[ "$status" -eq 1 ] || fail "exit $status with no camera"
expect camera fail "no camera runs"
[ -d /sys/module/v4l2loopback ] || expect v4l2.module fail "the v4l2loopback module is not loaded"
expect pipewire.daemon fail "no PipeWire daemon answers"
expect browser.chromium ok "Chromium reads PipeWire cameras"
grep -F '"check":"browser.firefox","status":"ok","found":"Firefox reads PipeWire cameras (a.default)"' "$scratch/out" \
  >/dev/null || fail "Firefox's switch in a.default not seen"
grep -F '"check":"browser.firefox","status":"warn","found":"Firefox reads V4L2 cameras only (b.other)"' "$scratch/out" \
  >/dev/null || fail "Firefox's missing switch in b.other not seen"

env XDG_RUNTIME_DIR="$runtime" "$build/bin/orvanta-lens" >"$scratch/lens.log" 2>&1 &
lens=$!
# The camera is up once the relay finds it; the doctor asks the same.
for _ in $(seq 300); do
  env "${session[@]}" "$build/Orvanta.app/Contents/MacOS/orvanta-relay" status 2>/dev/null | grep -q '"ready"' && break
  sleep 0.2
done
run "${session[@]}"
expect camera ok "the camera runs"
[ -d /sys/module/v4l2loopback ] || [ "$status" -eq 1 ] || fail "exit $status with neither path working"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "every check passed"
