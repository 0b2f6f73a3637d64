#!/usr/bin/env bash
# End-to-end test through the real Linux HID stack: boots a stock Debian kernel under qemu
# (software emulation) with an initramfs holding the command-line tool, the virtual device
# (through uhid, and as a USB gadget on dummy_hcd) and their libraries, and runs the scenarios
# of guest_init.sh inside it.
#
# Usage: run.sh --cli FILE --device FILE --loop FILE --timer FILE [--samples DIR]
# Exit: 0 passed, 1 failed, 77 skipped (a prerequisite is missing, or the tool's
# scenarios could not run).
#
# Environment:
#   BRINDLEIAP_E2E_CACHE   work and cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/brindleiap-e2e);
#                          timing.log there collects each run's figures
#   BRINDLEIAP_E2E_KERNEL  kernel package (default: the one linux-image-amd64 depends on)
#   BRINDLEIAP_E2E_QEMU_TIMEOUT  seconds before qemu is stopped (default 600)
#   BRINDLEIAP_E2E_SMP     guest CPUs (default 1: under emulation a second CPU makes every
#                          hand-over between the tool and the device about 10 times slower)
#   BRINDLEIAP_E2E_LINE_SMP  CPUs of the second guest, which times the production line
#                          (default 2: four devices' work does not fit on one beside their waits)
set -euo pipefail

SKIP=77
here=$(cd "$(dirname "$0")" && pwd)
cli='' device='' loop='' timer=''
samples="$here/../../samples"
while [ $# -gt 0 ]; do
  case $1 in
    --cli) cli=$2 ;;
    --device) device=$2 ;;
    --loop) loop=$2 ;;
    --timer) timer=$2 ;;
    --samples) samples=$2 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for f in "$cli" "$device" "$loop" "$timer"; do
  [ -x "$f" ] || { echo "run.sh: missing executable '$f'" >&2; exit 2; }
done

say() { echo "run.sh: $*"; }
skip() { say "SKIPPED: $*"; exit "$SKIP"; }

for tool in qemu-system-x86_64 cpio apt-get dpkg-deb ldd; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done

cache=${BRINDLEIAP_E2E_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/brindleiap-e2e}
mkdir -p "$cache/debs" "$cache/kernel"
started=$(date +%s.%N)

# --- Packages from the archive, cached -----------------------------------------------------
fetch_deb() {  # PACKAGE: path of its .deb in the cache, downloaded when missing
  local deb
  deb=$(ls "$cache/debs/$1"_*.deb 2>/dev/null | tail -n 1 || true)
  if [ -z "$deb" ]; then
    say "downloading $1" >&2
    # As root, apt's download user cannot write into our cache; download as root then.
    local sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    (cd "$cache/debs" && apt-get download -q "${sandbox[@]}" "$1" >&2) || return 1
    deb=$(ls "$cache/debs/$1"_*.deb | tail -n 1)
  fi
  echo "$deb"
}

kernel_pkg=${BRINDLEIAP_E2E_KERNEL:-$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n 1)}
if [ -z "$kernel_pkg" ]; then
  # No package lists (apt-get update never ran): fall back on a kernel cached earlier.
  kernel_pkg=$(find "$cache/kernel" -mindepth 2 -maxdepth 2 -name .complete -printf '%h\n' |
    head -n 1 | xargs -r basename)
  [ -n "$kernel_pkg" ] || skip "no kernel package known: run apt-get update"
  say "apt knows no linux-image-amd64; using cached $kernel_pkg"
fi
kdir="$cache/kernel/$kernel_pkg"

