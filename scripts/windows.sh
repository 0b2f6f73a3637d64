#!/usr/bin/env bash
# The Windows build: configures the `windows` preset (MinGW-w64, static), builds it, and runs
# each Windows test program once under Wine, in a Wine prefix of its own, then the end-to-end
# test of the command line and the window in a qemu guest; prints how long each stage took. SQLite's amalgamation is
# made on the first configure and kept in the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  echo "--- windows ${name}: $((SECONDS - start)) s"
}

quietly() {
  "$@" >/dev/null
}

stage configure quietly cmake --preset windows
stage build cmake --build --preset windows -j "${jobs}"
# ctest starts scripts/wine-test.sh once for each program, and the window's test, which brings
# up a display of its own (Xvfb and openbox) and takes it down again.
stage test ctest --test-dir build-windows -j "${jobs}" --output-on-failure --no-tests=error
# The zip a Windows user unpacks (the programs at the top, the README, the samples) and the
# installer of the same files.
stage package quietly cmake --build build-windows --target package
unzip -l build-windows/brindleiap-*-win64.zip | grep -q 'brindleiap-cli.exe'
unzip -l build-windows/brindleiap-*-win64.zip | grep -q '/brindleiap.exe'
# The installer beside it (its silent install and uninstall are among the tests).
ls build-windows/brindleiap-*-win64-setup.exe >/dev/null
# The .exe against uhid devices through Wine in a qemu guest; the Linux build in build/ (made
# before this stage by scripts/test.sh) holds the test and the virtual device.
if [ -f build/CTestTestfile.cmake ]; then
  stage e2e ctest --test-dir build -R '^e2e\.wine_hid_stack$' --output-on-failure --no-tests=error
else
  echo "--- windows e2e: skipped, no Linux build in build/"
fi
