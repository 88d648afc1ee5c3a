#!/usr/bin/env bash
# The Windows zip as a user gets it: made by cpack from the build tree, unpacked, its files
# exactly the expected ones, every DLL a shipped binary imports either shipped or part of
# Windows, our binaries carrying their version resources and the programs their manifest, the
# licence texts of what it ships, the .def the DLL's own export table, the MSVC import library
# made of short import objects, and programs linked against each import library (one by
# clang and lld-link as MSVC's tools would, with no C runtime) running under Wine against the
# zip's own stand-in.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1
source=$2
version=$3
triple=x86_64-w64-mingw32
wine_run=$source/cmake/wine-run.sh
# Wine's own DLLs: what a Windows system provides (names in lower case).
system_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

work=$(mktemp -d "$build/tests/windows/package.XXXXXX")
sim_pid=
stop_stand_in() {
  [[ -n $sim_pid ]] || return 0
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}
cleanup() {
  stop_stand_in
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The stand-in of this test must be alone with its application type: a Wine prefix that no
# other test uses at the same time, kept between runs because making one takes a while.
export WINEPREFIX=${WINEPREFIX:-$build/tests/windows/wine-prefix-alone}

(cd "$work" && cpack -G ZIP -B "$work/out" --config "$build/CPackConfig.cmake" >/dev/null)
zip=$work/out/brisel-$version-win64.zip
[[ -f $zip ]] || fail "cpack made $(ls "$work/out") instead of brisel-$version-win64.zip"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
top=$work/unpacked/brisel-$version-win64
[[ -d $top ]] || fail "the zip has no folder brisel-$version-win64"
cd "$top"

expected="README.txt
bin/Brisel64.dll
bin/Qt5Core.dll
bin/Qt5Network.dll
bin/analyser-sim.exe
bin/brisel-mcp.exe
bin/brisel.exe
bin/libgcc_s_seh-1.dll
bin/libstdc++-6.dll
bin/libwinpthread-1.dll
include/brisel/brisel.h
lib/Brisel64.def
lib/Brisel64.lib
lib/libBrisel64.dll.a
licences/Boost.txt
licences/Brisel.txt
licences/CLI11.txt
licences/GCC-runtime.txt
licences/GPL-3.txt
licences/ICU.txt
licences/LGPL-3.txt
licences/OpenSSL.txt
licences/Qt.txt
licences/README.txt
licences/mingw-w64.txt
licences/nlohmann-json.txt
licences/stb.txt
samples/exerciser-link.capture.json
samples/i2c-sensor-bus.capture.json"
actual=$(find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[[ $actual == "$expected" ]] || fail "the zip's files differ: $(diff <(echo "$expected") <(echo "$actual"))"
grep -q $'\r$' README.txt || fail "README.txt lacks Windows line ends"
# Its sample configuration names brisel-mcp.exe in the folder the zip unpacks to.
grep -qF "\\\\brisel-$version-win64\\\\bin\\\\brisel-mcp.exe" README.txt ||
  fail "README.txt's sample path is not in the folder brisel-$version-win64"
cmp -s include/brisel/brisel.h "$source/include/brisel/brisel.h" || fail "the header differs from the source's"

# Each licence text with Windows line ends and named in the list; the parts the law asks for.
for text in licences/*.txt; do
  grep -q $'\r$' "$text" && ! grep -q $'[^\r]$' "$text" || fail "$text lacks Windows line ends"
  [[ $text == licences/README.txt ]] || grep -qF "  ${text#licences/} " licences/README.txt ||
    fail "licences/README.txt does not list ${text#licences/}"
done
grep -q "GCC RUNTIME LIBRARY EXCEPTION" licences/GCC-runtime.txt || fail "GCC-runtime.txt lacks the runtime library exception"
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" licences/LGPL-3.txt || fail "LGPL-3.txt is not the LGPL"
grep -q "^Upstream-Name: qtbase" licences/Qt.txt || fail "Qt.txt is not Qt's copyright file"
grep -qE "SHA-256 [0-9a-f]{64}\)" licences/README.txt || fail "licences/README.txt does not say which Qt source"
grep -q "UNICODE, INC. LICENSE AGREEMENT" licences/ICU.txt || fail "ICU.txt is not ICU's licence"
grep -q "Apache License" licences/OpenSSL.txt || fail "OpenSSL.txt is not OpenSSL's licence"
grep -q "Boost Software License" licences/Boost.txt || fail "Boost.txt lacks the Boost Software License"

# Our binaries: a version resource with the product, version, description and file name; the
# programs also the manifest (longPathAware, no administrator rights, Windows 10 as known).
for binary in bin/Brisel64.dll bin/brisel.exe bin/brisel-mcp.exe bin/analyser-sim.exe; do
  resources=$("$triple-windres" -i "$binary" -O rc) || fail "windres cannot read the resources of $binary"
  for field in "ProductName\", \"Brisel" "ProductVersion\", \"$version" "FileVersion\", \"$version" \
    "OriginalFilename\", \"${binary#bin/}"; do
    grep -qF "VALUE \"$field\"" <<<"$resources" || fail "$binary's version resource lacks $field"
  done
  grep -qE 'VALUE "FileDescription", "Brisel [^"]+"' <<<"$resources" || fail "$binary has no file description"
  [[ $binary == *.exe ]] || continue
  grep -q '^1 24 ' <<<"$resources" || fail "$binary has no application manifest"
  for setting in 'longPathAware[^>]*>true<' 'requestedExecutionLevel level=""asInvoker""' \
    'supportedOS Id=""\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}""'; do
    grep -qE "$setting" <<<"$resources" || fail "$binary's manifest lacks $setting"
  done
done

for binary in bin/*.exe bin/*.dll; do
  imports=$("$triple-objdump" -p "$binary" | awk '/DLL Name:/ {print $3}')
  [[ -n $imports ]] || fail "$binary imports nothing: not a PE file objdump reads?"
  for dll in $imports; do
    [[ -e bin/$dll || -e $system_dlls/${dll,,} ]] || fail "$binary imports $dll, which is neither shipped nor part of Windows"
  done
done

def_names=$(awk '/^EXPORTS/ {on = 1; next} on && NF && $1 !~ /^;/ {print $1}' lib/Brisel64.def | LC_ALL=C sort)
dll_names=$("$triple-objdump" -p bin/Brisel64.dll |
  awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF; next} {on = 0}' | LC_ALL=C sort)
[[ $(wc -l <<<"$def_names") -eq 8 ]] || fail "Brisel64.def lists $(wc -l <<<"$def_names") functions, not 8"
[[ $def_names == "$dll_names" ]] || fail "Brisel64.def and the DLL's exports differ: $(diff <(echo "$def_names") <(echo "$dll_names"))"

# Both import libraries: archives whose members import each function from Brisel64.dll.
for library in lib/libBrisel64.dll.a lib/Brisel64.lib; do
  "$triple-ar" t "$library" >/dev/null || fail "$library is not an archive"
  symbols=$("$triple-nm" "$library")
  for name in $def_names; do
    grep -qx "[0-9a-f]* I __imp_$name" <<<"$symbols" || fail "$library lacks __imp_$name"
  done
  grep -qa 'Brisel64\.dll' "$library" || fail "$library does not name Brisel64.dll"
done
# The MSVC one as lib.exe makes it: a short import object for each function, naming the
# function in the DLL, and nothing of the build.
imports=$(llvm-readobj-19 --coff-imports lib/Brisel64.lib)
for name in $def_names; do
  grep -qxF "Export name: $name" <<<"$imports" || fail "lib/Brisel64.lib has no short import object for $name"
done
[[ $(grep -c '^Format: COFF-import-file-x86-64$' <<<"$imports") -ge 8 ]] ||
  fail "lib/Brisel64.lib is not made of short import objects: $imports"
! grep -qaF -e "$build" -e "$source" lib/Brisel64.lib || fail "lib/Brisel64.lib names the build's folders"

# The C example linked against each import library, beside the DLLs in bin/.
"$triple-gcc-posix" -std=c11 -Wall -Werror -Iinclude "$source/examples/c/brisel_idn.c" -Llib -lBrisel64 \
  -o bin/idn_mingw.exe
"$triple-gcc-posix" -std=c11 -Wall -Werror -Iinclude "$source/examples/c/brisel_idn.c" lib/Brisel64.lib \
  -o bin/idn_lib.exe
# As MSVC's tools link: clang in MSVC mode, lld-link, no C runtime, kernel32 by its own .def.
llvm-dlltool-19 -m i386:x86-64 -d "$source/tests/windows/kernel32.def" -l "$work/kernel32.lib"
clang-19 --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin -O1 -Wall -Wextra -Werror -Iinclude \
  -c "$source/tests/windows/msvc_idn.c" -o "$work/msvc_idn.obj"
lld-link-19 /nologo /nodefaultlib /entry:start /subsystem:console /out:bin/idn_msvc.exe "$work/msvc_idn.obj" \
  lib/Brisel64.lib "$work/kernel32.lib"
for program in idn_mingw idn_lib idn_msvc; do
  headers=$("$triple-objdump" -p bin/$program.exe)
  grep -q 'DLL Name: Brisel64.dll' <<<"$headers" || fail "$program.exe does not import Brisel64.dll"
done

# The zip's stand-in with a sample, then each program asks it who it is. A stand-in of the test
# before in this prefix may still be ending, and holds the application's name until it has.
start_stand_in() {
  "$wine_run" bin/analyser-sim.exe --open samples/i2c-sensor-bus.capture.json >"$work/sim.out" 2>&1 </dev/null &
  sim_pid=$!
  for ((i = 0; i < 600; ++i)); do
    grep -q "analyser-sim ready" "$work/sim.out" && return 0
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      wait "$sim_pid" 2>/dev/null || true
      sim_pid=
      grep -q "another application already runs" "$work/sim.out" && return 1
      fail "the stand-in ended: $(cat "$work/sim.out")"
    fi
    sleep 0.2
  done
  fail "the stand-in did not get ready: $(cat "$work/sim.out")"
}
for ((attempt = 0; attempt < 50; ++attempt)); do
  start_stand_in && break
  sleep 0.2
done
[[ -n $sim_pid ]] || fail "another stand-in kept the application's name: $(cat "$work/sim.out")"
identity="Corva,KR40 Protocol Analyzer (analyser-sim),SIM-000001,$version"
# Output goes to files, not pipes: Wine's helper processes inherit the handles and outlive
# the program, and a reader of a pipe would wait for them.
run() {
  local name=$1
  shift
  timeout 120 "$wine_run" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    fail "$* failed: $(cat "$work/$name.out" "$work/$name.err"); the stand-in said: $(cat "$work/sim.out")"
}
for program in idn_mingw idn_lib; do
  run $program bin/$program.exe
  # A C program's stdout is in text mode on Windows: its line ends are CR LF.
  [[ $(<"$work/$program.out") == "$identity"$'\r' ]] || fail "$program.exe printed '$(<"$work/$program.out")'"
done
# WriteFile writes what it is given.
run idn_msvc bin/idn_msvc.exe
[[ $(<"$work/idn_msvc.out") == "$identity" ]] || fail "idn_msvc.exe printed '$(<"$work/idn_msvc.out")'"
run brisel bin/brisel.exe idn
grep -qF "$identity" "$work/brisel.out" || fail "brisel.exe idn printed '$(<"$work/brisel.out")'"
! grep -q $'\r' "$work/brisel.out" || fail "brisel.exe idn wrote a carriage return"
echo "package brisel-$version-win64.zip: $(wc -l <<<"$actual") files, checked"
