#!/usr/bin/env bash
# brindleiap-cli.exe under Wine, as a script on Windows uses it: every command once, with the
# exit codes and the lines a caller reads.
#   windows_cli_test.sh PREFIXES brindleiap-cli.exe SAMPLES
set -uo pipefail
prefixes=$1 cli=$2
# The host's folders as a Windows program sees them: drive Z: is the root.
samples="Z:$3"
empty=$(mktemp)
# Names beyond ASCII: Latin with umlauts (in Windows' ANSI code page here) and CJK (in none of
# it). Wine hands them on as the locale spells them, so the locale is UTF-8.
export LC_ALL=C.UTF-8
unicode=$(mktemp -d)
latin_image="$unicode/prüfung-ü.bin" cjk_image="$unicode/固件-テスト.bin"
cp "$3/firmware.bin" "$latin_image"
cp "$3/firmware.bin" "$cjk_image"
cp "$3/config.txt" "$unicode/設定.txt"
export WINEPREFIX="$(realpath -m "$prefixes")/cli" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$empty" "$unicode"' EXIT
failures=0

# expect NAME CODE PATTERN -- ARGS...: the exit code is CODE and the output matches PATTERN.
expect() {
  local name=$1 code=$2 pattern=$3
  shift 4
  local output status=0
  output=$(wine "$cli" "$@" 2>&1) || status=$?
  if [[ $status -ne $code ]] || ! grep -qE -- "$pattern" <<<"$output"; then
    echo "FAIL $name: exit $status (want $code), output:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

history='C:\brindleiap-test\history.sqlite3'
wine cmd /c "rmdir /s /q C:\\brindleiap-test" >/dev/null 2>&1
expect version 0 '^brindleiap-cli 1\.0\.0' -- --version
expect download 0 'Virtual device received 5000 bytes, identical to the image' -- \
  download --simulate --history "$history" "$samples/firmware.bin"
expect station 0 'passed 3  failed 0' -- \
  station --simulate=devices=3 --count 3 --history "$history" "$samples/firmware.bin"
expect history 0 'SIM0003 +sim-3 +pass' -- history --history "$history" --serial SIM0003
expect history_json 0 '"serial":"SIM0001"' -- history --history "$history" --json --serial SIM0001
# A path rooted without a drive, on the current one (Z: here): a file, not an option.
expect slash_rooted 0 'identical to the image' -- download --simulate "$3/firmware.bin"
expect config_block 0 '^Checksum: 0x[0-9A-F]{4}' -- config-block "$samples/config.txt"
expect list 0 'VID:PID' -- list
expect server_refused 2 'not available in the Windows build' -- \
  download --simulate --history postgresql://factory/records "$samples/firmware.bin"
expect empty_refused 2 'the image is empty' -- download --simulate "Z:$empty"
expect not_found 3 'no device with VID:PID 7A3E:5C21' -- download "$samples/firmware.bin"

# The image is read and the log written at the names given, not at names the code page made.
for image in "$latin_image" "$cjk_image"; do
  log="$unicode/日志-$(basename "$image" .bin).jsonl"
  expect "unicode_$(basename "$image")" 0 'Virtual device received 5000 bytes, identical to the image' -- \
    download --simulate --log "Z:$log" "Z:$image"
  if ! grep -qF "$(basename "$image")" "$log" 2>/dev/null; then
    echo "FAIL unicode log $log: not written, or without the image's name"
    failures=$((failures + 1))
  fi
done
expect unicode_config_block 0 '^Checksum: 0x[0-9A-F]{4}' -- config-block "Z:$unicode/設定.txt"
# Refusals, the history file and its listing name them as given too.
: >"$unicode/空-テスト.bin"
expect unicode_empty_refused 2 '空-テスト\.bin' -- download --simulate "Z:$unicode/空-テスト.bin"
unicode_history="Z:$unicode/履歴-ü.sqlite3"
expect unicode_history_kept 0 'identical to the image' -- \
  download --simulate --history "$unicode_history" "Z:$cjk_image"
expect unicode_history_listed 0 'pass +passed +固件-テスト\.bin' -- history --history "$unicode_history"

((failures == 0)) && echo "every command answered as expected"
exit $((failures > 0))
