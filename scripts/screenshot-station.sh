#!/usr/bin/env bash
# Renders docs/station.png: the station window under Xvfb after a simulated line of six
# boards, one of them pulled during its download and one that reports an error.
#   scripts/screenshot-station.sh [BUILD_DIR]   (default: build; the brindleiap target must be built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
app=$build/ui/brindleiap
[ -x "$app" ] || { echo "no $app: build the brindleiap target first" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A firmware-sized image of 48 blocks.
head -c $((48 * 1024)) /dev/urandom >"$work/kvm_firmware.bin"

out=$root/docs/station.png
mkdir -p "$root/docs"
QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s "-screen 0 1366x768x24 -dpi 96" \
  "$app" --station --simulate=devices=6,latency=2,3:remove-at=20,5:error-after=30 \
  --demo="$work/kvm_firmware.bin" --grab="$out"
echo "wrote $out"
