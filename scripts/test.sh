#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, the sanitizer
# builds, a short run of each fuzz target, then the Windows build under Wine and its zip.
# Usage: scripts/test.sh [--windows-only]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# An idle program keeps each test prefix's Wine server up for ten minutes (cmake/wine-run.sh);
# ending the servers ends it, and any program a test left running in its prefix.
end_wine_servers() {
  local wineserver mark
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  while IFS= read -r mark; do
    WINEPREFIX=$(dirname "$mark") "$wineserver" -k 2>/dev/null || true
  done < <(find "$root/build-windows" -name .brisel-prefix-ready 2>/dev/null)
}

windows_stage() {
  echo "== Windows: cross-built with MinGW-w64, tested under Wine, packaged as a zip and an installer"
  # The cross compiler and Wine come from Debian; Qt, ICU, OpenSSL and GoogleTest for Windows are built
  # once into ~/.cache/brisel-windows (some eight minutes on a cold 2-core machine, nothing when warm).
  # A green run means every stage ran: a stage that cannot run fails the run, with the reason.
  if ! scripts/install-deps.sh --windows; then
    echo "== Windows stage FAILED: the MinGW-w64 cross compiler or Wine could not be installed" >&2
    return 1
  fi
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    ! { command -v wine64 >/dev/null || [[ -x /usr/lib/wine/wine64 ]]; }; then
    echo "== Windows stage FAILED: x86_64-w64-mingw32-g++-posix or wine64 is missing after installing" >&2
    return 1
  fi
  local start=$SECONDS launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  scripts/build-windows-deps.sh headers gtest icu qt openssl >/dev/null
  echo "-- Windows dependencies ready after $((SECONDS - start)) s"
  scripts/build-windows.sh build-windows -DBRISEL_WERROR=ON "${launcher[@]}"
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
  trap end_wine_servers EXIT
  # At most eight at once: with fifteen, Wine once failed to start a test's program ("Process
  # failed to start: Internal error"); the cause is not found yet.
  local jobs
  jobs=$(nproc)
  ((jobs <= 8)) || jobs=8
  ctest --test-dir build-windows --parallel "$jobs" --timeout 900
  rm -rf build-windows/packages
  (cd build-windows && cpack -G "ZIP;NSIS" -B packages >/dev/null)
  echo "-- $(ls build-windows/packages/brisel-*-win64.zip build-windows/packages/brisel-*-win64-setup.exe | tr '\n' ' ')"
  echo "-- installer: $(stat -c %s build-windows/packages/brisel-*-win64-setup.exe) bytes"
  echo "-- Windows stage: $((SECONDS - start)) s"
}
if [[ ${1:-} == --windows-only ]]; then
  export CTEST_OUTPUT_ON_FAILURE=1
  windows_stage
  exit
fi

scripts/install-deps.sh

(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)

export CTEST_OUTPUT_ON_FAILURE=1
# shellcheck source=scripts/sanitizer-env.sh
source scripts/sanitizer-env.sh

echo "== plain build"
scripts/build.sh build -DBRISEL_WERROR=ON
ctest --test-dir build --parallel "$(nproc)" --timeout 600

echo "== clang-tidy, its few checks as errors"
scripts/tidy.sh build -j"$(nproc)"

# The two builds below compile the deliverables again with other options; ccache, when the
# machine has it, keeps a second run cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

echo "== Debian packages: built in a tree for /usr, checked with lintian and run"
scripts/build.sh build-deb -DCMAKE_INSTALL_PREFIX=/usr -DBRISEL_WERROR=ON \
  -DBRISEL_BUILD_TESTS=OFF -DBRISEL_BUILD_BENCH=OFF -DBRISEL_BUILD_PYTHON=OFF "${launcher[@]}"
rm -rf build-deb/packages
(cd build-deb && cpack -G DEB -B packages >/dev/null)
BRISEL_DEB_DIR="$root/build-deb/packages" build/bin/install_test --gtest_filter='DebianPackages.*'

echo "== the demo's build, warnings as errors"
# scripts/demo.sh builds Release, where GCC's optimiser raises warnings that the plain build
# above never sees; a newcomer's first build must show none. Same options as the demo's.
scripts/build.sh build-demo-werror -DCMAKE_BUILD_TYPE=Release -DBRISEL_BUILD_TESTS=OFF -DBRISEL_BUILD_BENCH=OFF \
  -DBRISEL_WERROR=ON "${launcher[@]}"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DBRISEL_SANITIZE=address,undefined -DBRISEL_BUILD_BENCH=OFF
ctest --test-dir build-asan --parallel "$(nproc)" --timeout 900 -LE no-sanitizer

echo "== ThreadSanitizer (threaded parts)"
scripts/build.sh build-tsan -DBRISEL_SANITIZE=thread -DBRISEL_BUILD_BENCH=OFF
ctest --test-dir build-tsan --parallel "$(nproc)" --timeout 900 -L threaded -LE no-sanitizer

echo "== fuzz targets, briefly"
scripts/fuzz.sh --seconds "${BRISEL_FUZZ_SECONDS:-60}"

windows_stage