# USB HID modules, then the gadget side (dummy_hcd, configfs, FunctionFS), came later: a kernel
# cached without them is unpacked again.
if [ ! -e "$kdir/.complete" ] || [ ! -e "$kdir/modules/usb_f_fs.ko" ]; then
  deb=$(fetch_deb "$kernel_pkg") || skip "cannot download $kernel_pkg"
  say "unpacking $(basename "$deb")"
  # Unpacked aside and moved in whole, so that a run beside this one never sees half a kernel.
  unpacked=$(mktemp -d "$kdir.XXXXXX")
  mkdir -p "$unpacked/root" "$unpacked/modules"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpacked/root" --wildcards \
    './boot/vmlinuz-*' '*/drivers/hid/hid.ko*' '*/drivers/hid/hid-generic.ko*' \
    '*/drivers/hid/uhid.ko*' '*/drivers/hid/usbhid/usbhid.ko*' '*/drivers/usb/core/usbcore.ko*' \
    '*/drivers/usb/common/usb-common.ko*' '*/drivers/usb/gadget/udc/udc-core.ko*' \
    '*/drivers/usb/gadget/udc/dummy_hcd.ko*' '*/fs/configfs/configfs.ko*' \
    '*/drivers/usb/gadget/libcomposite.ko*' '*/drivers/usb/gadget/function/usb_f_fs.ko*'
  cp "$unpacked/root"/boot/vmlinuz-* "$unpacked/vmlinuz"
  for m in hid hid-generic uhid usb-common usbcore usbhid udc-core dummy_hcd configfs \
    libcomposite usb_f_fs; do
    src=$(find "$unpacked/root" -name "$m.ko*" | head -n 1)
    [ -n "$src" ] || { say "module $m missing from $kernel_pkg"; exit 1; }
    case $src in
      *.ko) cp "$src" "$unpacked/modules/$m.ko" ;;
      *.ko.xz) xz -dc "$src" >"$unpacked/modules/$m.ko" ;;
      *.ko.zst) zstd -qdc "$src" >"$unpacked/modules/$m.ko" ;;
      *.ko.gz) gzip -dc "$src" >"$unpacked/modules/$m.ko" ;;
      *) say "unknown module format $src"; exit 1 ;;
    esac
  done
  # The bzImage's payload as an ELF vmlinux boots through its PVH entry in about half the
  # time: no decompression under emulation. Find the payload by its compressor's magic.
  for magic in '\xfd\x37\x7a\x58\x5a\x00:xz -dc' '\x1f\x8b\x08:gzip -dc' \
    '\x28\xb5\x2f\xfd:zstd -qdc'; do
    offset=$(LC_ALL=C grep -obUaP "${magic%%:*}" "$unpacked/vmlinuz" | head -n 1 | cut -d: -f1)
    [ -n "$offset" ] || continue
    tail -c +$((offset + 1)) "$unpacked/vmlinuz" | ${magic#*:} >"$unpacked/vmlinux" 2>/dev/null || true
    if [ "$(head -c 4 "$unpacked/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] &&
      readelf -n "$unpacked/vmlinux" 2>/dev/null | grep -q 'Xen.*0x00000012'; then
      break
    fi
    rm -f "$unpacked/vmlinux"
  done
  rm -rf "$unpacked/root"
  touch "$unpacked/.complete"
  rm -rf "$kdir"
  mv "$unpacked" "$kdir"
  # Kernels of earlier runs are of no more use.
  for old in "$cache/kernel"/*; do
    [ "$old" = "$kdir" ] || rm -rf "$old"
  done
  for old in "$cache/debs"/linux-image-*.deb; do
    case $old in */"${kernel_pkg}"_*) ;; *) rm -f "$old" ;; esac
  done
fi

busybox=$(dpkg -L busybox-static 2>/dev/null | grep '/bin/busybox$' | head -n 1 || true)
if [ -z "$busybox" ]; then
  deb=$(fetch_deb busybox-static) || skip "cannot download busybox-static"
  rm -rf "$cache/busybox" && mkdir -p "$cache/busybox"
  dpkg-deb -x "$deb" "$cache/busybox"
  busybox="$cache/busybox/bin/busybox"
fi

# --- The initramfs ----------------------------------------------------------------------
# Runs killed before their clean-up leave their folders behind.
find "$cache" -maxdepth 1 -name 'run.*' -mmin +120 -exec rm -rf {} +
work=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root"
root="$work/root"
mkdir -p "$root/bin" "$root/usr/bin" "$root/lib/modules/e2e" "$root/data"
cp "$busybox" "$root/bin/busybox"
cp "$here/guest_init.sh" "$root/init"
chmod 755 "$root/init"
cp "$kdir/modules/"*.ko "$root/lib/modules/e2e/"

