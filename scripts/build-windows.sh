#!/usr/bin/env bash
# Cross-builds the Windows tree with MinGW-w64; bin/ then runs as it is (under Wine here).
# Usage: scripts/build-windows.sh [--sign CERT KEY] [BUILD_DIR] [extra cmake arguments...]
# The dependencies are built once into a cache by scripts/build-windows-deps.sh (taking a
# while the first time); -DBRISEL_WITHOUT_QT=ON needs no Qt. Tests: ctest --test-dir BUILD_DIR.
# --sign also makes the packages, BUILD_DIR/packages/brisel-<version>-win64.zip and
# -win64-setup.exe, with our programs, Brisel64.dll, the installer and its uninstaller signed
# by osslsigncode with the certificate CERT and its private key KEY (PEM files; the key
# unencrypted). CMAKE_BUILD_PARALLEL_LEVEL sets the build's parallel jobs (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sign=()
if [[ ${1:-} == --sign ]]; then
  [[ $# -ge 3 ]] || { echo "build-windows.sh: --sign needs CERT and KEY" >&2; exit 2; }
  for file in "$2" "$3"; do
    [[ -f $file ]] || { echo "build-windows.sh: --sign: $file is no file" >&2; exit 2; }
  done
  command -v osslsigncode >/dev/null || {
    echo "build-windows.sh: --sign needs osslsigncode (scripts/install-deps.sh --windows)" >&2
    exit 2
  }
  sign=(-D "CPACK_BRISEL_SIGN_CERT=$(realpath "$2")" -D "CPACK_BRISEL_SIGN_KEY=$(realpath "$3")")
  shift 3
fi
build=${1:-$root/build-windows}
shift || true

components=(headers gtest icu openssl)
[[ " $* " == *" -DBRISEL_WITHOUT_QT=ON "* ]] || components+=(qt)
mapfile -t prefixes < <("$root/scripts/build-windows-deps.sh" "${components[@]}")
IFS=';'
prefix_list="${prefixes[*]}"
unset IFS

cmake -S "$root" -B "$build" -G Ninja --toolchain "$root/cmake/toolchain-mingw64.cmake" \
  -DBRISEL_WINDOWS_PREFIXES="$prefix_list" -DBRISEL_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

if ((${#sign[@]})); then
  rm -rf "$build/packages"
  (cd "$build" && cpack -G "ZIP;NSIS" -B packages "${sign[@]}" >/dev/null)
  echo "-- signed: $(cd "$build/packages" && ls brisel-*-win64.zip brisel-*-win64-setup.exe | tr '\n' ' ')"
fi
