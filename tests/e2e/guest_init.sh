#!/bin/busybox sh
# First process of the test guest. Loads the HID modules, plays each scenario with the uhid
# virtual device and the command-line tool, and hands the verdict to qemu through the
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

# start_device TAG VID PID SCENARIO [OPTIONS...]: a device in the background whose hidraw
# node is there on return; its pid in DEV_PID_TAG, its image in /tmp/TAG.out.
start_device() {
  tag=$1 vid=$2 pid=$3 scenario=$4
  shift 4
  rm -f "/tmp/$tag.out"
  brindleiap-virtual-device --vid "$vid" --pid "$pid" --name "e2e $tag" --scenario "$scenario" \
    --output "/tmp/$tag.out" "$@" 2>"/tmp/$tag.dev.log" &
  eval "DEV_PID_$tag=$!"
  i=0
  until node=$(node_of "$vid" "$pid") && [ -c "$node" ]; do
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
  expect "no failed status read of block 2" has "^Get status fail, block number = 2$"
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

[ "$FAILED" -eq 0 ] && finish 0
finish 1
