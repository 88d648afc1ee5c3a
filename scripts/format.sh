#!/usr/bin/env bash
# Formats the C and C++ sources git tracks with the root .clang-format.
# Usage: scripts/format.sh [--check]
#   --check: change nothing; list the files that are not formatted and exit 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  -h|--help) sed -n '3,4p' "$0"; exit 0 ;;
  *) echo "format.sh: unknown argument $1" >&2; exit 2 ;;
esac

formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "format.sh: $formatter not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if $check; then
  unformatted=()
  for f in "${files[@]}"; do
    if ! "$formatter" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then unformatted+=("$f"); fi
  done
  if ((${#unformatted[@]})); then
    printf 'not formatted (run scripts/format.sh): %s\n' "${unformatted[@]}" >&2
    exit 1
  fi
  exit 0
fi
"$formatter" --style=file -i "${files[@]}"
