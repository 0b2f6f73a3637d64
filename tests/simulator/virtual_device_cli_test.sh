#!/usr/bin/env bash
# brindleiap-virtual-device as a command: its version, its exit code for bad arguments, and one
# line with the fix when it cannot reach uhid or, with --usb, configfs. Argument: the program.
set -uo pipefail
program=${1:?usage: virtual_device_cli_test.sh PROGRAM}
version=${2:?usage: virtual_device_cli_test.sh PROGRAM VERSION}
failures=0
check() {  # NAME EXPECTED_CODE ARGS...: runs the program, keeps its output in $out and $err
  local name=$1 expected=$2
  shift 2
  out=$("$program" "$@" 2>/tmp/vd-err.$$)
  local code=$?
  err=$(cat /tmp/vd-err.$$)
  rm -f /tmp/vd-err.$$
  if [[ $code -ne $expected ]]; then
    printf 'FAIL %s: exit code %d, expected %d\n%s\n' "$name" "$code" "$expected" "$err"
    failures=$((failures + 1))
    return 1
  fi
}

check version 0 --version && [[ $out == "brindleiap-virtual-device $version" ]] ||
  { printf 'FAIL version: "%s"\n' "$out"; failures=$((failures + 1)); }
check unknown_option 2 --bogus
check bad_serial 2 --serial "$(printf 'x%.0s' {1..70})"
check bad_scenario 2 --scenario explode
if check no_uhid 1 --uhid /nonexistent/uhid; then
  lines=$(printf '%s\n' "$err" | grep -c .)
  if [[ $lines -ne 1 || $err != *"modprobe uhid"* || $err != *"root"* ]]; then
    printf 'FAIL no_uhid: not one line naming the fix:\n%s\n' "$err"
    failures=$((failures + 1))
  fi
fi

check usb_option_without_usb 2 --out-endpoint
# Only where there is no gadget support: elsewhere, as root, it would make a gadget.
if [[ ! -d /sys/kernel/config/usb_gadget ]] && check no_configfs 1 --usb; then
  lines=$(printf '%s\n' "$err" | grep -c .)
  if [[ $lines -ne 1 || $err != *"modprobe -a configfs libcomposite usb_f_fs"* ]]; then
    printf 'FAIL no_configfs: not one line naming the modules:\n%s\n' "$err"
    failures=$((failures + 1))
  fi
fi

((failures == 0)) && echo "the virtual device's command line answers as it should"
exit $((failures > 0))
