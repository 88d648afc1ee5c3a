#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang 19) in build-fuzz/ and runs each for a
# bounded time over a copy of its committed seed corpus, several at once. Fails on any crash.
# Usage: scripts/fuzz.sh [--seconds N] [--target NAME] [--jobs N]   (--jobs: targets at once, default nproc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
only=""
jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --target) only="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --jobs takes a whole number from 1" >&2; exit 2; }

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

# One target's run; its verdict is its exit status, its summary goes to its own file so that
# targets running side by side do not interleave their lines.
run_target() {
  local target=$1 seeds="$root/fuzz/corpus/$1" work="$build/run/$1" artifacts="$build/artifacts/$1"
  local log="$build/$1.log" max_len=4096
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  if [[ -d "$seeds" ]]; then cp -r "$seeds/." "$work/"; fi
  [[ "$target" == fuzz_mcp_line || "$target" == fuzz_mcp_http ]] && max_len=65536
  # Room for the seed with a megabyte of stray bytes before a frame.
  [[ "$target" == fuzz_wire_receive ]] && max_len=1052672
  if "$build/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" >"$log" 2>&1; then
    local done_line
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    echo "== $target for ${seconds}s: ${done_line:-$(tail -1 "$log")}" >"$build/$target.summary"
  else
    {
      echo "== $target for ${seconds}s: CRASH or failure; log: $log, inputs: $artifacts"
      tail -40 "$log"
    } >"$build/$target.summary"
    return 1
  fi
}

status=0
declare -A running=()
finish_one() { # waits for any running target and records its verdict
  local pid
  wait -n -p pid || status=1
  cat "$build/${running[$pid]}.summary"
  unset "running[$pid]"
}
for target in "${targets[@]}"; do
  while ((${#running[@]} >= jobs)); do finish_one; done
  run_target "$target" &
  running[$!]=$target
done
while ((${#running[@]} > 0)); do finish_one; done
exit $status
