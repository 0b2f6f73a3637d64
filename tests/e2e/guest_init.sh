#!/bin/busybox sh
# First process of the test guest. Loads the HID modules, plays each scenario with the uhid
# virtual device and the command-line tool, then the USB ones with the device as a gadget on
# dummy_hcd, and hands the verdict to qemu through the
# isa-debug-exit port: 0 all passed, 1 something failed, 2 the tool's scenarios were skipped.

/bin/busybox mkdir -p /proc /sys /dev /tmp /sbin /usr/sbin
/bin/busybox --install -s
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
echo "brindleiap-e2e: guest up, kernel $(uname -r), $(cut -d" " -f1 /proc/uptime) s after its start"

PASSED=0
FAILED=0
ERRORS=
CLI_TIMEOUT=240

finish() {
  echo "brindleiap-e2e: $PASSED passed, $FAILED failed"
  echo "brindleiap-e2e: guest verdict $1"
  # qemu exits with (value << 1) | 1.
  # shellcheck disable=SC2059 # the format is the byte to write
  printf "\\$(printf %03o "$1")" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
  poweroff -f
}

pass() { PASSED=$((PASSED + 1)); echo "E2E PASS: $1"; }
fail() { FAILED=$((FAILED + 1)); echo "E2E FAIL: $1: $2"; }

# expect DESCRIPTION COMMAND...: notes DESCRIPTION when the command fails.
expect() {
  desc=$1
  shift
  "$@" || ERRORS="$ERRORS; $desc"
}
verdict() {
  if [ -z "$ERRORS" ]; then pass "$1"; else fail "$1" "${ERRORS#; }"; fi
  ERRORS=
}

indent() { sed "s/^/  $1| /" "$2"; }

for m in hid hid-generic uhid; do
  insmod "/lib/modules/e2e/$m.ko" || { echo "brindleiap-e2e: cannot load $m"; finish 1; }
done

# The hidraw node of the HID device with these IDs (4 upper-case hex digits each).
node_of() {
  for d in /sys/class/hidraw/hidraw*; do
    [ -e "$d/device/uevent" ] || continue
    if grep -q "^HID_ID=0003:0000$1:0000$2\$" "$d/device/uevent"; then
      echo "/dev/${d##*/}"
      return 0
    fi
  done
  return 1
}

no_nodes() { [ -z "$(ls /sys/class/hidraw 2>/dev/null)" ]; }

# The hidraw node of the HID device with this unique ID (serial number).
node_of_serial() {
  for d in /sys/class/hidraw/hidraw*; do
    [ -e "$d/device/uevent" ] || continue
    if grep -q "^HID_UNIQ=$1\$" "$d/device/uevent"; then
      echo "/dev/${d##*/}"
      return 0
    fi
  done
  return 1
}

is_running() {
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# wait_exit PID SECONDS: sets RC to the exit code, or 124 when the process had to be killed.
wait_exit() {
  i=0
  while is_running "$1"; do
    i=$((i + 1))
    if [ "$i" -gt $(($2 * 10)) ]; then
      kill -KILL "$1" 2>/dev/null
      wait "$1" 2>/dev/null
      RC=124
      return
    fi
    sleep 0.1
  done
  wait "$1"
  RC=$?
}

SERIAL=
# start_device TAG VID PID SCENARIO [OPTIONS...]: a device in the background whose hidraw
# node is there on return; its pid in DEV_PID_TAG, its image in /tmp/TAG.out. With SERIAL
# set, the device gets that serial number and is told from identical ones by it.
start_device() {
  tag=$1 vid=$2 pid=$3 scenario=$4
  shift 4
  rm -f "/tmp/$tag.out"
  brindleiap-virtual-device --vid "$vid" --pid "$pid" --name "e2e $tag" --scenario "$scenario" \
    --output "/tmp/$tag.out" ${SERIAL:+--serial "$SERIAL"} "$@" 2>"/tmp/$tag.dev.log" &
  eval "DEV_PID_$tag=$!"
  i=0
  until if [ -n "$SERIAL" ]; then node=$(node_of_serial "$SERIAL"); else
    node=$(node_of "$vid" "$pid"); fi && [ -c "$node" ]; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then
      ERRORS="$ERRORS; device $tag ($vid:$pid) did not show up"
      return 1
    fi
    sleep 0.1
  done
}

# stop_device TAG: SIGTERM unless it has already ended; sets RC to its exit code.
stop_device() {
  p=
  eval "p=\$DEV_PID_$1"
  is_running "$p" && kill -TERM "$p"
  wait_exit "$p" 10
  indent "dev $1" "/tmp/$1.dev.log"
}

# cli ARGS...: runs the tool with a time limit; output in /tmp/cli.log, exit code in CLI_RC.
cli() {
  timeout "$CLI_TIMEOUT" brindleiap-cli "$@" >/tmp/cli.log 2>&1
  CLI_RC=$?
  indent cli /tmp/cli.log
}

lines() { grep -c -x "$1" /tmp/cli.log; }
has() { grep -q -i -e "$1" "${2:-/tmp/cli.log}"; }
lacks() { ! has "$@"; }
eq() { [ "$1" = "$2" ]; }
succeeded() { has "^--- Runtime firmware is transmitted successfully ---$"; }

# cpu_seconds PID: the processor time (user and system) a running process has used so far, in
# the kernel's clock ticks of 1/100 s.
cpu_seconds() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }

# line_download LABEL COUNT: `download --all` into COUNT devices whose status reads take 2 ms,
# as a USB device's do, timed; the seconds in /tmp/LABEL.seconds.
line_download() {
  started=0
  n=1
  while [ "$n" -le "$2" ]; do
    SERIAL=$1-$n
    start_device "$1$n" 7A3E 5C21 read-latency=2 && started=$((started + 1))
    n=$((n + 1))
  done
  SERIAL=
  if [ "$started" -eq "$2" ]; then
    run-timed "$1" timeout "$CLI_TIMEOUT" brindleiap-cli download --all /tmp/line.bin \
      >/tmp/cli.log 2>/tmp/timed.log
    CLI_RC=$?
    expect "$1: exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
    grep "^run-timed: " /tmp/timed.log | sed "s/^/  /"
    sed -n "s/^run-timed: $1 took \([0-9.]*\) s$/\1/p" /tmp/timed.log >"/tmp/$1.seconds"
  fi
  n=1
  while [ "$n" -le "$2" ]; do
    p=
    eval "p=\$DEV_PID_$1$n"
    is_running "$p" && echo "  device $1-$n used $(cpu_seconds "$p") s of processor time"
    stop_device "$1$n" >/dev/null
    expect "device $1$n exit code $RC" eq "$RC" 0
    expect "device $1$n did not get the image" cmp "/tmp/$1$n.out" /tmp/line.bin
    n=$((n + 1))
  done
  expect "hidraw node left behind" no_nodes
}

# The line's benchmark: each device waits on its own, so four at once must take little longer
# than one alone. It runs in a guest of its own with two processors (see run.sh): on one, the
# four devices' work and the tool's do not fit beside the 2 ms waits.
line_benchmark() {
  echo "brindleiap-e2e: download --all into four devices with 2 ms status reads, timed"
  head -c 524288 /dev/urandom >/tmp/line.bin
  line_download solo 1
  line_download four 4
  LINE_ONE=$(cat /tmp/solo.seconds)
  LINE_FOUR=$(cat /tmp/four.seconds)
  if [ -n "$LINE_ONE" ] && [ -n "$LINE_FOUR" ]; then
    LINE_RATIO=$(awk "BEGIN { printf \"%.2f\", $LINE_FOUR / $LINE_ONE }")
    echo "brindleiap-e2e: timing: download --all of 512 KiB (512 blocks, status reads of 2 ms):" \
      "one device $LINE_ONE s, four devices $LINE_FOUR s, ratio $LINE_RATIO"
    # A benchmark figure, reported above; the bound only catches downloads that run one after
    # another (about 4), never a slow or loaded machine (1.67 has been seen).
    expect "four devices took $LINE_RATIO times as long as one: serialized" \
      awk "BEGIN { exit !($LINE_RATIO <= 3) }"
  else
    ERRORS="$ERRORS; no timing"
  fi
  verdict "download --all: four devices at once, not one after another"
}

if grep -qw "brindleiap.part=line" /proc/cmdline; then
  line_benchmark
  [ "$FAILED" -eq 0 ] && finish 0
  finish 1
fi

dmesg -n 4

# --- The bare ioctl loop: the floor under the tool, and proof that the device works -----
echo "brindleiap-e2e: bare ioctl loop"
if start_device bare 7A3E 5C21 ok; then
  bare-ioctl-loop --blocks 1024 >/tmp/bare.log 2>&1
  rc=$?
  expect "loop exit code $rc" eq "$rc" 0
  indent loop /tmp/bare.log
fi
stop_device bare
expect "device exit code $RC" eq "$RC" 0
expect "hidraw node left behind" no_nodes
verdict "bare ioctl loop, 1024 blocks"
BARE_LINE=$(grep "us per block" /tmp/bare.log)

echo "brindleiap-e2e: uhid queue overflow"
# A slow device and 64 output reports with no status read between them: the kernel queues
# 32 events and drops the rest, and the device must say so.
if start_device flood 7A3E F10D latency=20; then
  bare-ioctl-loop --pid F10D --blocks 64 --flood >/tmp/flood.log 2>&1
  rc=$?
  expect "flood exit code $rc" eq "$rc" 0
  indent flood /tmp/flood.log
  sleep 2 # the device works through its queue: 32 reports of 20 ms
fi
stop_device flood
expect "the device did not notice the dropped reports" has "the kernel dropped" /tmp/flood.dev.log
expect "hidraw node left behind" no_nodes
verdict "uhid queue overflow is noticed"

if ! brindleiap-cli --help | grep -q '^ *list '; then
  echo "E2E SKIP: this brindleiap-cli has no real-device path (no 'list' command); its scenarios were not run"
  [ "$FAILED" -eq 0 ] && finish 2
  finish 1
fi

# good_download NAME FILE TYPE EXPECTED SCENARIO REVISIONS [DEVICE OPTIONS...]: the device
# must get exactly EXPECTED, after REVISIONS handshake attempts.
good_download() {
  name=$1 file=$2 type=$3 expected=$4 scenario=$5 revisions=$6
  shift 6
  echo "brindleiap-e2e: $name"
  if start_device good 7A3E 5C21 "$scenario" "$@"; then
    cli download --type "$type" "$file"
    expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
    expect "no success line" succeeded
    expect "$(lines 'Chip Revision : 1') Chip Revision lines, expected $revisions" \
      eq "$(lines 'Chip Revision : 1')" "$revisions"
    expect "no file size line" has "^Runtime file is loaded. File size: $(wc -c <"$file") bytes.$"
  fi
  stop_device good
  expect "device exit code $RC" eq "$RC" 0
  expect "device did not get the image" cmp "/tmp/good.out" "$expected"
  expect "hidraw node left behind" no_nodes
  verdict "$name"
}

good_download "binary image of several blocks" /data/firmware.bin kvm /data/firmware.bin ok 1
good_download "boot loader image" /data/firmware.bin bootloader /data/firmware.bin ok 1
# This device resets (disappears) as soon as the closing block arrives, as real ones may.
good_download "configuration block" /data/config.txt config /data/config.block ok 1 \
  --exit-after-download
good_download "busy for three attempts" /data/firmware.bin kvm /data/firmware.bin busy=3 4