copy_with_libraries() {  # EXECUTABLE: itself into /usr/bin; its libraries and loader where ldd finds them
  # Debug info only makes the guest's memory image bigger.
  strip --strip-debug -o "$root/usr/bin/$(basename "$1")" "$1" 2>/dev/null || cp "$1" "$root/usr/bin/"
  { ldd "$1" || true; } | grep -o '/[^ ]*' | while read -r lib; do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
for exe in "$cli" "$device" "$loop" "$timer"; do copy_with_libraries "$exe"; done

# A real udevd from Debian's udev package, to apply our rule as a desktop system would. Its
# few shared libraries (libkmod, libacl, libblkid, libcap, libselinux) come from the host;
# without them the guest skips that scenario.
udev_deb=$(fetch_deb udev) || udev_deb=''
if [ -n "$udev_deb" ]; then
  rm -rf "$work/udev" && mkdir -p "$work/udev"
  dpkg-deb -x "$udev_deb" "$work/udev"
  if ldd "$work/udev/bin/udevadm" | grep -q 'not found'; then
    say "udevadm's libraries are missing on this host; no udevd in the guest"
  else
    copy_with_libraries "$work/udev/bin/udevadm"
    mkdir -p "$root/lib/systemd" "$root/etc/udev/rules.d"
    ln -s /usr/bin/udevadm "$root/lib/systemd/systemd-udevd"
    cp "$here/../../res/udev/70-brindleiap.rules" "$root/etc/udev/rules.d/"
  fi
fi

# The usbhid quirk line as the package ships it.
cp "$here/../../res/modprobe/brindleiap-usbhid.conf" "$root/data/"

# A binary image of several blocks and a configuration file of 256 values.
if [ -f "$samples/firmware.bin" ]; then
  cp "$samples/firmware.bin" "$root/data/firmware.bin"
else
  head -c 5000 /dev/urandom >"$root/data/firmware.bin"
fi
if [ -f "$samples/config.txt" ]; then
  cp "$samples/config.txt" "$root/data/config.txt"
else
  { printf '00 00'; od -An -v -tx1 -N 254 /dev/urandom | tr -d '\n' | tr a-f A-F; } |
    tr -s ' ' '\n' | grep . | paste -d ' ' - - - - - - - - - - - - - - - - >"$root/data/config.txt"
fi

# What the device must receive for the configuration: the 256 values with the ones'
# complement checksum of bytes 2..255 in bytes 0 and 1, worked out here independently.
make_config_block() {
  local -a v
  read -r -a v <<<"$(tr -s ' \r\n\t' '    ' <"$1")"
  [ "${#v[@]}" -eq 256 ] || { say "$1 holds ${#v[@]} values, not 256"; return 1; }
  local sum=0 i s escaped=
  for ((i = 2; i < 256; i += 2)); do sum=$((sum + (16#${v[i]} | 16#${v[i + 1]} << 8))); done
  s=$(((sum & 0xFFFF) + (sum >> 16)))
  s=$((~(s + (s >> 16)) & 0xFFFF))
  v[0]=$(printf %02X $((s & 0xFF)))
  v[1]=$(printf %02X $((s >> 8)))
  for ((i = 0; i < 256; i++)); do escaped+="\\x${v[i]}"; done
  printf "%b" "$escaped" >"$2"
}
make_config_block "$root/data/config.txt" "$root/data/config.block"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
say "initramfs: $(du -h "$work/initramfs.cpio" | cut -f1), kernel $kernel_pkg"

# --- Boot --------------------------------------------------------------------------------
# boot KERNEL [CPUS [PART]]: runs the guest, its console on our output; answers qemu's exit
# status. PART "line" plays the production line's benchmark only.
boot() {
  local status=0
  timeout -k 10 "${BRINDLEIAP_E2E_QEMU_TIMEOUT:-600}" qemu-system-x86_64 \
    -machine pc,accel=tcg -cpu max -smp "${2:-${BRINDLEIAP_E2E_SMP:-1}}" -m 512 \
    -nodefaults -display none -serial stdio -no-reboot \
    -device isa-debug-exit,iobase=0xf4,iosize=0x01 \
    -kernel "$1" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init${3:+ brindleiap.part=$3}" </dev/null |
    tee "$work/guest.log" || status=${PIPESTATUS[0]}
  return "$status"
}

status=0
kernel=$kdir/vmlinuz
if [ -f "$kdir/vmlinux" ]; then
  kernel=$kdir/vmlinux
  boot "$kernel" || status=$?
  if ! grep -q "brindleiap-e2e: guest up" "$work/guest.log"; then
    say "the uncompressed kernel did not start (qemu status $status); booting the bzImage"
    rm -f "$kdir/vmlinux"
    kernel=$kdir/vmlinuz
    status=0
    boot "$kernel" || status=$?
  fi
else
  boot "$kernel" || status=$?
fi
cp "$work/guest.log" "$work/main.log"

# The production line's benchmark, in a guest with CPUs enough for four devices at once.
if [ "$status" = 1 ] || [ "$status" = 3 ]; then
  line_status=0
  boot "$kernel" "${BRINDLEIAP_E2E_LINE_SMP:-2}" line || line_status=$?
  cat "$work/guest.log" >>"$work/main.log"
  case $line_status in
    1) ;;
    3) status=3 ;;
    *) say "the line's guest ended without a verdict (qemu status $line_status)"; status=$line_status ;;
  esac
fi
mv "$work/main.log" "$work/guest.log"
# The run's figures (benchmarks, never verdicts), kept beside the cache for comparison.
if grep -q "^brindleiap-e2e: timing: " "$work/guest.log"; then
  { date -u "+%F %T UTC"; tr -d '\r' <"$work/guest.log" | sed -n 's/^brindleiap-e2e: timing: /  /p'; } \
    >>"$cache/timing.log"
  say "figures appended to $cache/timing.log"
fi

elapsed=$(echo "$(date +%s.%N) $started" | awk '{ printf "%.1f", $1 - $2 }')
case $status in
  1) say "PASSED in $elapsed s"; exit 0 ;;
  5) skip "the tool's scenarios did not run (see the guest's E2E SKIP line), $elapsed s" ;;
  3) say "FAILED in $elapsed s:"; grep '^E2E FAIL' "$work/guest.log" || true; exit 1 ;;
  124 | 137) say "FAILED: the guest did not finish in time"; exit 1 ;;
  *) say "FAILED: the guest ended without a verdict (qemu status $status)"; exit 1 ;;
esac
