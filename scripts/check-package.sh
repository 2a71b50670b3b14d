#!/usr/bin/env bash
# The package as a user gets it: builds it (scripts/package.sh), installs it
# with apt, runs the demo against the installed files only, then purges it
# under a streaming camera and checks that it came and went cleanly. While
# the demo runs, every process it started must run from the installed
# files: no executable nor mapped file from this tree. Then a throwaway user
# with a session of their own (a home, /run/user/<uid>) activates the camera
# and streams from it; installing the package again over itself (an
# upgrade's path) must stop nothing; purging it must stop every process of
# it, leave nothing outside the user's home (also with the unit enabled for
# every user), and leave a home whose login start does nothing at the next
# login; with the package back, `sysextctl reset` clears that home.
# Needs root (or sudo) for apt and the user; changes the machine's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
tree="$PWD"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# Every path named after us outside homes, session directories and
# scratch space: a purge must bring it back to what it was before.
orvanta_names() {
  "${sudo[@]}" find /etc /usr /var /opt /srv /run \( -path /var/tmp -o -path /run/user \) -prune -o \
    -name '*orvanta*' -print 2>/dev/null | sort
}
deb=$(scripts/package.sh | tail -n 1)
export DEBIAN_FRONTEND=noninteractive
# From no package at all: one of the same version left installed would be
# kept as it is, and its scripts would run in place of these.
status=$(dpkg-query -W -f='${db:Status-Status}' orvanta 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != not-installed ]; then
  "${sudo[@]}" apt-get purge -y -q orvanta >/dev/null
fi
names_before=$(orvanta_names)
"${sudo[@]}" apt-get install -y -q "$deb"

log=$(mktemp)
account=""
uid=""
# "pid program" for every process of the user that runs a program of ours,
# installed or deleted under it.
ours_running() {
  "${sudo[@]}" find /proc -mindepth 2 -maxdepth 2 -name exe -uid "$uid" -printf '%h %l\n' 2>/dev/null |
    sed 's|^/proc/||' |
    grep -E ' .*/(orvanta-sysextd|orvanta-lens|orvanta-relay|Orvanta\.app/Contents/MacOS/node)( \(deleted\))?$' || true
}
runtime=""
reader=""
global_link=/etc/systemd/user/default.target.wants/orvanta-sysextd.service
global_enabled=0
made_run_user=0
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do "${sudo[@]}" kill -TERM "$pid" 2>/dev/null || true; done
  # What the check's camera left running on a failure: ours, by pid.
  if [ -n "$uid" ]; then
    for pid in $(ours_running | cut -d' ' -f1); do "${sudo[@]}" kill -KILL "$pid" 2>/dev/null || true; done
  fi
  wait 2>/dev/null || true
  if [ -n "$account" ]; then
    "${sudo[@]}" userdel --remove "$account" 2>/dev/null || true
    [ -z "$runtime" ] || "${sudo[@]}" rm -rf "$runtime"
    [ "$made_run_user" -eq 0 ] || "${sudo[@]}" rmdir /run/user 2>/dev/null || true
  fi
  # The check's own enabling, when the purge failed to take it back.
  if [ "$global_enabled" -eq 1 ] && [ "$(readlink "$global_link" 2>/dev/null)" = /usr/lib/systemd/user/orvanta-sysextd.service ]; then
    "${sudo[@]}" rm -f "$global_link"
  fi
  rm -f "$log" "$reader"
}
trap cleanup EXIT
failed() {
  cat "$log" >&2
  echo "package check: $*" >&2
  exit 1
}

# Every installed command has its manual page.
for page in orvanta-capture orvanta-doctor orvanta-host sysextctl; do
  [ -n "$(man -w "$page" 2>/dev/null)" ] || failed "no manual page for $page"
done

# The demo from the installed files, from a directory outside the tree.
(cd / && "$tree/scripts/demo.sh" --installed --seconds 6) >"$log" 2>&1 &
demo=$!
deadline=$((SECONDS + 120))
until grep -Eq '^reader: .*"received":[1-9]' "$log"; do
  kill -0 "$demo" 2>/dev/null || failed "the installed demo ended before frames flowed"
  [ "$SECONDS" -lt "$deadline" ] || failed "no frames flowed within 120 s"
  sleep 0.2