echo "brindleiap-e2e: device that never becomes ready"
if start_device never 7A3E 5C21 never-ready; then
  cli download /data/firmware.bin
  expect "exit code $CLI_RC, expected 1" eq "$CLI_RC" 1
  expect "$(lines 'Chip Revision : 1') Chip Revision lines, expected 11" \
    eq "$(lines 'Chip Revision : 1')" 11
  expect "success line after a failure" lacks "transmitted successfully"
fi
stop_device never
expect "device exit code $RC" eq "$RC" 0
expect "hidraw node left behind" no_nodes
verdict "never ready"

echo "brindleiap-e2e: device removed at block 2"
if start_device removed 7A3E 5C21 remove-at=2; then
  cli download /data/firmware.bin
  expect "exit code $CLI_RC, expected 1" eq "$CLI_RC" 1
  # The device vanishes as block 2 reaches it: the status read after the block fails, or,
  # when the kernel tears the device down while the block is still being written, the write.
  expect "no failure at block 2" grep -qE "^(Get status fail|DNLOAD FAIL), block number = 2(,|$)" \
    /tmp/cli.log
  expect "success line after a failure" lacks "transmitted successfully"
  eval "wait_exit \$DEV_PID_removed 10"
  expect "device did not end by itself (exit code $RC)" eq "$RC" 0
  expect "hidraw node left behind" no_nodes
  head -c 2048 /data/firmware.bin >/tmp/first-two-blocks
  expect "device did not keep blocks 0 and 1" cmp /tmp/removed.out /tmp/first-two-blocks
fi
stop_device removed
verdict "removed during the download"

echo "brindleiap-e2e: list"
if start_device listed 7A3E 5C21 ok; then
  node=$(node_of 7A3E 5C21)
  cli list
  expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
  expect "IDs not listed" has "7A3E.*5C21"
  expect "node $node not listed" has "$node"
fi
stop_device listed
expect "hidraw node left behind" no_nodes
verdict "list shows the device"

echo "brindleiap-e2e: our device among others"
if start_device other_pid 7A3E 0001 ok && start_device other_vid 1234 5C21 ok &&
  start_device ours 7A3E 5C21 ok; then
  cli download /data/firmware.bin
  expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
  expect "no success line" succeeded
  cli list
  expect "our device not listed" has "7A3E.*5C21"
fi
for tag in other_pid other_vid ours; do
  stop_device "$tag"
  expect "device $tag exit code $RC" eq "$RC" 0
done
expect "our device did not get the image" cmp /tmp/ours.out /data/firmware.bin
expect "another device got data" eq "$(cat /tmp/other_pid.out /tmp/other_vid.out | wc -c)" 0
expect "hidraw node left behind" no_nodes
verdict "download finds ours among other devices"

echo "brindleiap-e2e: two identical devices told apart by serial number"
SERIAL=BR-0001
if start_device sn1 7A3E 5C21 ok && SERIAL=BR-0002 && start_device sn2 7A3E 5C21 ok; then
  cli list
  expect "serial BR-0001 not listed" has "7A3E:5C21 .* BR-0001 "
  expect "serial BR-0002 not listed" has "7A3E:5C21 .* BR-0002 "
  expect "uhid output path not n/a" eq "$(grep -c '7A3E:5C21 .* BR-000[12] .* n/a ' /tmp/cli.log)" 2
  cli download --serial BR-0003 /data/firmware.bin
  expect "unknown serial: exit code $CLI_RC, expected 3" eq "$CLI_RC" 3
  expect "unknown serial not explained" has "^ERROR: no hidraw interface has serial number BR-0003$"
  cli download --serial BR-0002 /data/firmware.bin
  expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
  expect "no success line" succeeded
fi
SERIAL=
for tag in sn1 sn2; do
  stop_device "$tag"
  expect "device $tag exit code $RC" eq "$RC" 0
done
expect "the second device did not get the image" cmp /tmp/sn2.out /data/firmware.bin
expect "the first device got data" eq "$(wc -c </tmp/sn1.out)" 0
expect "hidraw node left behind" no_nodes
verdict "--serial picks the second of two identical devices"

echo "brindleiap-e2e: --wait woken by the kernel's uevent (no udevd)"
rm -f /tmp/waited.log
timeout "$CLI_TIMEOUT" brindleiap-cli download --wait 60 /data/firmware.bin >/tmp/waited.log 2>&1 &
cli_pid=$!
sleep 1
if start_device waited 7A3E 5C21 ok; then
  wait_exit "$cli_pid" 120
  expect "exit code $RC, expected 0" eq "$RC" 0
  expect "not waiting on kernel events" has "waiting up to 60 s for the device (kernel events)" \
    /tmp/waited.log
  expect "no success line" has "transmitted successfully" /tmp/waited.log
fi
indent cli /tmp/waited.log
stop_device waited
expect "device did not get the image" cmp /tmp/waited.out /data/firmware.bin
expect "hidraw node left behind" no_nodes
verdict "--wait finds a device that appears while it waits"

# usbhid's quirks apply to every HID device on the USB bus, uhid devices that claim USB
# included, from the moment they are bound: usbhid goes in before the device is made.
# usbhid_path QUIRKS NAME EVENTS SET_REPORTS: a download with usbhid loaded with QUIRKS; the
# device must count its output reports as EVENTS output events and SET_REPORTS Set_Reports.
usbhid_path() {
  echo "brindleiap-e2e: $2"
  if insmod /lib/modules/e2e/usbhid.ko ${1:+quirks=$1}; then
    expect "usbhid's quirks parameter lacks '$1'" grep -q "${1:-(null)}" \
      /sys/module/usbhid/parameters/quirks
    if start_device path 7A3E 5C21 ok; then
      cli download /data/firmware.bin
      expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
      expect "no success line" succeeded
    fi
    stop_device path
    expect "output reports not counted as $3 output events and $4 Set_Reports" \
      has "output reports taken: $3 as output events, $4 as Set_Report" /tmp/path.dev.log
    expect "device did not get the image" cmp /tmp/path.out /data/firmware.bin
    rmmod usbhid || ERRORS="$ERRORS; usbhid did not unload"
  else
    ERRORS="$ERRORS; usbhid did not load"
  fi
  expect "hidraw node left behind" no_nodes
  verdict "$2"
}
if insmod /lib/modules/e2e/usb-common.ko && insmod /lib/modules/e2e/usbcore.ko; then
  # The handshake, 5 blocks of the 5000-byte image and the closing block: 7 output reports.
  usbhid_path 0x7a3e:0x5c21:0x40000 "usbhid with the quirk: every output report as Set_Report" 0 7
  usbhid_path "" "usbhid without the quirk: output reports as output events" 7 0
