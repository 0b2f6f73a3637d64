#!/bin/bash
# First process of the Wine guest (wine_run.sh), started on the host's root mounted read-only:
# unpacks the Wine prefix into tmpfs, then plays each scenario with uhid virtual devices and
# brindleiap-cli.exe under Wine, and hands the verdict to qemu through the isa-debug-exit port:
# 0 all passed, 1 something failed, 2 Wine could not run. With WINDOW_EXE, brindleiap.exe is
# also driven once on an Xvfb display of the guest's own, and its record looked for in the
# history.
# Usage: wine_guest.sh ENV-FILE (CLI_EXE, DEVICE, FIRMWARE, PREFIX_TAR, GUEST_WINEDEBUG,
#        WINDOW_EXE)
#
# Without udevd, Wine 8's winebus watches /dev with inotify, and on IN_ATTRIB it removes the
# device and adds it again; the add finds the removal still pending, calls the device a
# duplicate, and the device is gone for good. devtmpfs sets each new node's mode right after
# making it (IN_CREATE, then IN_ATTRIB), so hidraw devices on devtmpfs mostly never show up in
# Wine. Here /dev is a tmpfs: the hidraw nodes are made there once, as a udevd would, with
# their final mode; everything else links to the kernel's devtmpfs. Wine runs as root, whoever
# made the prefix, so that the nodes' mode never changes.

export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
# shellcheck source=/dev/null
. "$1"
export HOME=/tmp/home WINEPREFIX=/tmp/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
CLI_TIMEOUT=120
PASSED=0
FAILED=0
ERRORS=
TIMES=

finish() {
  echo "brindleiap-e2e: $PASSED passed, $FAILED failed"
  [ -z "$TIMES" ] || echo "brindleiap-e2e: timing: under Wine in the guest:${TIMES#,}"
  echo "brindleiap-e2e: guest verdict $1"
  # qemu exits with (value << 1) | 1.
  # shellcheck disable=SC2059 # the format is the byte to write
  printf "\\$(printf %03o "$1")" | dd of=/dev/port bs=1 seek=244 count=1 status=none
  echo o >/proc/sysrq-trigger
  sleep 10
}

pass() { PASSED=$((PASSED + 1)); echo "E2E PASS: $1"; }
fail() { FAILED=$((FAILED + 1)); echo "E2E FAIL: $1: $2"; }
expect() {
  local desc=$1
  shift
  "$@" || ERRORS="$ERRORS; $desc"
}
# What Wine's services said meanwhile is shown with a failure.
verdict() {
  if [ -z "$ERRORS" ]; then pass "$1"; else
    fail "$1" "${ERRORS#; }"
    indent wine /tmp/wine.log
  fi
  : >/tmp/wine.log
  ERRORS=
}
indent() { sed "s/^/  $1| /" "$2"; }
has() { grep -q -e "$1" "${2:-/tmp/cli.log}"; }
lacks() { ! has "$@"; }
eq() { [ "$1" = "$2" ]; }

# Seconds since CLOCK_START, to a tenth; `timed LABEL` adds the time since the last mark.
mark() { CLOCK_START=$(date +%s.%N); }
since() { echo "$(date +%s.%N) $CLOCK_START" | awk '{ printf "%.1f", $1 - $2 }'; }
timed() {
  local t
  t=$(since)
  echo "brindleiap-e2e: $1 took $t s"
  TIMES="$TIMES, $1 $t s"
}

# cli ARGS...: the tool under Wine, with a time limit; output in /tmp/cli.log, exit code in
# CLI_RC.
cli() {
  timeout "$CLI_TIMEOUT" wine "$CLI_EXE" "$@" >/tmp/cli.log 2>&1
  CLI_RC=$?
  tr -d '\r' </tmp/cli.log >/tmp/cli.txt && mv /tmp/cli.txt /tmp/cli.log
  indent cli /tmp/cli.log
}

# start_device TAG SERIAL SCENARIO [OPTIONS...]: a uhid device that also sends its status on
# interrupt IN (Wine's status read returns the last such report); waits for its hidraw node.
start_device() {
  local tag=$1 serial=$2 scenario=$3 i=0 d
  shift 3
  rm -f "/tmp/$tag.out"
  "$DEVICE" --serial "$serial" --name "e2e $tag" --scenario "$scenario" --output "/tmp/$tag.out" \
    --status-on-interrupt-in "$@" 2>"/tmp/$tag.dev.log" &
  eval "DEV_PID_$tag=$!"
  until d=$(grep -l "^HID_UNIQ=$serial\$" /sys/class/hidraw/hidraw*/device/uevent 2>/dev/null) &&
    node=/dev/$(basename "$(dirname "$(dirname "$d")")") && [ -c "$node" ]; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then
      ERRORS="$ERRORS; device $tag did not show up"
      return 1
    fi
    sleep 0.1
  done
}

