#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds BrindleIAP and downloads the sample image into the
# built-in virtual device, showing the Status lines and the result.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target brindleiap-cli
./build/cli/brindleiap-cli download --simulate samples/firmware.bin
