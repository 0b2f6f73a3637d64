#!/usr/bin/env bash
# End-to-end test of the Windows command-line tool through Wine and the real Linux HID stack:
# boots a stock Debian kernel under qemu with this machine's root mounted read-only over 9p,
# and runs wine_guest.sh there: brindleiap-cli.exe under Wine reaches uhid virtual devices
# through Wine's hidraw backend. The Wine prefix is made here once, cached, and unpacked into
# the guest's tmpfs: its first start under emulation would take minutes.
#
# Usage: wine_run.sh --cli-exe FILE --device FILE [--window-exe FILE] [--samples DIR]
# With --window-exe (when the file exists), the guest also drives the window once on a display
# of its own.
# Exit: 0 passed, 1 failed, 77 skipped (a prerequisite is missing).
#
# Environment:
#   BRINDLEIAP_E2E_CACHE   work and cache folder, shared with run.sh
#   BRINDLEIAP_E2E_KERNEL  kernel package (default: the one linux-image-amd64 depends on)
#   BRINDLEIAP_E2E_QEMU_TIMEOUT  seconds before qemu is stopped (default 600)
#   BRINDLEIAP_E2E_WINE_SMP  guest CPUs (default 1)
#   BRINDLEIAP_E2E_WINEDEBUG  WINEDEBUG of Wine's services in the guest (their output is shown
#                          when a scenario fails)
set -euo pipefail

SKIP=77
here=$(cd "$(dirname "$0")" && pwd)
cli_exe='' device='' window_exe=''
samples="$here/../../samples"
while [ $# -gt 0 ]; do
  case $1 in
    --cli-exe) cli_exe=$2 ;;
    --device) device=$2 ;;
    --window-exe) window_exe=$2 ;;
    --samples) samples=$2 ;;
    *) echo "wine_run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

say() { echo "wine_run.sh: $*"; }
skip() { say "SKIPPED: $*"; exit "$SKIP"; }

[ -x "$device" ] || { say "missing executable '$device'"; exit 2; }
if [ -z "$cli_exe" ] || [ ! -f "$cli_exe" ]; then
  skip "no Windows build of brindleiap-cli.exe at '$cli_exe' (scripts/windows.sh builds it, then runs this test)"
fi
for tool in qemu-system-x86_64 cpio apt-get dpkg-deb wine wineboot wineserver; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
cli_exe=$(realpath "$cli_exe")
if [ -n "$window_exe" ] && [ -f "$window_exe" ]; then
  for tool in Xvfb openbox xdotool; do
    command -v "$tool" >/dev/null || { say "no $tool: the window is not driven"; window_exe=''; }
  done
  [ -z "$window_exe" ] || window_exe=$(realpath "$window_exe")
else
  [ -z "$window_exe" ] || say "no window at '$window_exe': it is not driven"
  window_exe=''
fi
device=$(realpath "$device")
samples=$(realpath "$samples")

cache=${BRINDLEIAP_E2E_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/brindleiap-e2e}
mkdir -p "$cache/debs" "$cache/wine/kernel"
started=$(date +%s.%N)
stage_began=$started
# stage NAME: how long the part up to here took.
stage() {
  local now
  now=$(date +%s.%N)
  say "$(echo "$now $stage_began" | awk '{ printf "%.1f", $1 - $2 }') s: $1"
  stage_began=$now
}

fetch_deb() {  # PACKAGE: path of its .deb in the cache, downloaded when missing
  local deb
  deb=$(ls "$cache/debs/$1"_*.deb 2>/dev/null | tail -n 1 || true)
  if [ -z "$deb" ]; then
    say "downloading $1" >&2
    local sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    (cd "$cache/debs" && apt-get download -q "${sandbox[@]}" "$1" >&2) || return 1
    deb=$(ls "$cache/debs/$1"_*.deb | tail -n 1)
  fi
  echo "$deb"
}

# --- The kernel and the modules the guest needs to mount its root over 9p ----------------
kernel_pkg=${BRINDLEIAP_E2E_KERNEL:-$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n 1)}
if [ -z "$kernel_pkg" ]; then
  kernel_pkg=$(find "$cache/wine/kernel" -mindepth 2 -maxdepth 2 -name .complete -printf '%h\n' \
    2>/dev/null | head -n 1 | xargs -r basename)
  [ -n "$kernel_pkg" ] || skip "no kernel package known: run apt-get update"
