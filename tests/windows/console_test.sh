#!/usr/bin/env bash
# brisel.exe in a console under Wine: its text reaches the console as the characters it holds
# (UTF-16), not as UTF-8 bytes that the console would read in its own code page; sent to a file
# from the same console, the same text stays UTF-8 bytes as they are. The console is Wine's on a
# pseudo-terminal made by script(1), which shows it in UTF-8.
# Usage: console_test.sh WINE_RUN BRISEL_EXE WORK_DIR
set -euo pipefail
wine_run=$1
brisel=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
export LC_ALL=C.UTF-8
library='C:\Übé €\Brisel64.dll'
expected="could not load the Brisel client library from $library: LoadLibraryExW failed"

# In the console (standard error), wide enough that it wraps no line. brisel fails: no such file.
script -qec "stty cols 1000; '$wine_run' '$brisel' --library '$library' idn" /dev/null </dev/null >"$work/console.raw" || true
# What the console drew, without its cursor controls and carriage returns.
sed -E 's/\x1b\[[?0-9;]*[A-Za-z]//g' "$work/console.raw" | tr -d '\r' >"$work/console.txt"
grep -qF "$expected" "$work/console.txt" || fail "the console showed: $(cat "$work/console.txt")"

# From the same console into a file: UTF-8 bytes, unchanged.
script -qec "stty cols 1000; '$wine_run' '$brisel' --library '$library' idn 2>'$work/redirected.err'" /dev/null \
  </dev/null >/dev/null || true
grep -qF "$expected" "$work/redirected.err" || fail "the file holds: $(od -c "$work/redirected.err")"
if grep -q $'\r' "$work/redirected.err"; then fail "the file holds a carriage return"; fi
echo "console and file both hold: $expected"
