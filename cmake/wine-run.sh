#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest. The Wine prefix lives in the build tree (made
# once, on first use, which takes a while) unless WINEPREFIX names another: named pipes and
# shared memory are per prefix, so a test that must be alone gives its own.
set -euo pipefail
program=$1
shift
wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
if [[ -z ${WINEPREFIX:-} ]]; then
  # Programs sit in <build>/bin or below <build>/tests; the prefix sits in <build>.
  dir=$(cd "$(dirname "$program")" && pwd)
  while [[ $dir != / && ! -e $dir/CMakeCache.txt ]]; do dir=$(dirname "$dir"); done
  [[ $dir != / ]] || dir=$(cd "$(dirname "$program")" && pwd)
  WINEPREFIX=$dir/wine-prefix
fi
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
# No Gecko or Mono installer prompts in a fresh prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Tests run in parallel; one of them makes the prefix while the others wait.
if [[ ! -e $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    [[ -e $WINEPREFIX/system.reg ]] || "$wine" wineboot --init >/dev/null 2>&1
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$program" "$@"