is_running() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_device TAG: SIGTERM unless it has already ended; RC its exit code.
stop_device() {
  local p i=0
  eval "p=\$DEV_PID_$1"
  is_running "$p" && kill -TERM "$p"
  while is_running "$p" && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  is_running "$p" && kill -KILL "$p"
  wait "$p"
  RC=$?
  indent "dev $1" "/tmp/$1.dev.log"
}

# wine_sees PATTERN [absent]: waits until `list` shows (or no longer shows) a line matching
# PATTERN: winebus learns of hidraw nodes by watching /dev, a moment after the kernel.
wine_sees() {
  local until=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$until" ]; do
    timeout "$CLI_TIMEOUT" wine "$CLI_EXE" list >/tmp/seen.log 2>&1
    if [ -z "$2" ]; then has "$1" /tmp/seen.log && return 0; else lacks "$1" /tmp/seen.log && return 0; fi
    sleep 1
  done
  indent seen /tmp/seen.log
  ERRORS="$ERRORS; Wine's list did not $([ -z "$2" ] || echo "cease to ")show $1 within 60 s"
  return 1
}

mkdir -p /run/kdev
mount --move /dev /run/kdev
mount -t tmpfs -o mode=755 tmpfs /dev
for f in /run/kdev/*; do
  case ${f##*/} in hidraw* | shm) ;; *) ln -s "$f" /dev/ ;; esac
done
mkdir /dev/shm
mount -t tmpfs tmpfs /dev/shm
# hidraw nodes in /dev while their devices exist; mknod without -m: no chmod after it.
(
  while :; do
    for s in /sys/class/hidraw/hidraw*; do
      [ ! -e "/dev/${s##*/}" ] && IFS=: read -r major minor <"$s/dev" &&
        mknod "/dev/${s##*/}" c "$major" "$minor"
    done
    for n in /dev/hidraw*; do
      [ -e "$n" ] && [ ! -e "/sys/class/hidraw/${n##*/}" ] && rm -f "$n"
    done
    sleep 0.2
  done
) 2>/dev/null &
echo "brindleiap-e2e: the host's root is mounted, $(cut -d" " -f1 /proc/uptime) s after the start"
mkdir -p "$HOME" "$WINEPREFIX"
mark
tar -C "$WINEPREFIX" --no-same-owner -xf "$PREFIX_TAR"
timed "unpacking the Wine prefix"

# Wine's services (winebus among them) start with the first program and stay up beside a
# persistent server; what they print goes to /tmp/wine.log.
mark
wineserver -p
WINEDEBUG=${GUEST_WINEDEBUG:--all} timeout "$CLI_TIMEOUT" wine wineboot >/tmp/wine.log 2>&1
cli --version
if [ "$CLI_RC" -ne 0 ]; then
  echo "E2E SKIP: brindleiap-cli.exe --version did not run under Wine in the guest (exit $CLI_RC)"
  indent wine /tmp/wine.log
  finish 2
fi
timed "Wine's first start"

echo "brindleiap-e2e: list"
mark
if start_device listed E2E-LIST ok && wine_sees "E2E-LIST"; then
  timed "a new uhid device seen by Wine"
  cli list
  expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
  expect "IDs, serial or control output not listed" has "7A3E:5C21 .* E2E-LIST .* control "
  expect "not a device interface path" has '^\\\\?\\hid#vid_7a3e&pid_5c21'
  stop_device listed
  mark
  wine_sees "E2E-LIST" absent && timed "its removal seen by Wine"
else
  stop_device listed
fi
verdict "list shows the uhid device through Wine's hidraw backend, and no more once removed"

# shellcheck disable=SC2153 # from the environment file
firmware="Z:${FIRMWARE//\//\\}"

echo "brindleiap-e2e: a download that passes"
mark
if start_device good E2E-GOOD ok && wine_sees "E2E-GOOD"; then
  mark
  cli download --serial E2E-GOOD "$firmware"
  timed "a download of $(wc -c <"$FIRMWARE") bytes"
  expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
  expect "no success line" has "^--- Runtime firmware is transmitted successfully ---$"
fi
stop_device good
expect "device exit code $RC" eq "$RC" 0
expect "device did not get the image" cmp /tmp/good.out "$FIRMWARE"
verdict "download through Wine"

echo "brindleiap-e2e: device removed at block 2"
if start_device removed E2E-REMOVED remove-at=2 && wine_sees "E2E-REMOVED"; then
  cli download --serial E2E-REMOVED "$firmware"
  expect "exit code $CLI_RC, expected 1" eq "$CLI_RC" 1
  expect "no failure at block 2" grep -qE "^(Get status fail|DNLOAD FAIL), block number = 2(,|$)" \
    /tmp/cli.log
  expect "success line after a failure" lacks "transmitted successfully"
  head -c 2048 "$FIRMWARE" >/tmp/first-two-blocks
  expect "device did not keep blocks 0 and 1" cmp /tmp/removed.out /tmp/first-two-blocks
