#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang 19) in build-fuzz/ and runs each for a
# bounded time over a copy of its committed seed corpus. Fails on the first crash.
# Usage: scripts/fuzz.sh [--seconds N] [--target NAME] [--jobs N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --target) only="$2"; shift 2 ;;
    -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

clang_bin=${BRISEL_FUZZ_CLANG_BIN:-/usr/lib/llvm-19/bin}
build="$root/build-fuzz"
cmake -S "$root/fuzz" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$clang_bin/clang" -DCMAKE_CXX_COMPILER="$clang_bin/clang++" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

targets=(fuzz_wire_receive fuzz_report_grammar fuzz_count_percent fuzz_page_cut fuzz_utf8 fuzz_mcp_line fuzz_mcp_http)
if [[ -n "$only" ]]; then targets=("$only"); fi

# Crashes abort at once and leave their input in the artifacts folder.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$target"
  work="$build/run/$target"
  artifacts="$build/artifacts/$target"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  if [[ -d "$seeds" ]]; then cp -r "$seeds/." "$work/"; fi
  max_len=4096
  [[ "$target" == fuzz_mcp_line || "$target" == fuzz_mcp_http ]] && max_len=65536
  # Room for the seed with a megabyte of stray bytes before a frame.
  [[ "$target" == fuzz_wire_receive ]] && max_len=1052672
  echo "== $target for ${seconds}s"
  log="$build/$target.log"
  if "$build/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" >"$log" 2>&1; then
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    echo "   ${done_line:-$(tail -1 "$log")}"
  else
    status=1
    echo "   CRASH or failure in $target; log: $log, inputs: $artifacts" >&2
    tail -40 "$log" >&2
  fi
done
exit $status