done
# Every process the demo started (they carry its runtime directory): its
# executable and every mapped file.
runtime=$(sed -nE 's/^demo: +XDG_RUNTIME_DIR=([^ ]+) .*/\1/p' "$log" | head -n 1)
[ -n "$runtime" ] || failed "the demo did not name its runtime directory"
checked=0
for proc in /proc/[0-9]*; do
  { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$runtime" || continue
  exe=$(readlink "$proc/exe" 2>/dev/null) || continue
  case "$exe" in
    */orvanta-relay|*/orvanta-lens|*/orvanta-sysextd|*/orvanta-capture|*/Orvanta.app/Contents/MacOS/node) ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  case "$exe" in
    /usr/lib/orvanta/*|/usr/libexec/orvanta/*|/usr/bin/*) ;;
    "${TMPDIR:-/tmp}"/orvanta-demo.*) ;;  # the extension runs from its copy in the demo's state
    *) failed "pid ${proc#/proc/} runs $exe, not an installed file" ;;
  esac
  if grep -F "$tree" "$proc/maps" >/dev/null 2>&1; then
    failed "pid ${proc#/proc/} ($exe) maps a file of $tree: $(grep -F "$tree" "$proc/maps" | head -n 1)"
  fi
  if tr '\0' ' ' <"$proc/cmdline" | grep -F "$tree" >/dev/null; then
    failed "pid ${proc#/proc/} ($exe) names $tree on its command line"
  fi
done
[ "$checked" -ge 5 ] || failed "found only $checked processes of the camera system (host, relay, supervisor, lens, reader)"
wait "$demo" || failed "the installed demo failed"
grep -q '^demo: done' "$log" || failed "the installed demo did not finish"
echo "package check: the demo ran from the installed files ($checked processes checked)"

# A user with a session of their own, as logind gives one: a home and a
# runtime directory /run/user/<uid> of theirs. The camera's state is not in
# the default place, so only its login start says where it is.
account="orvanta-check-$$"
"${sudo[@]}" useradd --create-home --shell /bin/sh "$account"
uid=$(id -u "$account")
gid=$(id -g "$account")
home=$(getent passwd "$account" | cut -d: -f6)
runtime="/run/user/$uid"
state="$home/camera-state"
[ -d /run/user ] || made_run_user=1
"${sudo[@]}" mkdir -p /run/user
"${sudo[@]}" install -d -m 0700 -o "$uid" -g "$gid" "$runtime"
# The user's files, read as root where the check is not.
text_of() { "${sudo[@]}" cat "$1" 2>/dev/null || true; }
there() { "${sudo[@]}" test -e "$1" -o -L "$1"; }
as_user=("${sudo[@]}" setpriv --reuid="$uid" --regid="$gid" --init-groups --reset-env
         env XDG_RUNTIME_DIR="$runtime" XDG_STATE_HOME="$state")
app=/usr/lib/orvanta/Orvanta.app
"${as_user[@]}" sysextctl developer on
(cd / && exec "${as_user[@]}" "$app/Contents/MacOS/node" "$app/Contents/Resources/host/main.mjs") >"$log" 2>&1 &
started+=($!)
deadline=$((SECONDS + 120))
until "${as_user[@]}" "$app/Contents/MacOS/orvanta-relay" status 2>/dev/null | grep -q '"ready"'; do
  [ "$SECONDS" -lt "$deadline" ] || failed "the user's camera did not come up within 120 s"
  sleep 0.2
done
reader=$(mktemp)
(cd / && exec "${as_user[@]}" orvanta-capture --frames 0 --duration 900 --report-every 1) >"$reader" 2>&1 &
started+=($!)
received() { sed -nE 's/.*"received":([0-9]+).*/\1/p' "$reader" | tail -n 1; }
frames_after() {
  local deadline=$((SECONDS + 60))
  until [ "$(received)" -gt "$1" ] 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || failed "no frames beyond $1 within 60 s: $(tail -n 2 "$reader")"
    sleep 0.2
  done
}
frames_after 0
running=$(ours_running)
for program in orvanta-sysextd orvanta-lens orvanta-relay; do
  grep -q "/$program\$" <<<"$running" || failed "the user's $program does not run: $running"
done
echo "package check: the user's camera streams ($(grep -c . <<<"$running") processes of ours)"

# Installed again over itself, as an upgrade replaces the files: nothing stops.
"${sudo[@]}" dpkg -i "$deb" >/dev/null
for pid in $(grep -E 'orvanta-(sysextd|lens)' <<<"$running" | cut -d' ' -f1); do
  [ -d "/proc/$pid" ] || failed "the upgrade stopped pid $pid of: $running"
