#!/usr/bin/env bash
# The V4L2 output on the real v4l2loopback module, run inside the virtual
# machine by run-vm.sh (as root, in a chroot into the host's filesystem).
# The camera, its producer and the readers run as an ordinary user, as on a
# desktop where the device is the seat user's. Judged by what the readers
# get and what the device shows, with generous waits: the machine is
# emulated, and how fast it runs says nothing.
#
#   guest.sh BUILD_DIR VMCHECK
set -uo pipefail
build=$1
vmcheck=$2
bin=$build/bin
device=/dev/video10
work=/tmp/v4l2-test
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A device in the wrong state makes every later step fail: stop there.
die() {
  echo "FAIL: $*"
  echo "== the camera's log"
  cat "$work/lens.log"
  find /tmp/state-user -name '*.log' 2>/dev/null | while read -r log; do echo "== $log"; tail -n 40 "$log"; done
  exit 1
}
step() { echo "== $*"; }

# Ours, one another program streams into, and one loaded without
# exclusive_caps (which Chromium skips).
modprobe v4l2loopback video_nr=10,11,12 card_label="Orvanta Camera,Another Program,Both Ways" \
  exclusive_caps=1,1,0 || { echo "FAIL: modprobe v4l2loopback"; exit 1; }
# What udev's seat rule gives the desktop's user.
chmod 0666 /dev/video10 /dev/video11 /dev/video12

user=65534
runtime=/tmp/run-user
mkdir -m 0700 "$runtime" /tmp/home-user
chown "$user:$user" "$runtime" /tmp/home-user "$work"
# Run as the user; started with & straight from an array (not through a
# function, which would fork a shell in between), so $! is the program.
as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups env HOME=/tmp/home-user XDG_RUNTIME_DIR="$runtime")

lens=""
producer=""
start_camera() {  # [VAR=value...]: the camera's settings
  "${as_user[@]}" ORVANTA_LOG_LEVEL=info "$@" "$bin/orvanta-lens" >>"$work/lens.log" 2>&1 &
  lens=$!
}
stop_camera() {  # SIGNAL
  [ -n "$lens" ] || return 0
  kill "-$1" "$lens" 2>/dev/null
  wait "$lens" 2>/dev/null
  lens=""
}
# A host that feeds colour bars and starts its relay again when the camera
# went away.
start_producer() {
  (while :; do "$vmcheck" bars 0 30 | "${as_user[@]}" "$bin/orvanta-relay" stream >>"$work/producer.log" 2>&1; sleep 0.5; done) &
  producer=$!
}
stop_producer() {
  [ -n "$producer" ] || return 0
  pkill -P "$producer" 2>/dev/null
  kill "$producer" 2>/dev/null
  wait "$producer" 2>/dev/null
  pkill -f "$vmcheck bars" 2>/dev/null
  pkill -f "orvanta-relay stream" 2>/dev/null
  producer=""
}

# Producers that started streaming into a camera so far, by their status lines.
producers_started() { grep -c '"streaming"' "$work/producer.log" 2>/dev/null || true; }
# Waits until one more than `since` has: frames read before it are the placeholder.
wait_producer() {
  local since=$1
  for _ in $(seq 300); do
    [ "$(producers_started)" -gt "$since" ] && return 0
    sleep 0.2
  done
  fail "no producer streams into the camera"
}

# Waits until the device shows `want` (capture, output, both, neither).
wait_state() {
  local want=$1 seconds=${2:-60} shown=""
  for _ in $(seq $((seconds * 5))); do
    shown=$("$vmcheck" state "$device" 2>/dev/null)
    [ "$shown" = "$want" ] && return 0
    sleep 0.2
  done
  die "$device shows '$shown', not '$want', after $seconds s"
}

# Reads COUNT frames with v4l2-ctl and checks them as FORMAT; at least MIN
# must be the bars.
read_v4l2ctl() {
  local format=$1 count=$2 min=$3 out="$work/v4l2ctl-$1.raw"
  rm -f "$out"
  if ! "${as_user[@]}" timeout 120 v4l2-ctl -d "$device" --stream-mmap --stream-count="$count" --stream-to="$out" \
    >"$work/v4l2ctl.log" 2>&1; then
    fail "v4l2-ctl read no $count frames"; cat "$work/v4l2ctl.log"; return 1
  fi
  "$vmcheck" check "$format" 1280 720 "$out" "$min" || fail "v4l2-ctl's frames in $format"
}
read_ffmpeg() {
  local format=$1 input=$2 count=$3 min=$4 out="$work/ffmpeg-$1.raw"
  rm -f "$out"
  if ! "${as_user[@]}" timeout 120 ffmpeg -nostdin -loglevel error -f v4l2 -input_format "$input" -i "$device" \
    -frames:v "$count" -f rawvideo -y "$out" >"$work/ffmpeg.log" 2>&1; then
    fail "ffmpeg read no $count frames"; cat "$work/ffmpeg.log"; return 1
  fi
  "$vmcheck" check "$format" 1280 720 "$out" "$min" || fail "ffmpeg's frames in $format"
}