fi
stop_device removed
wine_sees "E2E-REMOVED" absent
verdict "removed during the download: failure reported"

echo "brindleiap-e2e: download --all into two devices"
if start_device all1 E2E-ALL-1 ok && start_device all2 E2E-ALL-2 ok &&
  wine_sees "E2E-ALL-1" && wine_sees "E2E-ALL-2"; then
  mark
  cli download --all "$firmware"
  timed "download --all into two devices"
  expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
  for n in 1 2; do
    expect "E2E-ALL-$n has no success line" \
      has "^\[E2E-ALL-$n\] --- Runtime firmware is transmitted successfully ---$"
  done
fi
for n in 1 2; do
  stop_device "all$n"
  expect "device all$n exit code $RC" eq "$RC" 0
  expect "device all$n did not get the image" cmp "/tmp/all$n.out" "$FIRMWARE"
done
verdict "download --all into two devices"

# The window: Connect and Download clicked as an operator would, the controls read back from
# its report (tests/winui/window_driver.sh); the device then unplugged, which reaches the dialog
# as WM_DEVICECHANGE and sets its controls; then the history, as the command line reads it,
# holds its record with the device's serial number and port.
# shellcheck source=tests/winui/window_driver.sh
. "$(dirname "$0")/../winui/window_driver.sh"
window_trouble() { ERRORS="$ERRORS; $*"; }
removal_shown() { report_whole && [ "$(text_of 1038)" = Connect ] && [ "$(state_of 1001)" = disabled ]; }
if [ -n "${WINDOW_EXE:-}" ]; then
  echo "brindleiap-e2e: the window"
  window_began=$(date +%s.%N)
  mkdir -p /tmp/window-setup
  printf '%s\r\n' "$firmware" >/tmp/window-setup/setup.dat
  report=/tmp/window.report
  if ! start_display /tmp; then
    ERRORS="$ERRORS; Xvfb did not start in the guest"
    indent Xvfb /tmp/xvfb.log
  elif start_device window E2E-WINDOW ok && wine_sees "E2E-WINDOW" &&
    { lacks "E2E-ALL-" /tmp/seen.log || wine_sees "E2E-ALL-" absent; }; then
    # The port as the listing gives it ("-": none).
    port=$(awk '/ E2E-WINDOW / { print $5 }' /tmp/seen.log)
    [ "$port" != - ] || port=
    CLICK_WAIT=60 CLOSE_WAIT=60
    mark
    wine "$WINDOW_EXE" "--setup-dir=$(winpath /tmp/window-setup)" "--report=$(winpath "$report")" \
      >/tmp/window.log 2>&1 &
    app=$!
    if wait_for 120 report_whole && wait_for 30 find_window; then
      timed "the window's start"
      mark
      click 1038
      expect "Connect did not find the device: $(text_of 1008)" eq "$(text_of 1038)" Disconnect
      click 1001
      wait_for 120 result_is pass || ERRORS="$ERRORS; no pass result: $(text_of 1008)"
      timed "the window's download"
      mark
      stop_device window
      device_stopped=1
      wait_for 60 removal_shown || ERRORS="$ERRORS; the removal did not reach the window"
      timed "the removal shown by the window"
      echo "brindleiap-e2e: the window saw $(grep '^devicechange ' "$report")"
      expect "no WM_DEVICECHANGE of the removal" grep -q "^devicechange .* removed [1-9]" "$report"
      close_window
    else
      ERRORS="$ERRORS; no window on the guest's display"
      kill "$app" 2>/dev/null
      indent window /tmp/window.log
    fi
    cli history --serial E2E-WINDOW --json
    expect "history exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
    expect "no record of the window's download" \
      has '"front_end":"brindleiap",.*"serial":"E2E-WINDOW","port":"'"$port"'",'
    expect "the window's record is no pass of the image" \
      has '"sha256":"'"$(sha256sum "$FIRMWARE" | cut -d' ' -f1)"'",.*"result":"pass"'
  fi
  [ -n "${device_stopped:-}" ] || stop_device window
  expect "device window exit code $RC" eq "$RC" 0
  expect "device window did not get the image" cmp /tmp/window.out "$FIRMWARE"
  for pid in "${display_pids[@]}"; do kill "$pid" 2>/dev/null; done
  CLOCK_START=$window_began
  timed "the window's part, all told"
  verdict "the window downloads through Wine and its record names the device's serial and port"
fi

wineserver -k
[ "$FAILED" -eq 0 ] && finish 0
finish 1