done
frames_after "$(received)"
echo "package check: installing it over itself stopped nothing, and frames go on"

# Enabled for every user, as README tells an administrator; then purged.
"${sudo[@]}" systemctl --global enable orvanta-sysextd.service 2>/dev/null
global_enabled=1
[ -L "$global_link" ] || failed "systemctl --global enable made no $global_link"
purged=$("${sudo[@]}" apt-get purge -y -q orvanta 2>&1) || failed "the purge failed: $purged"
deadline=$((SECONDS + 60))
while [ -n "$(ours_running)" ]; do
  [ "$SECONDS" -lt "$deadline" ] || failed "still running 60 s after the purge: $(ours_running)"
  sleep 0.2
done
grep -q "stopped the supervisor of" <<<"$purged" || failed "the removal did not say it stopped the user's supervisor: $purged"
echo "package check: the purge stopped the user's supervisor, camera, relay and host"

check_purged() {
  for left in /usr/lib/orvanta /usr/libexec/orvanta /usr/bin/sysextctl /usr/bin/orvanta-capture /usr/bin/orvanta-doctor /usr/bin/orvanta-host \
              /usr/share/man/man1/orvanta-doctor.1.gz /usr/share/doc/orvanta \
              /usr/lib/systemd/user/orvanta-sysextd.service /usr/share/lintian/overrides/orvanta "$global_link"; do
    [ ! -e "$left" ] && [ ! -L "$left" ] || failed "$left is left after the purge"
  done
  ! dpkg-query -W orvanta >/dev/null 2>&1 || [ -z "$(dpkg-query -W -f='${Status}' orvanta 2>/dev/null | grep -v 'not-installed')" ] ||
    failed "dpkg still knows the package"
  local added
  added=$(comm -13 <(echo "$names_before") <(orvanta_names))
  [ -z "$added" ] || failed "left outside the user's home after the purge: $added"
}
check_purged

# The next login with what stays in the home: the unit is skipped by its
# condition (what systemd-analyze says of the unit's own conditions) and
# the autostart entry by its TryExec, both naming the program they would run.
unit="$home/.config/systemd/user/orvanta-sysextd.service"
entry="$home/.config/autostart/orvanta-sysextd.desktop"
there "$unit" && there "$entry" || failed "the activation registered no login start in $home/.config"
program=$(text_of "$unit" | sed -nE 's/^ExecStart="([^"]*)".*/\1/p')
[ -n "$program" ] && [ "$(text_of "$unit" | sed -n 's/^ConditionFileIsExecutable=//p')" = "$program" ] ||
  failed "the unit's condition does not name its program: $(text_of "$unit")"
mapfile -t conditions < <(text_of "$unit" | grep -E '^(Condition|Assert)[A-Za-z]+=')
if "${as_user[@]}" systemd-analyze condition "${conditions[@]}" >/dev/null 2>&1; then
  failed "the next login would start $program: ${conditions[*]}"
fi
tryexec=$(text_of "$entry" | sed -n 's/^TryExec=//p')
[ -n "$tryexec" ] && [ "$(text_of "$entry" | sed -nE 's/^Exec="([^"]*)".*/\1/p')" = "$tryexec" ] ||
  failed "the autostart entry's TryExec does not name its program: $(text_of "$entry")"
[ ! -e "$tryexec" ] || failed "$tryexec is still there"
if command -v gio >/dev/null; then
  launched=$("${as_user[@]}" LC_ALL=C gio launch "$entry" 2>&1) && failed "the autostart entry still starts: $launched"
  grep -q "Unable to load" <<<"$launched" || failed "the autostart entry was tried, not skipped: $launched"
fi
echo "package check: at the next login the user's unit and autostart entry are skipped"

# With the package back, the user's reset clears what stayed in the home.
"${sudo[@]}" apt-get install -y -q "$deb" >/dev/null
"${as_user[@]}" sysextctl reset
for left in "$unit" "$entry" "$home/.config/systemd/user/default.target.wants/orvanta-sysextd.service" \
            "$state/orvanta-sysext/extensions"; do
  ! there "$left" || failed "sysextctl reset left $left"
done
"${sudo[@]}" apt-get purge -y -q orvanta >/dev/null
check_purged
echo "package check: installed, upgraded and purged cleanly; the user's reset cleared the home"
