#!/usr/bin/env bash
# Cross-builds the Windows tree with MinGW-w64; bin/ then runs as it is (under Wine here).
# Usage: scripts/build-windows.sh [BUILD_DIR] [extra cmake arguments...]
# The dependencies are built once into a cache by scripts/build-windows-deps.sh (taking a
# while the first time); -DBRISEL_WITHOUT_QT=ON needs no Qt. Tests: ctest --test-dir BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
shift || true

components=(headers gtest icu)
[[ " $* " == *" -DBRISEL_WITHOUT_QT=ON "* ]] || components+=(qt)
mapfile -t prefixes < <("$root/scripts/build-windows-deps.sh" "${components[@]}")
IFS=';'
prefix_list="${prefixes[*]}"
unset IFS

cmake -S "$root" -B "$build" -G Ninja --toolchain "$root/cmake/toolchain-mingw64.cmake" \
  -DBRISEL_WINDOWS_PREFIXES="$prefix_list" -DBRISEL_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