else
  fail "usbhid" "usbcore did not load"
fi

echo "brindleiap-e2e: the udev rule under a real udevd"
if [ -x /lib/systemd/systemd-udevd ]; then
  mkdir -p /run /etc
  mount -t tmpfs tmpfs /run
  printf 'root:x:0:0:root:/root:/bin/sh\n' >/etc/passwd
  printf 'root:x:0:\nplugdev:x:46:\n' >/etc/group
  # Names resolved (the default): a daemon run with --resolve-names=never drops GROUP.
  /lib/systemd/systemd-udevd --daemon 2>/tmp/udevd.log
  i=0
  until [ -S /run/udev/control ] || [ "$i" -gt 100 ]; do i=$((i + 1)); sleep 0.1; done
  expect "udevd did not start" test -S /run/udev/control
  if start_device ruled 7A3E 5C21 ok; then
    node=$(node_of 7A3E 5C21)
    udevadm settle --timeout=30
    ls -l "$node" >/tmp/node.log
    udevadm info "$node" >/tmp/udevinfo.log
    indent ls /tmp/node.log
    indent udevadm /tmp/udevinfo.log
    expect "$node is not crw-rw---- root plugdev" grep -q "^crw-rw---- .* root  *plugdev " \
      /tmp/node.log
    expect "$node has no uaccess tag" grep -q "uaccess" /tmp/udevinfo.log
  fi
  stop_device ruled
  # Now --wait listens to udevd's events, which come once the rule is applied.
  timeout "$CLI_TIMEOUT" brindleiap-cli download --wait 60 /data/firmware.bin \
    >/tmp/waited.log 2>&1 &
  cli_pid=$!
  sleep 1
  if start_device waited 7A3E 5C21 ok; then
    wait_exit "$cli_pid" 120
    expect "--wait exit code $RC, expected 0" eq "$RC" 0
    expect "not waiting on udev events" has "waiting up to 60 s for the device (udev events)" \
      /tmp/waited.log
  fi
  indent cli /tmp/waited.log
  stop_device waited
  expect "device did not get the image" cmp /tmp/waited.out /data/firmware.bin
  udevadm control --exit
  indent udevd /tmp/udevd.log
  expect "hidraw node left behind" no_nodes
  verdict "udev rule: group plugdev, mode 0660, uaccess tag"
else
  echo "brindleiap-e2e: no udevd in this guest; the rule is not checked"
fi

# timed_download LABEL FILE: a good download timed from the tool's start to its end.
timed_download() {
  if start_device timed 7A3E 5C21 ok; then
    run-timed "$1" timeout "$CLI_TIMEOUT" brindleiap-cli download "$2" >/tmp/cli.log \
      2>/tmp/timed.log
    CLI_RC=$?
    expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
    expect "no success line" succeeded
    indent cli /tmp/timed.log
  fi
  stop_device timed
  expect "device did not get the image" cmp /tmp/timed.out "$2"
  expect "hidraw node left behind" no_nodes
  sed -n "s/^run-timed: $1 took \([0-9.]*\) s$/\1/p" /tmp/timed.log >"/tmp/$1.seconds"
}

echo "brindleiap-e2e: download --all into four devices told apart by serial number"
started=
for n in 1 2 3 4; do
  SERIAL=LINE-000$n
  start_device "all$n" 7A3E 5C21 latency=1 && started="$started $n"
done
SERIAL=
if [ "$started" = " 1 2 3 4" ]; then
  rm -f /tmp/all-trace.log
  cli download --all --log /tmp/all-trace.log /data/firmware.bin
  expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
  for n in 1 2 3 4; do
    expect "LINE-000$n has no success line" \
      has "^\[LINE-000$n\] --- Runtime firmware is transmitted successfully ---$"
  done
  expect "the log does not hold four passed records" \
    eq "$(grep -c '"result":"pass"' /tmp/all-trace.log)" 4
fi
for n in 1 2 3 4; do
  stop_device "all$n"
  expect "device all$n exit code $RC" eq "$RC" 0
  expect "device all$n did not get the image" cmp "/tmp/all$n.out" /data/firmware.bin
done
expect "hidraw node left behind" no_nodes
verdict "download --all flashes every device at once"

echo "brindleiap-e2e: station --count 3 with devices plugged in one after another"
timeout "$CLI_TIMEOUT" brindleiap-cli station --count 3 --json /data/firmware.bin \
  >/tmp/station.json 2>/tmp/station.log &
station_pid=$!
sleep 1
for n in 1 2 3; do
  SERIAL=STATION-$n
  start_device "station$n" 7A3E 5C21 ok
  sleep 0.5
done
SERIAL=
wait_exit "$station_pid" 120
expect "station exit code $RC, expected 0" eq "$RC" 0
expect "station did not end with three passed" has '^{"event":"summary","passed":3,"failed":0,"stopped":0,"records_lost":0}$' \
  /tmp/station.json
expect "a device was flashed twice" eq "$(grep -c '"event":"result"' /tmp/station.json)" 3
indent station /tmp/station.log
for n in 1 2 3; do
  stop_device "station$n"
  expect "device station$n did not get the image" cmp "/tmp/station$n.out" /data/firmware.bin
