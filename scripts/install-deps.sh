#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, only when missing.
# Usage: scripts/install-deps.sh [--build-only | --windows]
#   --build-only: only what building the deliverables and running the demo need (the library,
#   brisel, brisel-mcp, analyser-sim); without it also the test, benchmark, fuzzing,
#   packaging and Python extras.
#   --windows: only what the Windows cross-build needs: MinGW-w64 (posix threads), its
#   binutils (objdump, dlltool, windres) and Wine to run what it builds, NSIS for the
#   installer, osslsigncode for signing, and LLVM's dlltool, clang and lld-link for the
#   MSVC import library and the program that checks it.
set -euo pipefail

build_only=false
windows=false
case "${1:-}" in
  --build-only) build_only=true ;;
  --windows) windows=true ;;
  "") ;;
  -h|--help) sed -n '3,10p' "$0"; exit 0 ;;
  *) echo "install-deps.sh: unknown argument $1" >&2; exit 2 ;;
esac

# The deliverables, and jq, which the demo uses to pretty-print the MCP answers.
build_packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev nlohmann-json3-dev libcli11-dev libicu-dev libstb-dev
  libboost-dev libssl-dev
  jq
)
# Tests, the style and tidy checks, benchmarks, fuzz targets, MCP interoperability tests (headless Chromium as a
# browser client of the HTTP transport), man pages and the .deb (CPack's
# DEB generator runs file to find the binaries it hands to dpkg-shlibdeps; lintian reviews the
# packages; man formats the man pages whose width a test checks).
extra_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  locales
  pybind11-dev
  python3-dev
  python3-pytest
  python3-pandas
  python3-setuptools python3-wheel python3-pip python3-venv
  nodejs
  chromium
  help2man dpkg-dev file lintian man-db
  clang-format clang-tidy-19
)

# The Windows stage: the cross compiler, its binutils, Wine, the header-only libraries it copies
# (Boost among them), the packaging tools and openssl, which makes the tests' certificates. The
# Windows builds of Qt, ICU, OpenSSL and GoogleTest come from scripts/build-windows-deps.sh,
# which fetches their sources itself.
windows_packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 cmake ninja-build
  nlohmann-json3-dev libcli11-dev libstb-dev libboost-dev googletest nodejs
  nsis osslsigncode llvm-19 clang-19 lld-19 openssl
)

packages=("${build_packages[@]}")
if $windows; then
  packages=("${windows_packages[@]}")
  build_only=true
elif ! $build_only; then
  packages+=("${extra_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm ships inside Debian's nodejs on some machines and as its own package on others.
if ! $build_only && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "# installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