doctor() {  # [VAR=value...]
  "${as_user[@]}" "$@" "$bin/orvanta-doctor" --json >"$work/doctor.json" 2>&1
  doctor_status=$?
}
# The doctor's JSON line for CHECK has STATUS and TEXT in what it found.
expect_finding() {  # CHECK STATUS TEXT
  local line
  line=$(grep -F "{\"check\":\"$1\"," "$work/doctor.json")
  case "$line" in
    *"\"status\":\"$2\",\"found\":\""*"$3"*) ;;
    *) fail "the doctor's $1 is not $2 with '$3': ${line:-no such line}" ;;
  esac
}

step "the loaded module offers an output device; the doctor says no camera writes to it"
wait_state output 5
doctor
[ "$doctor_status" -eq 1 ] || fail "the doctor exits $doctor_status with no path working"
expect_finding v4l2.module ok "is loaded"
expect_finding v4l2.device ok "$device is the camera's device"
expect_finding v4l2.exclusive_caps ok "exclusive_caps is on"
expect_finding v4l2.state fail "is an output device: no camera writes into it"
expect_finding camera fail "no camera runs"

step "the doctor on a device another program left stuck, and on one without exclusive_caps"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 3 -pix_fmt yuyv422 \
  -f v4l2 /dev/video11 || fail "ffmpeg wrote nothing to /dev/video11"
[ "$("$vmcheck" state /dev/video11)" = neither ] || fail "a write() producer's close left /dev/video11 usable"
doctor ORVANTA_V4L2_DEVICE=/dev/video11
expect_finding v4l2.state fail "is stuck: neither output nor capture"
doctor ORVANTA_V4L2_DEVICE=/dev/video12
expect_finding v4l2.exclusive_caps fail "exclusive_caps is off"
expect_finding v4l2.state fail "shows output and capture at once"

step "the camera turns its device into a listed capture device, and the doctor says the V4L2 path works"
start_camera
start_producer
wait_state capture && "$vmcheck" listed "$device" || fail "not listed right after the camera started"

doctor
[ "$doctor_status" -eq 0 ] || fail "the doctor exits $doctor_status with the V4L2 path working"
expect_finding camera ok "the camera runs"
expect_finding v4l2.state ok "$device is a capture device: applications list it"
expect_finding summary ok "through V4L2"

step "nobody reads: the camera rests, the device stays listed, and a reader gets the bars at once"
# Listing the device opens it for a moment, which may or may not start the
# camera; either way it rests a few seconds after the last close.
resting() { ! grep -E "V4L2 outlet: (someone|nobody) reads" "$work/lens.log" | tail -n 1 | grep -q someone; }
for _ in $(seq 150); do resting && break; sleep 0.2; done
resting || fail "the camera did not rest without readers"
# What the camera costs while it rests and while it is read, in CPU time
# (for the record, not judged: this machine is emulated).
cpu() { awk '{print $14 + $15}' "/proc/$lens/stat"; }
sleep 4
rest_start=$(cpu); sleep 10; rest_end=$(cpu)
"$vmcheck" listed "$device" || fail "not listed while the camera rests"
"${as_user[@]}" timeout 60 v4l2-ctl -d "$device" --stream-mmap --stream-count=300 >/dev/null 2>&1 &
busy_reader=$!
sleep 2
read_start=$(cpu); sleep 10; read_end=$(cpu)
kill "$busy_reader" 2>/dev/null; wait "$busy_reader" 2>/dev/null
echo "the camera's CPU over 10 s: $((rest_end - rest_start)) ticks resting, $((read_end - read_start)) ticks read (of $(getconf CLK_TCK) a second)"

step "YUYV: the producer's colour bars through v4l2-ctl and ffmpeg"
read_v4l2ctl YUYV 12 4
read_ffmpeg YUYV yuyv422 6 3

step "other programs' loopback devices are left alone"
[ "$("$vmcheck" state /dev/video11)" = neither ] || fail "/dev/video11 was touched"
[ "$("$vmcheck" state /dev/video12)" = both ] || fail "/dev/video12 was touched"

for how in TERM KILL; do
  step "the camera ends (SIG$how) and starts again: the device is an output again, then a listed capture device"
  stop_camera "$how"
  wait_state output 30
  start_camera
  wait_state capture && "$vmcheck" listed "$device" || fail "not listed after a restart (SIG$how)"
  read_v4l2ctl YUYV 8 3
done

step "a reader streaming through a restart gets frames again"
rm -f "$work/through.raw"
"${as_user[@]}" timeout 300 v4l2-ctl -d "$device" --stream-mmap --stream-count=100000 --stream-to="$work/through.raw" \
  >/dev/null 2>&1 &