done
expect "hidraw node left behind" no_nodes
verdict "station flashes each device once as it appears"

echo "brindleiap-e2e: 1 MiB image, timed"
head -c 1048576 /dev/urandom >/tmp/big.bin
timed_download cli-5-blocks /data/firmware.bin
timed_download cli-1024-blocks /tmp/big.bin
verdict "1 MiB image"
SMALL_SECONDS=$(cat /tmp/cli-5-blocks.seconds)
CLI_SECONDS=$(cat /tmp/cli-1024-blocks.seconds)

if dmesg | grep "Output queue is full" | grep -qv ":F10D\." ||
  grep -l "the kernel dropped" /tmp/*.dev.log | grep -qv flood; then
  fail "uhid queue" "the kernel dropped output reports (Output queue is full)"
fi

echo "brindleiap-e2e: timing: $BARE_LINE"
if [ -n "$CLI_SECONDS" ] && [ -n "$SMALL_SECONDS" ]; then
  # The difference to a 5-block download leaves out start-up, search and handshake.
  echo "brindleiap-e2e: timing: brindleiap-cli download of 1 MiB (1024 blocks) in $CLI_SECONDS s:" \
    "$(awk "BEGIN { printf \"%.1f\", $CLI_SECONDS * 1e6 / 1024 }") us per block overall," \
    "$(awk "BEGIN { printf \"%.1f\", ($CLI_SECONDS - $SMALL_SECONDS) * 1e6 / 1019 }") us per" \
    "further block (5 blocks took $SMALL_SECONDS s)"
fi

# --- Over USB: the virtual device as a gadget on dummy_hcd; the host's own usbcore, usbhid ---
M=/lib/modules/e2e

# gone: the hidraw nodes leave with the USB device, which the hub's worker removes a moment
# after the unbinding.
gone() {
  i=0
  until no_nodes || [ "$i" -gt 100 ]; do i=$((i + 1)); sleep 0.1; done
  no_nodes
}
no_gadgets() { [ -z "$(ls /sys/kernel/config/usb_gadget 2>/dev/null)" ]; }
# taken TAG SET_REPORTS INTERRUPT_OUTS: the device's own count of how its reports came.
taken() {
  has "output reports taken: $2 by SET_REPORT, $3 by interrupt OUT" "/tmp/$1.dev.log"
}
# The USB port (e.g. 1-1) of the hidraw node of the device with this serial number.
port_of_serial() {
  node=$(node_of_serial "$1") || return 1
  d=$(readlink -f "/sys/class/hidraw/${node#/dev/}/device")
  basename "$(dirname "$(dirname "$d")")"
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2];
  else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "brindleiap-e2e: USB gadget without configfs"
brindleiap-virtual-device --usb >/tmp/nocfg.out 2>/tmp/nocfg.log
rc=$?
indent dev /tmp/nocfg.log
expect "exit code $rc, expected 1" eq "$rc" 1
expect "not one line" eq "$(grep -c . /tmp/nocfg.log)" 1
expect "the modules to load are not named" has "modprobe -a configfs libcomposite usb_f_fs" \
  /tmp/nocfg.log
verdict "USB gadget without configfs names the modules to load"

USB_UP=
if insmod $M/udc-core.ko && insmod $M/dummy_hcd.ko num=4 && insmod $M/configfs.ko &&
  insmod $M/libcomposite.ko && insmod $M/usb_f_fs.ko &&
  mount -t configfs none /sys/kernel/config && insmod $M/usbhid.ko; then
  USB_UP=1
  echo "brindleiap-e2e: USB device controllers: $(ls /sys/class/udc | tr '\n' ' ')"
else
  fail "USB stack" "the gadget modules did not load"
fi

# usb_download NAME SCENARIO EXIT REVISIONS [DEVICE OPTIONS...]: a download of firmware.bin
# into a gadget; the tool's exit code must be EXIT, after REVISIONS handshake attempts. The
# tool's output stays in /tmp/cli.log, its trace in /tmp/trace.log, the device's in
# /tmp/usb.dev.log.
usb_download() {
  name=$1 scenario=$2 code=$3 revisions=$4
  shift 4
  echo "brindleiap-e2e: USB: $name"
  if start_device usb 7A3E 5C21 "$scenario" --usb "$@"; then
    rm -f /tmp/trace.log
    cli download --log /tmp/trace.log /data/firmware.bin
    expect "exit code $CLI_RC, expected $code" eq "$CLI_RC" "$code"
    expect "$(lines 'Chip Revision : 1') Chip Revision lines, expected $revisions" \
      eq "$(lines 'Chip Revision : 1')" "$revisions"
    if [ "$code" = 0 ]; then expect "no success line" succeeded; fi
  fi
  stop_device usb
  expect "device exit code $RC" eq "$RC" 0
  expect "gadget left behind" no_gadgets
  expect "hidraw node left behind" gone
}

if [ -n "$USB_UP" ]; then
  # The handshake, 5 blocks of the 5000-byte image and the closing block: 7 output reports.
  # Logged event by event: what the kernel asks at bind, before any program, shows here.
  usb_download "binary image by SET_REPORT" ok 0 1 --verbose
  expect "device did not get the image" cmp /tmp/usb.out /data/firmware.bin
  expect "reports not all by SET_REPORT" taken usb 7 0
  verdict "USB: binary image, every output report as SET_REPORT"

  echo "brindleiap-e2e: USB: a gadget left by a killed run"
  if start_device killed 7A3E 5C21 ok --usb; then
    eval "kill -KILL \$DEV_PID_killed"
    eval "wait_exit \$DEV_PID_killed 10"
    expect "no gadget left behind to clean up" test -n "$(ls /sys/kernel/config/usb_gadget)"
    gone
    usb_download "after a killed run" ok 0 1
    expect "the killed run's gadget was not removed" has "removed the gadget .* of a killed run" \
      /tmp/usb.dev.log
    expect "device did not get the image" cmp /tmp/usb.out /data/firmware.bin
  fi
  verdict "USB: a gadget left by a killed run is removed"

  echo "brindleiap-e2e: USB: full speed"
  SERIAL=USB-FS
  if start_device usbfs 7A3E 5C21 ok --usb --full-speed; then
    port=$(port_of_serial USB-FS)
    expect "not at full speed" eq "$(cat "/sys/bus/usb/devices/$port/speed")" 12
    cli download /data/firmware.bin
    expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
    expect "no success line" succeeded
  fi
  SERIAL=
  stop_device usbfs
  expect "device did not get the image" cmp /tmp/usbfs.out /data/firmware.bin
  expect "reports not all by SET_REPORT" taken usbfs 7 0
  expect "hidraw node left behind" gone
  verdict "USB: full speed"

  usb_download "busy for three attempts" busy=3 0 4
  expect "device did not get the image" cmp /tmp/usb.out /data/firmware.bin
  verdict "USB: busy for three attempts"

  # The first status read the tool makes fails, whatever the kernel asked at bind (SET_IDLE, the
  # report descriptor, and on some kernels an input report).
  usb_download "first status read stalled" fail-read=1 0 1
  expect "GETSTATUS FAIL not seen once" eq "$(lines 'GETSTATUS FAIL')" 1
  expect "device did not get the image" cmp /tmp/usb.out /data/firmware.bin
  grep -i "HIDIOC" /tmp/trace.log | head -n 3 | sed 's/^/  errno at a stalled GET_REPORT: /'
  verdict "USB: the tool's first status read stalled, not a request of the kernel's"

  usb_download "status read of block 0 stalled" fail-read=2 0 1
  expect "no failed read at block 0" has "^Get status fail, block number = 0$"
  expect "device did not get the image" cmp /tmp/usb.out /data/firmware.bin
  verdict "USB: a stalled status read during the download"

  usb_download "block 0 stalled" fail-send=2 0 1
  expect "no failed send at block 0" has "^DNLOAD FAIL, block number = 0,"
  expect "device did not get the image" cmp /tmp/usb.out /data/firmware.bin
  grep -i "HIDIOC" /tmp/trace.log | head -n 3 | sed 's/^/  errno at a stalled SET_REPORT: /'
  verdict "USB: a stalled SET_REPORT"

  usb_download "never ready" never-ready 1 11
  expect "success line after a failure" lacks "transmitted successfully"
  verdict "USB: never ready"

  echo "brindleiap-e2e: USB: unplugged (unbound) at block 2"
  if start_device usbrm 7A3E 5C21 remove-at=2 --usb; then
    rm -f /tmp/trace.log
    cli download --log /tmp/trace.log /data/firmware.bin
    expect "exit code $CLI_RC, expected 1" eq "$CLI_RC" 1
    expect "no failure at block 2" grep -qE "^(Get status fail|DNLOAD FAIL), block number = 2(,|$)" \
      /tmp/cli.log
    expect "success line after a failure" lacks "transmitted successfully"
    grep -i "HIDIOC" /tmp/trace.log | head -n 3 | sed 's/^/  errno after the unplug: /'
    eval "wait_exit \$DEV_PID_usbrm 10"
    expect "device did not end by itself (exit code $RC)" eq "$RC" 0
    head -c 2048 /data/firmware.bin >/tmp/first-two-blocks
    expect "device did not keep blocks 0 and 1" cmp /tmp/usbrm.out /tmp/first-two-blocks
  fi
  stop_device usbrm
  expect "gadget left behind" no_gadgets
  expect "hidraw node left behind" gone
  verdict "USB: unplugged during the download"

  # What the tool's ioctls see through usbhid, by the bare loop, which names the errno: a
  # stalled request, and a device unplugged while the host talks to it.
  echo "brindleiap-e2e: USB: errno values through usbhid"
  for probe in "fail-send=1:Broken pipe" "fail-read=1:Broken pipe" \
    "remove-at=1:(No such device|Protocol error)"; do
    if start_device probe 7A3E 5C21 "${probe%%:*}" --usb; then
      bare-ioctl-loop --blocks 4 >/tmp/probe.log 2>&1
      indent "${probe%%:*}" /tmp/probe.log
      expect "${probe%%:*}: not ${probe#*:}" grep -qE "HIDIOC.*: ${probe#*:}$" /tmp/probe.log
    fi
    stop_device probe >/dev/null
    expect "hidraw node left behind" gone
  done
  verdict "USB: a stall is EPIPE, an unplugging ENODEV or EPROTO"

  echo "brindleiap-e2e: USB: list, with and without an interrupt OUT endpoint"
  SERIAL=USB-LIST
  if start_device usblist 7A3E 5C21 ok --usb; then
    port=$(port_of_serial USB-LIST)
    expect "not at high speed" eq "$(cat "/sys/bus/usb/devices/$port/speed")" 480
    cli list
    expect "serial, port $port, interface 0 and control not listed" \
      has "7A3E:5C21 .* USB-LIST  *$port  *0  *control "
    cli list --json
    expect "JSON: serial, port, interface or output wrong" \
      has "\"serial\":\"USB-LIST\",\"port\":\"$port\",\"interface\":0,.*\"output\":\"control\""
  fi
  stop_device usblist
  expect "hidraw node left behind" gone
  if start_device usblist 7A3E 5C21 ok --usb --out-endpoint; then
    cli list
    expect "interrupt OUT not listed" has "7A3E:5C21 .* USB-LIST .* interrupt OUT "
    cli list --json
    expect "JSON: output not interrupt_out" has '"serial":"USB-LIST".*"output":"interrupt_out"'
  fi
  SERIAL=
  stop_device usblist
  expect "hidraw node left behind" gone
  verdict "USB: list shows serial, port, interface and where output reports go"

  usb_download "interrupt OUT endpoint, usbhid without the quirk" ok 0 1 --out-endpoint
  expect "no interrupt OUT notice" has "sends output reports to its interrupt OUT endpoint"
  expect "device did not get the image" cmp /tmp/usb.out /data/firmware.bin
  expect "reports not all by interrupt OUT" taken usb 0 7
  verdict "USB: with an interrupt OUT endpoint the reports go there, and the tool says so"

  quirks=$(sed -n 's/^options usbhid quirks=//p' /data/brindleiap-usbhid.conf)
  echo "brindleiap-e2e: usbhid reloaded with the shipped quirk line: quirks=$quirks"
  if rmmod usbhid && insmod $M/usbhid.ko quirks="$quirks"; then
    usb_download "interrupt OUT endpoint, usbhid with the quirk" ok 0 1 --out-endpoint
    expect "interrupt OUT notice despite the quirk" lacks "interrupt OUT endpoint"
    expect "device did not get the image" cmp /tmp/usb.out /data/firmware.bin
    expect "reports not all by SET_REPORT" taken usb 7 0
    rmmod usbhid && insmod $M/usbhid.ko || ERRORS="$ERRORS; usbhid did not reload"
  else
    ERRORS="$ERRORS; usbhid did not reload with the quirk"
  fi
  verdict "USB: the shipped quirk line sends them as SET_REPORT again"

  echo "brindleiap-e2e: USB: two gadgets with the same IDs"
  brindleiap-virtual-device --usb=dummy_udc.9 2>/tmp/noudc.log
  rc=$?
  indent dev /tmp/noudc.log
  expect "unknown controller: exit code $rc, expected 1" eq "$rc" 1
  expect "unknown controller not named" has "no USB device controller 'dummy_udc.9'" /tmp/noudc.log
  # One on the first free controller, one on the controller named.
  SERIAL=USB-A
  if start_device usba 7A3E 5C21 ok --usb && SERIAL=USB-B &&
    start_device usbb 7A3E 5C21 ok --usb=dummy_udc.3; then
    port_a=$(port_of_serial USB-A)
    port_b=$(port_of_serial USB-B)
    echo "  USB-A on port $port_a, USB-B on port $port_b"
    expect "both on one port" test "$port_a" != "$port_b"
    node=$(node_of_serial USB-B)
    readlink -f "/sys/class/hidraw/${node#/dev/}" >/tmp/usbb.path
    expect "USB-B not on dummy_udc.3" has "/dummy_hcd.3/" /tmp/usbb.path
    cli download --serial USB-B /data/firmware.bin
    expect "--serial: exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
    cli download --port "$port_a" /data/firmware.bin
    expect "--port: exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
  fi
  SERIAL=
  for tag in usba usbb; do
    stop_device "$tag"
    expect "device $tag exit code $RC" eq "$RC" 0
    expect "device $tag did not take exactly one download" \
      eq "$(grep -c 'download complete' "/tmp/$tag.dev.log")" 1
  done
  expect "USB-B did not get the image" cmp /tmp/usbb.out /data/firmware.bin
  expect "USB-A did not get the image" cmp /tmp/usba.out /data/firmware.bin
  expect "hidraw node left behind" gone
  verdict "USB: a named controller; --serial and --port each pick their gadget"

  echo "brindleiap-e2e: USB: download --all into four gadgets"
  started=
  for n in 1 2 3 4; do
    SERIAL=USB-ALL-$n
    start_device "uall$n" 7A3E 5C21 ok --usb && started="$started $n"
  done
  SERIAL=
  if [ "$started" = " 1 2 3 4" ]; then
    cli download --all /data/firmware.bin
    expect "exit code $CLI_RC, expected 0" eq "$CLI_RC" 0
    for n in 1 2 3 4; do
      expect "USB-ALL-$n has no success line" \
        has "^\[USB-ALL-$n\] --- Runtime firmware is transmitted successfully ---$"
    done
  fi
  for n in 1 2 3 4; do
    stop_device "uall$n"
    expect "device uall$n exit code $RC" eq "$RC" 0
    expect "device uall$n did not get the image" cmp "/tmp/uall$n.out" /data/firmware.bin
  done
  expect "gadget left behind" no_gadgets
  expect "hidraw node left behind" gone
  verdict "USB: download --all into four gadgets"

  echo "brindleiap-e2e: USB: station --count 3 with gadgets bound one after another"
  timeout "$CLI_TIMEOUT" brindleiap-cli station --count 3 --json /data/firmware.bin \
    >/tmp/station.json 2>/tmp/station.log &
  station_pid=$!
  sleep 1
  for n in 1 2 3; do
    SERIAL=USB-STATION-$n
    start_device "ustation$n" 7A3E 5C21 ok --usb
    sleep 0.5
  done
  SERIAL=
  wait_exit "$station_pid" 120
  expect "station exit code $RC, expected 0" eq "$RC" 0
  expect "station did not end with three passed" \
    has '^{"event":"summary","passed":3,"failed":0,"stopped":0,"records_lost":0}$' /tmp/station.json
  indent station /tmp/station.log
  for n in 1 2 3; do
    stop_device "ustation$n"
    expect "device ustation$n did not get the image" cmp "/tmp/ustation$n.out" /data/firmware.bin
  done
  expect "hidraw node left behind" gone
  verdict "USB: station flashes each gadget once as it is bound"

  # A search that matches nothing, timed with and without three USB HID gadgets of other IDs:
  # each node a search opens costs usbhid's wait at open. A figure, not a verdict.
  echo "brindleiap-e2e: USB: a search among unrelated gadgets, timed"
  search_times() {  # LABEL: five searches that find nothing; their median in SEARCH_MEDIAN
    : >/tmp/search.times
    for run in 1 2 3 4 5; do
      run-timed "$1" brindleiap-cli download /data/firmware.bin \
        >/tmp/cli.log 2>/tmp/timed.log
      sed -n "s/^run-timed: $1 took \([0-9.]*\) s$/\1/p" /tmp/timed.log >>/tmp/search.times
    done
    SEARCH_MEDIAN=$(median </tmp/search.times)
  }
  search_times alone
  SEARCH_ALONE=$SEARCH_MEDIAN
  # An unrelated uhid device beside them counts how often the searches open its node.
  if start_device un1 1234 0001 ok --usb && start_device un2 1234 0002 ok --usb &&
    start_device un3 1234 0003 ok --usb && start_device un4 1234 0004 ok; then
    search_times among
    SEARCH_AMONG=$SEARCH_MEDIAN
  fi
  stop_device un4 >/dev/null
  expect "a search opened the unrelated uhid device" has "opened by the host 0 time(s)" \
    /tmp/un4.dev.log
  for n in 1 2 3; do
    stop_device "un$n" >/dev/null
    expect "unrelated gadget un$n was written to" taken "un$n" 0 0
  done
  expect "hidraw node left behind" gone
  # The same beside three unrelated uhid devices: what enumerating more interfaces costs here,
  # with no usbhid in the way.
  if start_device uu1 1234 0005 ok && start_device uu2 1234 0006 ok &&
    start_device uu3 1234 0007 ok; then
    search_times among-uhid
    SEARCH_UHID=$SEARCH_MEDIAN
  fi
  for n in 1 2 3; do
    stop_device "uu$n" >/dev/null
    expect "a search opened the unrelated uhid device uu$n" has "opened by the host 0 time(s)" \
      "/tmp/uu$n.dev.log"
  done
  if [ -n "$SEARCH_ALONE" ] && [ -n "$SEARCH_AMONG" ] && [ -n "$SEARCH_UHID" ]; then
    echo "brindleiap-e2e: timing: a search that finds nothing (median of 5): alone $SEARCH_ALONE s," \
      "among three unrelated USB HID gadgets $SEARCH_AMONG s (ratio" \
      "$(awk "BEGIN { printf \"%.2f\", $SEARCH_AMONG / $SEARCH_ALONE }")), among three" \
      "unrelated uhid devices $SEARCH_UHID s (ratio" \
      "$(awk "BEGIN { printf \"%.2f\", $SEARCH_UHID / $SEARCH_ALONE }"))"
  fi
  verdict "USB: unrelated gadgets are left alone by a search"

  # Per 1 KiB block: the bare ioctl loop over USB and over uhid in this guest, and the tool over
  # USB against the loop; medians of five runs of 256 blocks.
  echo "brindleiap-e2e: USB: per-block figures"
  head -c 262144 /dev/urandom >/tmp/quarter.bin
  : >/tmp/bare-usb.times
  : >/tmp/bare-uhid.times
  : >/tmp/cli-usb.times
  : >/tmp/cli-usb-small.times
  for run in 1 2 3 4 5; do
    start_device bu 7A3E 5C21 ok --usb && bare-ioctl-loop --blocks 256 >/tmp/bare.log 2>&1
    expect "USB loop failed" eq "$?" 0
    sed -n 's/.*: \([0-9.]*\) us per block$/\1/p' /tmp/bare.log >>/tmp/bare-usb.times
    stop_device bu >/dev/null
    gone
    start_device bh 7A3E 5C21 ok && bare-ioctl-loop --blocks 256 >/tmp/bare.log 2>&1
    expect "uhid loop failed" eq "$?" 0
    sed -n 's/.*: \([0-9.]*\) us per block$/\1/p' /tmp/bare.log >>/tmp/bare-uhid.times
    stop_device bh >/dev/null
    if start_device cu 7A3E 5C21 ok --usb; then
      run-timed cli-usb brindleiap-cli download /tmp/quarter.bin >/tmp/cli.log 2>/tmp/timed.log
      expect "tool over USB failed" eq "$?" 0
      sed -n "s/^run-timed: cli-usb took \([0-9.]*\) s$/\1/p" /tmp/timed.log >>/tmp/cli-usb.times
    fi
    stop_device cu >/dev/null
    expect "device did not get the image" cmp /tmp/cu.out /tmp/quarter.bin
    gone
    if start_device cs 7A3E 5C21 ok --usb; then
      run-timed cli-usb-small brindleiap-cli download /data/firmware.bin >/tmp/cli.log \
        2>/tmp/timed.log
      expect "tool over USB failed" eq "$?" 0
      sed -n "s/^run-timed: cli-usb-small took \([0-9.]*\) s$/\1/p" /tmp/timed.log \
        >>/tmp/cli-usb-small.times
    fi
    stop_device cs >/dev/null
    gone
  done
  CLI_USB_SMALL=$(median </tmp/cli-usb-small.times)
  BARE_USB=$(median </tmp/bare-usb.times)
  BARE_UHID=$(median </tmp/bare-uhid.times)
  CLI_USB=$(median </tmp/cli-usb.times)
  if [ -n "$BARE_USB" ] && [ -n "$BARE_UHID" ] && [ -n "$CLI_USB" ]; then
    echo "brindleiap-e2e: timing: per 1 KiB block (median of 5 runs of 256 blocks): bare ioctl" \
      "loop over the USB control pipe $BARE_USB us, over uhid $BARE_UHID us; brindleiap-cli" \
      "over USB $(awk "BEGIN { printf \"%.1f\", $CLI_USB * 1e6 / 256 }") us per block overall" \
      "($CLI_USB s for 256 KiB, start-up, search and handshake included)," \
      "$(awk "BEGIN { printf \"%.1f\", ($CLI_USB - $CLI_USB_SMALL) * 1e6 / 251 }") us per further" \
      "block (5 blocks took $CLI_USB_SMALL s)"
  else
    ERRORS="$ERRORS; no per-block figures"
  fi
  verdict "USB: per-block figures"
fi

[ "$FAILED" -eq 0 ] && finish 0
finish 1
