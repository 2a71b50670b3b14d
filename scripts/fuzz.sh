#!/usr/bin/env bash
# Builds the fuzz preset (clang 14, libFuzzer, ASan + UBSan) and runs every
# fuzz target for a bounded time on a copy of its seed corpus, so the
# checked-in corpus never changes under a run. Fails on the first crash,
# sanitizer report, leak or hang, and names the input that caused it.
# Usage: scripts/fuzz.sh [seconds-per-target]   (30 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
case "$seconds" in
  ''|*[!0-9]*|0) echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2; exit 2 ;;
esac
targets=(wire_fuzz frame_header_fuzz state_file_fuzz)

scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/bin
run=build/fuzz/run
rm -rf "$run"
mkdir -p "$run"
# Seeds from today's encoders too, in case the checked-in ones went stale.
"$bin/fuzz_seeds" "$run/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
for target in "${targets[@]}"; do
  dir="$run/$target"
  mkdir -p "$dir/corpus"
  cp fuzz/corpus/"$target"/* "$dir/corpus/"
  echo "== fuzz: $target for ${seconds}s"
  dict=()
  [ -f fuzz/"$target".dict ] && dict=(-dict=fuzz/"$target".dict)
  status=0
  # New inputs go to the first directory only.
  "$bin/$target" "$dir/corpus" "$run/seeds/$target" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" >"$dir/log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$dir/log" >&2
    echo "$target failed (exit $status); log: $dir/log" >&2
    for artifact in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [ -e "$artifact" ] && echo "reproduce: $bin/$target $artifact" >&2
    done
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$dir/log" | sed 's/^/  /'
done
echo "fuzz: every target ran ${seconds}s without a finding"
