#!/usr/bin/env bash
# The Windows installer as a user meets it, in a Wine prefix made fresh for the run: made by
# cpack and signed with a certificate made here; installed silently for the user (no
# administrator rights) with the zip's files and an entry among the installed apps; brisel.exe
# run by its name from a new command interpreter, through the user's PATH, against the
# installed stand-in; refused while a program of it runs, by the uninstaller and by the next
# installer; run again into the folder of the first; and uninstalled silently, as the list of
# installed apps does it, with nothing left: no file, no PATH entry, no registry key; a
# PATH of the user's own kept as it was, and one too long to change safely left alone.
# Usage: installer_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1
source=$2
version=$3
wine_run=$source/cmake/wine-run.sh
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
# The files the installer signs: ours, not Qt's or GCC's.
own_binaries="bin/Brisel64.dll bin/analyser-sim.exe bin/brisel-mcp.exe bin/brisel.exe"

work=$(mktemp -d "$build/tests/windows/installer.XXXXXX")
export WINEPREFIX=$build/tests/windows/wine-prefix-installer
sim_pid=
stop_stand_in() {
  [[ -n $sim_pid ]] || return 0
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}
end_prefix() { [[ ! -d $WINEPREFIX ]] || "$wineserver" -k 2>/dev/null || true; }
cleanup() {
  stop_stand_in
  end_prefix
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A certificate of our own to sign with, and another that did not sign.
for name in signer other; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Brisel test $name" \
    -addext extendedKeyUsage=codeSigning -keyout "$work/$name.key" -out "$work/$name.pem" 2>/dev/null
done
verify() { osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.out" 2>&1; }
expect_signed() {
  verify "$1" "$work/signer.pem" || fail "$1 does not verify: $(cat "$work/verify.out")"
  ! verify "$1" "$work/other.pem" || fail "$1 verifies against a certificate that did not sign it"
}

# The zip and the installer from the same tree, signed alike.
(cd "$work" && cpack -G "ZIP;NSIS" -B "$work/out" --config "$build/CPackConfig.cmake" \
  -D "CPACK_BRISEL_SIGN_CERT=$work/signer.pem" -D "CPACK_BRISEL_SIGN_KEY=$work/signer.key" >/dev/null)
setup=$work/out/brisel-$version-win64-setup.exe
[[ -f $setup ]] || fail "cpack made $(ls "$work/out") instead of brisel-$version-win64-setup.exe"
expect_signed "$setup"
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$work/out/brisel-$version-win64.zip")
zip_top=$work/zip/brisel-$version-win64

# A fresh prefix: the last run's server, kept up by wine-run.sh, ends first.
end_prefix
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock" "$WINEPREFIX.keeper"
"$wine_run" --prepare
profile_win=$("$wine" cmd.exe /d /c echo %USERPROFILE% 2>/dev/null | tr -d '\r')
profile=$("$wine" winepath -u "$profile_win" 2>/dev/null)
[[ -d $profile ]] || fail "the user's profile $profile_win ($profile) is not a folder"
snapshot() { # the user's files and both registry hives as text, without Wine's own noise
  (cd "$profile" && find . | LC_ALL=C sort) >"$1.files"
  "$wine" reg export HKCU 'Z:'"${1//\//\\}.hkcu" /y >/dev/null 2>&1
  "$wine" reg export HKLM 'Z:'"${1//\//\\}.hklm" /y >/dev/null 2>&1
}
snapshot "$work/before"

# Output goes to files, not pipes: Wine's helper processes inherit the handles.
run() { # name program [arguments...]: the program's exit status is the function's
  local name=$1
  shift
  timeout 120 "$wine_run" "$@" >"$work/$name.out" 2>"$work/$name.err"
}
# Wine's console programs write to a file in the OEM code page.
console_code_page=$("$wine" reg query 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' /v OEMCP 2>/dev/null |
  tr -d '\r' | awk '$1 == "OEMCP" {print $3}')
reg_value() { # key value -> the value's data, or nothing when it is absent
  { "$wine" reg query "$1" /v "$2" 2>/dev/null || true; } | iconv -f "CP$console_code_page" -t UTF-8 | tr -d '\r' |
    awk -v name="$2" 'tolower($1) == tolower(name) {sub(/^ *[^ ]+ +[^ ]+ +/, ""); print}'
}
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brisel'
user_path() { reg_value 'HKCU\Environment' Path; }
user_path_type() {
  { "$wine" reg query 'HKCU\Environment' /v Path 2>/dev/null || true; } | tr -d '\r' | awk 'tolower($1) == "path" {print $2}'
}
set_user_path() { # type text
  "$wine" reg add 'HKCU\Environment' /v Path /t "$1" /d "$2" /f >/dev/null 2>&1 || fail "could not set the user's PATH"
}

# Checks the installation in the Windows folder $1: the zip's files and the uninstaller,
# signed where ours, one entry among the installed apps, bin once on the user's PATH.
check_installed() {
  local folder_win=$1 folder
  folder=$("$wine" winepath -u "$folder_win" 2>/dev/null)
  [[ -d $folder ]] || fail "nothing installed in $folder_win"
  local expected actual
  expected=$( (cd "$zip_top" && find . -type f && echo ./uninstall.exe) | LC_ALL=C sort)
  actual=$(cd "$folder" && find . -type f | LC_ALL=C sort)
  [[ $actual == "$expected" ]] || fail "installed files differ from the zip's: $(diff <(echo "$expected") <(echo "$actual"))"
  local file
  for file in $(cd "$zip_top" && find . -type f | sed 's|^\./||'); do
    if [[ " $own_binaries " == *" $file "* ]]; then
      expect_signed "$folder/$file"
    else
      cmp -s "$zip_top/$file" "$folder/$file" || fail "$file differs from the zip's"
    fi
  done
  expect_signed "$folder/uninstall.exe"
  [[ $(reg_value "$uninstall_key" DisplayName) == Brisel ]] || fail "the installed apps list has no Brisel"
  [[ $(reg_value "$uninstall_key" DisplayVersion) == "$version" ]] || fail "the entry's version is '$(reg_value "$uninstall_key" DisplayVersion)'"
  [[ $(reg_value "$uninstall_key" InstallLocation) == "$folder_win" ]] || fail "the entry's folder is '$(reg_value "$uninstall_key" InstallLocation)'"
  [[ $(reg_value "$uninstall_key" UninstallString) == "\"$folder_win\\uninstall.exe\"" ]] ||
    fail "the entry's uninstaller is '$(reg_value "$uninstall_key" UninstallString)'"
  local entries
  entries=$(user_path | tr ';' '\n' | grep -cixF "$folder_win\\bin" || true)
  [[ $entries == 1 ]] || fail "$folder_win\\bin is $entries times on the user's PATH '$(user_path)'"
}

# The list of installed apps runs the uninstaller without waiting: it copies itself to the
# temporary folder and removes the installation from there. Done is when the folder and the
# copy are gone; a generous bound only catches a hang.
uninstall_as_the_apps_list_does() {
  local folder_win=$1 folder
  folder=$("$wine" winepath -u "$folder_win" 2>/dev/null)
  run uninstall "$folder/uninstall.exe" /S || fail "uninstall.exe /S failed: $(cat "$work/uninstall.err")"
  local temp
  temp=$("$wine" winepath -u "$("$wine" cmd.exe /d /c echo %TEMP% 2>/dev/null | tr -d '\r')" 2>/dev/null)
  for ((i = 0; i < 600; ++i)); do
    [[ ! -e $folder ]] && ! compgen -G "$temp/~nsu*.tmp" >/dev/null && return 0
    sleep 0.2
  done
  fail "the uninstaller left $(ls -d "$folder" "$temp"/~nsu*.tmp 2>/dev/null | tr '\n' ' ')"
}

expect_nothing_left() {
  snapshot "$work/after"
  diff "$work/before.files" "$work/after.files" >"$work/files.diff" || fail "files left behind: $(cat "$work/files.diff")"
  local hive
  for hive in hkcu hklm; do
    if iconv -f UTF-16LE -t UTF-8 "$work/after.$hive" | grep -i brisel >"$work/$hive.left"; then
      fail "registry entries left behind in $hive: $(cat "$work/$hive.left")"
    fi
  done
  [[ $(user_path) == "$path_before" ]] || fail "the user's PATH is '$(user_path)', not '$path_before' as before"
}

default_win=$("$wine" cmd.exe /d /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')\\Programs\\Brisel
path_before=$(user_path)

# 1. Installed for the user, where per-user programs go.
run install "$setup" /S || fail "the installer failed ($?)"
check_installed "$default_win"
installed=$("$wine" winepath -u "$default_win" 2>/dev/null)

# 2. The installed stand-in, then brisel.exe by its name from a new command interpreter whose
#    working folder is elsewhere: found through the user's PATH.
"$wine_run" "$installed/bin/analyser-sim.exe" --open "$default_win\\samples\\i2c-sensor-bus.capture.json" \
  >"$work/sim.out" 2>&1 </dev/null &
sim_pid=$!
for ((i = 0; i < 600; ++i)); do
  grep -q "analyser-sim ready" "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || fail "the stand-in ended: $(cat "$work/sim.out")"
  sleep 0.2
done
grep -q "analyser-sim ready" "$work/sim.out" || fail "the stand-in did not get ready: $(cat "$work/sim.out")"
run idn cmd.exe /d /c 'cd /d C:\ && brisel.exe idn' || fail "brisel.exe idn through PATH failed: $(cat "$work/idn.out" "$work/idn.err")"
identity="Corva,KR40 Protocol Analyzer (analyser-sim),SIM-000001,$version"
grep -qxF "$identity" <(tr -d '\r' <"$work/idn.out") || fail "brisel.exe idn printed '$(cat "$work/idn.out")'"

# 3. While the stand-in runs, neither the uninstaller (run where it lies, so that its own exit
#    status tells) nor the installer touches anything, and both say so.
status=0
run uninstall_busy "$installed/uninstall.exe" /S "_?=$default_win" || status=$?
[[ $status == 3 ]] || fail "the uninstaller, with the stand-in running, ended with $status, not 3 (in use)"
status=0
run install_busy "$setup" /S || status=$?
[[ $status == 3 ]] || fail "the installer, with the stand-in running, ended with $status, not 3 (in use)"
check_installed "$default_win"
stop_stand_in

# 4. Uninstalled: nothing left.
uninstall_as_the_apps_list_does "$default_win"
expect_nothing_left

# 5. Into a folder of the user's choice, with a space and a letter outside ASCII; a second run
#    finds it there and installs over it. The user has a PATH of their own, of the plain
#    string type: it keeps its entries, in their order, and its type.
own_path='C:\Tools;C:\Tools\Bin'
set_user_path REG_SZ "$own_path"
path_before=$own_path
#    NSIS takes /D= last and unquoted, so a command interpreter passes it on as it is, and the
#    installer's own path must be free of spaces.
chosen_win='C:\Brisel Werkzeuge é'
mkdir "$WINEPREFIX/drive_c/brisel-test"
cp "$setup" "$WINEPREFIX/drive_c/brisel-test/setup.exe"
run install_chosen cmd.exe /d /c "C:\brisel-test\setup.exe /S /D=$chosen_win" ||
  fail "the installer into $chosen_win failed ($?)"
rm -r "$WINEPREFIX/drive_c/brisel-test"
check_installed "$chosen_win"
run install_again "$setup" /S || fail "the second installer failed ($?)"
check_installed "$chosen_win"
[[ ! -e $installed ]] || fail "the second run installed into $default_win too"
[[ $(user_path) == "$own_path;$chosen_win\bin" && $(user_path_type) == REG_SZ ]] ||
  fail "the user's PATH became $(user_path_type) '$(user_path)'"
uninstall_as_the_apps_list_does "$chosen_win"
expect_nothing_left
[[ $(user_path_type) == REG_SZ ]] || fail "the user's PATH became $(user_path_type)"

# 6. A PATH that NSIS could not read whole (over 1024 characters), or not write whole with the
#    entry added, is left as it is, not cut short or emptied, by the installer and the
#    uninstaller; the rest installs as before.
for length in 1100 1000; do
  long_path=C:\\Tools
  while ((${#long_path} < length - 20)); do long_path+=";C:\\Tools\\Folder${#long_path}"; done
  set_user_path REG_EXPAND_SZ "$long_path"
  path_before=$long_path
  run install_long "$setup" /S || fail "the installer, with a PATH of ${#long_path} characters, failed ($?)"
  [[ $(user_path) == "$long_path" ]] || fail "the installer changed a PATH of ${#long_path} characters: '$(user_path)'"
  [[ $(reg_value "$uninstall_key" DisplayVersion) == "$version" ]] ||
    fail "the installer, with a PATH of ${#long_path} characters, made no entry"
  uninstall_as_the_apps_list_does "$default_win"
  expect_nothing_left
done

echo "installer $(basename "$setup"): $(stat -c %s "$setup") bytes, installed, used, refused while in use, upgraded in place and uninstalled"
