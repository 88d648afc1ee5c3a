#!/usr/bin/env bash
# Runs the checks of the root .clang-tidy over the sources of the programs and the client library
# (src/ and client/), with the compile commands of a plain build. Every finding is an error.
# Usage: scripts/tidy.sh [BUILD_DIR] [-jN]
#   BUILD_DIR: a configured plain build (default: build); it must hold compile_commands.json.
#   -jN: how many files at once (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
jobs=$(nproc)
for argument in "$@"; do
  case "$argument" in
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    -j*) jobs=${argument#-j} ;;
    -*) echo "tidy.sh: unknown option $argument" >&2; exit 2 ;;
    *) build=$argument ;;
  esac
done

# Debian's clang-tidy 14 cannot read libstdc++ 12's std::expected; 19 can.
runner=${RUN_CLANG_TIDY:-run-clang-tidy-19}
tidy=${CLANG_TIDY:-clang-tidy-19}
for tool in "$runner" "$tidy"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "tidy.sh: $tool not found (scripts/install-deps.sh installs clang-tidy-19)" >&2
    exit 2
  fi
done
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "tidy.sh: no $build/compile_commands.json: configure the plain build first" >&2
  exit 2
fi

# The compile commands are GCC's: a warning option clang does not know is no finding. Only the
# findings are shown, not the progress lines or the counts of warnings the checks left out.
set +e
"$runner" -quiet -p "$build" -clang-tidy-binary "$(command -v "$tidy")" -j "$jobs" \
  -extra-arg=-Wno-unknown-warning-option "$PWD/(src|client)/" 2>&1 |
  grep -vE '^(\[ *[0-9]+/[0-9]+\]|[0-9]+ warnings? generated\.|Running clang-tidy for |$)'
status=${PIPESTATUS[0]}
set -e
exit "$status"
