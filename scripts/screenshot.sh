#!/usr/bin/env bash
# Renders docs/screenshot.png: the window under Xvfb after a successful download into the
# simulated device.
#   scripts/screenshot.sh [BUILD_DIR]      (default: build; the brindleiap target must be built)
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

out=$root/docs/screenshot.png
mkdir -p "$root/docs"
# The window remembers the path in setup.dat next to itself; keep a copy of the binary in the
# scratch folder so that the build tree's setup.dat is left alone.
cp "$app" "$work/brindleiap"
QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" \
  "$work/brindleiap" --simulate --demo="$work/kvm_firmware.bin" --grab="$out"
echo "wrote $out"
