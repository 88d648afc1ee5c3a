#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest. The Wine prefix lives in the build tree (made
# once, on first use, which takes a while) unless WINEPREFIX names another: named pipes and
# shared memory are per prefix, so a test that must be alone gives its own.
# Usage: wine-run.sh PROGRAM [ARGUMENT]...   or   wine-run.sh --prepare (the prefix only)
set -euo pipefail
program=$1
shift
wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
if [[ -z ${WINEPREFIX:-} ]]; then
  [[ $program != --prepare ]] || { echo "wine-run.sh --prepare: WINEPREFIX is not set" >&2; exit 2; }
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
#
# Wine's server ends three seconds after the prefix's last program, and a program that starts
# while it is ending dies with "wine client error: ... Connection reset by peer". Tests start
# programs in bursts with pauses between, so an idle program keeps each prefix's server up: a
# command interpreter whose input ends after ten minutes (scripts/test.sh ends it sooner). A
# server made to linger on its own instead (wineserver -p) stops Wine's services when the last
# program goes, and the next program's first window then waits seconds for them.
ready_mark=$WINEPREFIX/.brisel-prefix-ready
keeper=$WINEPREFIX.keeper
# The first program of a server starts Wine's services, and its first window starts the desktop
# process; both inherit its descriptors and live as long as the kept-up server. What Wine runs
# here holds none of ours, and it starts both before any test's program can: otherwise CTest,
# and whoever reads our output, would wait for them to end.
let_go_of_descriptors() {
  exec </dev/null >/dev/null 2>&1
  local fd
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    ((fd > 2)) && exec {fd}>&-
  done
  return 0
}
keeper_runs() { kill -0 "$(cat "$keeper" 2>/dev/null)" 2>/dev/null; }
# Becomes the keeper: a command interpreter whose input ends after ten minutes, or as soon as
# the interpreter is gone (ended with its server), so that nothing of it is left behind.
keep_server_up() {
  local self=$BASHPID
  exec "$wine" cmd.exe /q /k < <(for ((i = 0; i < 600; ++i)); do
    kill -0 "$self" 2>/dev/null || exit 0
    sleep 1
  done)
}
if [[ ! -e $ready_mark ]] || ! keeper_runs; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [[ ! -e $ready_mark ]]; then
      (let_go_of_descriptors && exec "$wine" wineboot --init)
      touch "$ready_mark"
    fi
    if ! keeper_runs; then
      (let_go_of_descriptors && keep_server_up) &
      echo $! >"$keeper"
      # The services, should the keeper not have started them yet, and the desktop (rundll32
      # makes a window to run the function with); a warm-up only, so its failure is no failure.
      (let_go_of_descriptors && exec "$wine" rundll32.exe user32.dll,MessageBeep) || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
[[ $program != --prepare ]] || exit 0
exec "$wine" "$program" "$@"
