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
# Tests run in parallel; one of them makes the prefix while the others wait. The mark is ours:
# Wine writes system.reg only when its server saves the registry, which may be long after.
# The lock's descriptor is closed for Wine, whose server and services outlive wineboot and
# would otherwise hold the lock until the last program of the prefix ends.
ready_mark=$WINEPREFIX/.brisel-prefix-ready
if [[ ! -e $ready_mark ]]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [[ ! -e $ready_mark ]]; then
      "$wine" wineboot --init >/dev/null 2>&1 9>&-
      touch "$ready_mark"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$program" "$@"
