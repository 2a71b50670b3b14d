#!/usr/bin/env bash
# The main job: builds what it runs (a release build of the programs and
# Orvanta.app, nothing else), and shows the system working. The host sample
# activates the camera and streams a moving pattern through the relay; a
# reader (orvanta-capture) saves a PNG snapshot every few seconds and prints
# one status line a second.
#
#   scripts/demo.sh [--seconds N] [--install] [--installed]
#
# By default everything runs in a private state, runtime and configuration
# directory under the build tree, with developer approval on, and is removed
# at the end, also after Ctrl-C (exit 130). The demo prints the command that
# watches the camera.
# --install uses your real state instead: approval works as it does for a
# user (approve with sysextctl), and the installed camera stays installed
# and starts at every login.
# --installed runs the installed package (/usr/lib/orvanta/Orvanta.app,
# /usr/bin) instead of the build, and builds nothing; its scratch directory
# is a fresh one under ${TMPDIR:-/tmp}.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
install=0
installed=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:?--seconds wants a number}"; shift 2 ;;
    --install) install=1; shift ;;
    --installed) installed=1; shift ;;
    *) echo "usage: scripts/demo.sh [--seconds N] [--install] [--installed]" >&2; exit 64 ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "--seconds wants a whole number" >&2; exit 64 ;; esac

if [ "$installed" -eq 1 ]; then
  app=/usr/lib/orvanta/Orvanta.app
  bin=/usr/bin
  [ -x "$app/Contents/MacOS/orvanta-relay" ] || { echo "demo: no installed Orvanta.app in $app" >&2; exit 1; }
  demo="$(mktemp -d "${TMPDIR:-/tmp}/orvanta-demo.XXXXXX")"
else
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release
  build="$PWD/build/release"
  app="$build/Orvanta.app"
  bin="$build/bin"
  demo="$build/demo"
  # Not installed: the build names its own supervisor.
  export ORVANTA_SYSEXTD="$bin/orvanta-sysextd"
fi
mkdir -p "$demo"
snapshot="$demo/snapshot.png"
rm -f "$snapshot"

if [ "$install" -eq 0 ]; then
  export XDG_STATE_HOME="$demo/state" XDG_RUNTIME_DIR="$demo/run" XDG_CONFIG_HOME="$demo/config"
  rm -rf "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
  mkdir -p "$XDG_STATE_HOME"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  "$bin/sysextctl" developer on
else
  echo "demo: using your real state; approve the camera when asked with:"
  echo "demo:   $bin/sysextctl approve com.orvanta.desktop.camera"
fi

host=""
reader=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$reader" ] && kill -TERM "$reader" 2>/dev/null || true
  [ -n "$host" ] && kill -TERM "$host" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "$install" -eq 0 ]; then
    "$bin/sysextctl" reset
    # The camera's sockets and locks outlive its processes; the directories are ours.
    rm -rf "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo: starting the host application in $app"
host_command=("$app/Contents/MacOS/node" "$app/Contents/Resources/host/main.mjs")
# The package's launcher, as a package user starts the sample host.
launcher=$(cd "$app/../../.." 2>/dev/null && pwd)/bin/orvanta-host
[ "$installed" -eq 1 ] && [ -x "$launcher" ] && host_command=("$launcher")
"${host_command[@]}" &
host=$!

# The reader starts once the camera enumerates (after approval, if asked).
until "$app/Contents/MacOS/orvanta-relay" status | grep -q '"ready"'; do
  kill -0 "$host" 2>/dev/null || { echo "demo: the host application ended early" >&2; exit 1; }
  sleep 0.2
done
sleep 0.5
watch="$(printf %q "$bin/orvanta-capture") --frames 0 --duration $seconds --y4m - | ffplay -autoexit -i -"
[ -n "${XDG_RUNTIME_DIR:-}" ] && watch="XDG_RUNTIME_DIR=$(printf %q "$XDG_RUNTIME_DIR") $watch"
echo "demo: watch it from another terminal with:"
echo "demo:   $watch"
echo "demo: reading the camera for $seconds s (a snapshot every 2 s)"
"$bin/orvanta-capture" --frames 0 --duration "$seconds" --png "$snapshot" --png-every 2 --report-every 1 \
  --stamped >"$demo/reader.log" &
reader=$!
tail -f "$demo/reader.log" --pid "$reader" 2>/dev/null | while read -r line; do echo "reader: $line"; done &
wait "$reader" || { echo "demo: the reader failed" >&2; exit 1; }
reader=""
summary="$(tail -n 1 "$demo/reader.log")"

kill -TERM "$host"
hostStatus=0
wait "$host" || hostStatus=$?
host=""
if [ "$hostStatus" -ne 0 ]; then
  echo "demo: the host application ended with $hostStatus" >&2
  exit 1
fi
case "$summary" in
  *'"lastFramePlaceholder":false'*) ;;
  *) echo "demo: the reader saw the placeholder, not the host's frames: $summary" >&2; exit 1 ;;
esac
[ -s "$snapshot" ] || { echo "demo: no snapshot was written to $snapshot" >&2; exit 1; }
echo "demo: done; the last snapshot is $snapshot"
