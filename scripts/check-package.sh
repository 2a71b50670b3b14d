#!/usr/bin/env bash
# The package as a user gets it: builds it (scripts/package.sh), installs it
# with apt, runs the demo against the installed files only, installs it
# again over itself (an upgrade's path), purges it, and checks that nothing
# of it is left. While the demo runs, every process it started must run
# from the installed files: no executable nor mapped file from this tree.
# Needs root (or sudo) for apt; changes the machine's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
tree="$PWD"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

deb=$(scripts/package.sh | tail -n 1)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get install -y -q "$deb"

log=$(mktemp)
cleanup() { rm -f "$log"; }
trap cleanup EXIT
failed() {
  cat "$log" >&2
  echo "package check: $*" >&2
  exit 1
}

# Every installed command has its manual page.
for page in orvanta-capture orvanta-doctor sysextctl; do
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

# Installed again over itself, as an upgrade replaces the files.
"${sudo[@]}" dpkg -i "$deb" >/dev/null
"${sudo[@]}" apt-get purge -y -q orvanta >/dev/null
for left in /usr/lib/orvanta /usr/libexec/orvanta /usr/bin/sysextctl /usr/bin/orvanta-capture /usr/bin/orvanta-doctor \
            /usr/share/man/man1/orvanta-doctor.1.gz /usr/share/doc/orvanta \
            /usr/lib/systemd/user/orvanta-sysextd.service /usr/share/lintian/overrides/orvanta; do
  [ ! -e "$left" ] || failed "$left is left after the purge"
done
! dpkg-query -W orvanta >/dev/null 2>&1 || [ -z "$(dpkg-query -W -f='${Status}' orvanta 2>/dev/null | grep -v 'not-installed')" ] ||
  failed "dpkg still knows the package"
echo "package check: installed, reinstalled and purged cleanly"