fi
kdir="$cache/wine/kernel/$kernel_pkg"
modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci 9pnet
  9pnet_virtio netfs fscache 9p hid hid-generic uhid)
if [ ! -e "$kdir/.complete" ]; then
  deb=$(fetch_deb "$kernel_pkg") || skip "cannot download $kernel_pkg"
  say "unpacking $(basename "$deb")"
  unpacked=$(mktemp -d "$kdir.XXXXXX")
  mkdir -p "$unpacked/root" "$unpacked/modules"
  patterns=('./boot/vmlinuz-*')
  for m in "${modules[@]}"; do patterns+=("*/$m.ko*"); done
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpacked/root" --wildcards "${patterns[@]}"
  cp "$unpacked/root"/boot/vmlinuz-* "$unpacked/vmlinuz"
  for m in "${modules[@]}"; do
    src=$(find "$unpacked/root" -name "$m.ko*" | head -n 1)
    [ -n "$src" ] || { say "module $m missing from $kernel_pkg"; exit 1; }
    case $src in
      *.ko) cp "$src" "$unpacked/modules/$m.ko" ;;
      *.ko.xz) xz -dc "$src" >"$unpacked/modules/$m.ko" ;;
      *.ko.zst) zstd -qdc "$src" >"$unpacked/modules/$m.ko" ;;
      *) say "unknown module format $src"; exit 1 ;;
    esac
  done
  rm -rf "$unpacked/root"
  touch "$unpacked/.complete"
  rm -rf "$kdir"
  mv "$unpacked" "$kdir"
  for old in "$cache/wine/kernel"/*; do [ "$old" = "$kdir" ] || rm -rf "$old"; done
fi
# run.sh's uncompressed kernel of the same package boots faster; the bzImage otherwise.
kernel=$kdir/vmlinuz
[ ! -f "$cache/kernel/$kernel_pkg/vmlinux" ] || kernel=$cache/kernel/$kernel_pkg/vmlinux

busybox=$(dpkg -L busybox-static 2>/dev/null | grep '/bin/busybox$' | head -n 1 || true)
if [ -z "$busybox" ]; then
  busybox="$cache/busybox/bin/busybox"
  if [ ! -x "$busybox" ]; then
    deb=$(fetch_deb busybox-static) || skip "cannot download busybox-static"
    rm -rf "$cache/busybox" && mkdir -p "$cache/busybox"
    dpkg-deb -x "$deb" "$cache/busybox"
  fi
fi
stage "kernel and modules"

# --- The Wine prefix, made once per Wine version and user --------------------------------
# winebus reads hidraw nodes itself (no SDL), and with no udevd in the guest it watches /dev.
# The prefix holds a copy of each of Wine's DLLs (some 600 MB); links to the host's, which the
# guest sees at the same place, make the archive small enough to unpack in a few seconds.
wine_id=$(wine --version | tr -c 'A-Za-z0-9.\n-' _)-$(id -u)
prefix_tar="$cache/wine/prefix-$wine_id.tar"
if [ ! -f "$prefix_tar" ]; then
  say "making the Wine prefix (once)"
  prefix=$(mktemp -d "$cache/wine/prefix.XXXXXX")
  (
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineboot -i >/dev/null 2>&1
    key='HKLM\System\CurrentControlSet\Services\winebus'
    wine reg add "$key" /v "Enable SDL" /t REG_DWORD /d 0 /f >/dev/null
    wine reg add "$key" /v DisableUdevd /t REG_DWORD /d 1 /f >/dev/null
    wineserver -w
  ) || { rm -rf "$prefix"; skip "wineboot failed on this host"; }
  builtins=$(ls -d /usr/lib/*/wine/x86_64-windows /usr/lib/wine/x86_64-windows 2>/dev/null |
    head -n 1 || true)
  if [ -n "$builtins" ]; then
    find "$prefix/drive_c" -type f \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' \
      -o -iname '*.sys' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.ax' \
      -o -iname '*.tlb' \) -print0 |
      while IFS= read -r -d '' f; do
        b=$builtins/$(basename "$f")
        if [ -f "$b" ] && cmp -s "$f" "$b"; then ln -sf "$b" "$f"; fi
      done
  fi
  tar -C "$prefix" -cf "$prefix_tar.part" .
  mv "$prefix_tar.part" "$prefix_tar"
  rm -rf "$prefix"
  for old in "$cache/wine"/prefix-*.tar; do [ "$old" = "$prefix_tar" ] || rm -f "$old"; done
