#!/usr/bin/env bash
# Renders the pictures of the README under Xvfb, from simulated devices:
#   docs/screenshot.png  the window after a successful download;
#   docs/station.png     the station window after a line of six boards, one of them pulled
#                        during its download and one that reports an error.
#   scripts/screenshot.sh [--station] [BUILD_DIR]   (default: build; the brindleiap target
#                                                    must be built)
set -euo pipefail
station=false
if [ "${1:-}" = --station ]; then
  station=true
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
app=$build/ui/brindleiap
[ -x "$app" ] || { echo "no $app: build the brindleiap target first" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A firmware-sized image of 48 blocks.
head -c $((48 * 1024)) /dev/urandom >"$work/kvm_firmware.bin"
mkdir -p "$root/docs"

if $station; then
  out=$root/docs/station.png
  QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s "-screen 0 1366x768x24 -dpi 96" \
    "$app" --station --simulate=devices=6,latency=12,3:remove-at=20,5:error-after=30 \
    --demo="$work/kvm_firmware.bin" --grab="$out"
else
  out=$root/docs/screenshot.png
  # The window remembers the path in setup.dat next to itself; keep a copy of the binary in
  # the scratch folder so that the build tree's setup.dat is left alone.
  cp "$app" "$work/brindleiap"
  QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" \
    "$work/brindleiap" --simulate --demo="$work/kvm_firmware.bin" --grab="$out"
fi
echo "wrote $out"
