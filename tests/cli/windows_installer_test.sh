#!/usr/bin/env bash
# The installer under Wine, as an administrator runs it silently: the programs land under
# Program Files and run from there, the Start menu and Add/Remove Programs list them, and the
# silent uninstall takes all of it away again.
#   windows_installer_test.sh PREFIXES SETUP.exe VERSION
set -uo pipefail
prefixes=$1 setup=$2 version=$3
# A new prefix each run: whatever is left at the end was left by this uninstall. Wine's menu
# builder stays off, or the Start-menu entries would become the host's menu entries.
export WINEPREFIX="$(realpath -m "$prefixes")/installer" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
failures=0

check() {
  local name=$1
  shift
  if "$@"; then
    echo "ok $name"
  else
    echo "FAIL $name"
    failures=$((failures + 1))
  fi
}

drive_c="$WINEPREFIX/drive_c"
folder="$drive_c/Program Files/BrindleIAP"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/BrindleIAP"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrindleIAP'
cli='C:\Program Files\BrindleIAP\brindleiap-cli.exe'

# Every file and folder of the prefix outside Windows' own and the temporary folders.
files() {
  (cd "$drive_c" && find . -path ./windows -prune -o -print | grep -v '/Temp\(/\|$\)' | sort)
}
registry_mentions() {
  wineserver -w
  grep -ci brindleiap "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | awk -F: '{n += $2} END {print n}'
}
output_has() {
  local pattern=$1
  shift
  local output
  output=$(wine "$@" 2>&1)
  grep -qE -- "$pattern" <<<"$output" || { echo "$output"; return 1; }
}

wine cmd /c exit
wineserver -w
before=$(files)

check silent_install wine "$setup" /S
wineserver -w
check programs test -f "$folder/brindleiap-cli.exe" -a -f "$folder/Uninstall.exe" \
  -a -f "$folder/README.txt" -a -f "$folder/samples/firmware.bin"
check start_menu test -f "$menu/BrindleIAP command prompt.lnk" -a -f "$menu/README.lnk" \
  -a -f "$menu/Uninstall BrindleIAP.lnk"
check add_remove_entry output_has "Uninstall.exe\" /S" reg query "$key" /v QuietUninstallString
check installed_version output_has "^brindleiap-cli ${version//./\\.}" "$cli" --version
check installed_download output_has 'Virtual device received 5000 bytes, identical to the image' \
  "$cli" download --simulate 'C:\Program Files\BrindleIAP\samples\firmware.bin'

# The uninstaller runs from a copy in the temporary folder and returns at once: wait for it.
check silent_uninstall wine "$folder/Uninstall.exe" /S
wineserver -w
check folder_gone test ! -e "$folder"
check start_menu_gone test ! -e "$menu"
check add_remove_entry_gone bash -c "! wine reg query '$key' >/dev/null 2>&1"
check nothing_left_behind diff <(echo "$before") <(files)
check no_registry_mention test "$(registry_mentions)" -eq 0

((failures == 0)) && echo "installed, ran and uninstalled without a trace"
exit $((failures > 0))