fi
stage "Wine prefix ($(du -h "$prefix_tar" | cut -f1))"

# --- The initramfs: mounts the host's root and hands over to wine_guest.sh ---------------
find "$cache/wine" -maxdepth 1 -name 'run.*' -mmin +120 -exec rm -rf {} +
work=$(mktemp -d "$cache/wine/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/bin" "$root/lib/modules/e2e"
cp "$busybox" "$root/bin/busybox"
cp "$kdir/modules/"*.ko "$root/lib/modules/e2e/"
cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox mkdir -p /proc /dev /newroot
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
echo "brindleiap-e2e: guest up, kernel \$(uname -r), \$(cut -d" " -f1 /proc/uptime) s after its start"
for m in ${modules[*]}; do
  insmod /lib/modules/e2e/\$m.ko || { echo "brindleiap-e2e: cannot load \$m"; poweroff -f; }
done
mount -t 9p -o ro,trans=virtio,version=9p2000.L,cache=loose,msize=512000 hostroot /newroot ||
  { echo "brindleiap-e2e: cannot mount the host's root"; poweroff -f; }
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
exec switch_root /newroot /bin/bash "$here/wine_guest.sh" "$work/guest.env"
EOF
chmod 755 "$root/init"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

# What the guest reads from the host's root, at the same paths.
firmware=$samples/firmware.bin
[ -f "$firmware" ] || { head -c 5000 /dev/urandom >"$work/firmware.bin"; firmware=$work/firmware.bin; }
cat >"$work/guest.env" <<EOF
CLI_EXE='$cli_exe'
DEVICE='$device'
FIRMWARE='$firmware'
PREFIX_TAR='$prefix_tar'
GUEST_WINEDEBUG='${BRINDLEIAP_E2E_WINEDEBUG:-}'
WINDOW_EXE='$window_exe'
EOF
stage "initramfs"

# --- Boot ----------------------------------------------------------------------------------
# smap=off: with SMAP, the user-mode iretq of Wine's system call return faults under emulation
# (an oops in wineboot.exe, and no Wine at all).
status=0
timeout -k 10 "${BRINDLEIAP_E2E_QEMU_TIMEOUT:-600}" qemu-system-x86_64 \
  -machine pc,accel=tcg -cpu max,smap=off -smp "${BRINDLEIAP_E2E_WINE_SMP:-1}" -m 2048 \
  -nodefaults -display none -serial stdio -no-reboot \
  -device isa-debug-exit,iobase=0xf4,iosize=0x01 \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init" </dev/null |
  tee "$work/guest.log" || status=${PIPESTATUS[0]}
stage "guest"

if grep -q "^brindleiap-e2e: timing: " "$work/guest.log"; then
  { date -u "+%F %T UTC"; tr -d '\r' <"$work/guest.log" | sed -n 's/^brindleiap-e2e: timing: /  wine: /p'; } \
    >>"$cache/timing.log"
fi
elapsed=$(echo "$(date +%s.%N) $started" | awk '{ printf "%.1f", $1 - $2 }')
case $status in
  1) say "PASSED in $elapsed s"; exit 0 ;;
  5) skip "Wine could not run in the guest (see the E2E SKIP line), $elapsed s" ;;
  3) say "FAILED in $elapsed s:"; grep '^E2E FAIL' "$work/guest.log" || true; exit 1 ;;
  124 | 137) say "FAILED: the guest did not finish in time"; exit 1 ;;
  *) say "FAILED: the guest ended without a verdict (qemu status $status)"; exit 1 ;;
esac
