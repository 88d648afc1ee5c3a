#!/usr/bin/env bash
# Runs the suites again and again under load, to find the tests that fail only now and then.
#
#   scripts/repeat-tests.sh [--rounds N] [--sanitizer-rounds N] [--jobs N] [--only plain|sanitizers] [--no-build]
#
# Each round runs the whole plain suite in build/ while a second whole suite runs beside it in
# build-beside/ (the same options; two trees, because some tests keep files in their tree, such
# as the load hooks' private temporary directory and the Python wheel's build). Then the
# sanitizer suites run, one after the other, as scripts/test.sh runs them. Under taskset
# (taskset -c 0,1 scripts/repeat-tests.sh) the suites crowd the cores as on a small machine.
# Every run's output goes to build-repeat-logs/; a failure is a fault to find in the code or
# the test, never one to run again until it passes. Exits 1 when any run failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

rounds=5
sanitizer_rounds=2
jobs=$(nproc)
only=""
build=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --sanitizer-rounds) sanitizer_rounds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "repeat-tests.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -n $only && $only != plain && $only != sanitizers ]]; then
  echo "repeat-tests.sh: --only takes plain or sanitizers" >&2
  exit 2
fi

# shellcheck source=scripts/sanitizer-env.sh
source scripts/sanitizer-env.sh
export CTEST_OUTPUT_ON_FAILURE=1
logs=$root/build-repeat-logs
mkdir -p "$logs"
failures=0
summary=()

# Runs ctest in tree $2 with the further arguments, output to $logs/$1.log; records the outcome.
run_suite() {
  local name=$1 tree=$2
  shift 2
  local start=$SECONDS
  ctest --test-dir "$tree" --parallel "$jobs" "$@" >"$logs/$name.log" 2>&1
  local status=$?
  local tally
  tally=$(grep -E '^[0-9]+% tests passed' "$logs/$name.log" | tail -1)
  local line="$name: ${tally:-no summary} ($((SECONDS - start)) s)"
  if [[ $status -ne 0 ]]; then
    line+=", FAILED: $(sed -n '/^The following tests FAILED:/,$p' "$logs/$name.log" | grep -E '^\s+[0-9]+ - ' | sed -E 's/^\s+[0-9]+ - //' | paste -sd ';' -)"
  fi
  echo "$line"
  return "$status"
}

if [[ $only != sanitizers ]]; then
  if [[ $build -eq 1 ]]; then
    scripts/build.sh build -DBRISEL_WERROR=ON || exit 1
    scripts/build.sh build-beside -DBRISEL_WERROR=ON || exit 1
  fi
  for round in $(seq 1 "$rounds"); do
    run_suite "plain-$round" build --timeout 600 >"$logs/plain-$round.result" &
    first=$!
    run_suite "beside-$round" build-beside --timeout 600 >"$logs/beside-$round.result" &
    second=$!
    wait "$first" || failures=$((failures + 1))
    wait "$second" || failures=$((failures + 1))
    cat "$logs/plain-$round.result" "$logs/beside-$round.result"
    summary+=("$(cat "$logs/plain-$round.result")" "$(cat "$logs/beside-$round.result")")
  done
fi

if [[ $only != plain ]]; then
  if [[ $build -eq 1 ]]; then
    scripts/build.sh build-asan -DBRISEL_SANITIZE=address,undefined -DBRISEL_BUILD_BENCH=OFF || exit 1
    scripts/build.sh build-tsan -DBRISEL_SANITIZE=thread -DBRISEL_BUILD_BENCH=OFF || exit 1
  fi
  for round in $(seq 1 "$sanitizer_rounds"); do
    result=$(run_suite "asan-$round" build-asan --timeout 900 -LE no-sanitizer) || failures=$((failures + 1))
    echo "$result"
    summary+=("$result")
    result=$(run_suite "tsan-$round" build-tsan --timeout 900 -L threaded -LE no-sanitizer) || failures=$((failures + 1))
    echo "$result"
    summary+=("$result")
  done
fi

echo "== repeat-tests: ${#summary[@]} runs, $failures failed (logs in $logs)"
for line in "${summary[@]}"; do echo "   $line"; done
[[ $failures -eq 0 ]]