reader=$!
grown() { [ "$(stat -c %s "$work/through.raw" 2>/dev/null || echo 0)" -gt "$1" ]; }
for _ in $(seq 300); do grown 0 && break; sleep 0.2; done
stop_camera TERM
sleep 1
before=$(stat -c %s "$work/through.raw" 2>/dev/null || echo 0)
start_camera
got=0
for _ in $(seq 300); do
  if grown "$before"; then got=1; break; fi
  kill -0 "$reader" 2>/dev/null || { got=2; break; }
  sleep 0.2
done
case $got in
  1) echo "the reader got frames again after the restart" ;;
  2) echo "the reader ended at the restart" ;;
  *) fail "the reader got nothing for 60 s after the restart and did not end" ;;
esac
kill "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
wait_state capture

for format in I420:yuv420p NV12:nv12; do
  name=${format%%:*}
  step "$name: the camera set to it (ORVANTA_V4L2_FORMAT), read by v4l2-ctl and ffmpeg"
  stop_camera TERM
  wait_state output 30
  start_camera ORVANTA_V4L2_FORMAT="$name"
  wait_state capture && "$vmcheck" listed "$device" || fail "not listed in $name"
  read_v4l2ctl "$name" 8 3
  read_ffmpeg "$name" "${format#*:}" 4 2
done

step "installed and supervised: the supervisor restarts a killed camera, and the device comes back"
stop_camera TERM
wait_state output 30
state_home=/tmp/state-user config_home=/tmp/config-user
mkdir -p "$state_home" "$config_home"
chown "$user:$user" "$state_home" "$config_home"
as_user+=(XDG_STATE_HOME="$state_home" XDG_CONFIG_HOME="$config_home" ORVANTA_SYSEXTD="$bin/orvanta-sysextd"
  ORVANTA_LOG_LEVEL=info)
"${as_user[@]}" "$bin/sysextctl" developer on >/dev/null || fail "developer mode"
activate() {  # APP
  "${as_user[@]}" timeout 120 "$1/Contents/MacOS/orvanta-relay" activate >"$work/activate.log" 2>&1 ||
    { cat "$work/activate.log"; die "activation of $1 failed"; }
}
camera_pid() { pgrep -u "$user" -x orvanta-lens | head -n 1; }
activate "$build/Orvanta.app"
wait_state capture && "$vmcheck" listed "$device" || fail "not listed once installed"
read_v4l2ctl YUYV 6 2
first=$(camera_pid)
kill -KILL "$first"
for _ in $(seq 300); do
  now=$(camera_pid)
  [ -n "$now" ] && [ "$now" != "$first" ] && break
  sleep 0.2
done
[ -n "$now" ] && [ "$now" != "$first" ] || die "the supervisor did not start the camera again"
wait_state capture && "$vmcheck" listed "$device" || fail "not listed after the supervisor's restart"
read_v4l2ctl YUYV 6 2

step "the supervisor itself restarts (as at a logout and login): the device comes back"
pkill -TERM -u "$user" -x orvanta-sysextd
for _ in $(seq 150); do [ -z "$(camera_pid)" ] && break; sleep 0.2; done
activate "$build/Orvanta.app"
wait_state capture && "$vmcheck" listed "$device" || fail "not listed after the supervisor's restart"
read_v4l2ctl YUYV 6 2

step "an update is applied: the new camera takes the device over"
# An update waits while anything streams, the producer too.
stop_producer
updated=/tmp/update/Orvanta.app
mkdir -p /tmp/update
cp -r "$build/Orvanta.app" "$updated"
plist=$(ls "$updated"/Contents/Library/SystemExtensions/*/Contents/Info.plist)
version=$(grep -A1 '<key>CFBundleVersion</key>' "$plist" | sed -n 's/.*<string>\(.*\)<\/string>.*/\1/p')
sed -i "s/<string>$version<\/string>/<string>99.0.0<\/string>/g" "$plist"
chown -R "$user:$user" /tmp/update
before=$(camera_pid)
activate "$updated"
for _ in $(seq 300); do
  "${as_user[@]}" "$bin/sysextctl" list 2>/dev/null | grep -q '"version":"99.0.0"' && [ "$(camera_pid)" != "$before" ] && break
  sleep 0.2
done
"${as_user[@]}" "$bin/sysextctl" list | grep -q '"version":"99.0.0"' || die "the update was not applied: $("${as_user[@]}" "$bin/sysextctl" list)"
wait_state capture && "$vmcheck" listed "$device" || fail "not listed after the update"
since=$(producers_started)
start_producer
wait_producer "$since"
read_v4l2ctl YUYV 6 2

stop_producer
"${as_user[@]}" "$bin/sysextctl" reset >/dev/null 2>&1
pkill -u "$user" -x orvanta-sysextd
pkill -u "$user" -x orvanta-lens
wait_state output 30

if [ "$failures" -gt 0 ]; then
  echo "== the camera's log"
  cat "$work/lens.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "every check passed"
