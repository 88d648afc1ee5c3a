#!/usr/bin/env bash
# Makes the Wine prefix that the package and MCP tests share, and waits until Wine has
# finished setting it up: a program started while a fresh prefix's set-up still runs in the
# background can hang.
# Usage: package_prefix.sh PREFIX
set -euo pipefail
export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX.lock"
flock 9
if [[ ! -e $WINEPREFIX/system.reg ]]; then
  "$wine" wineboot --init >/dev/null 2>&1 </dev/null 9>&-
fi
"$wineserver" -w 9>&-
