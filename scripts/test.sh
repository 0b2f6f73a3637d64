#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs the whole test suite: the plain
# build (with the end-to-end test under qemu), the Windows build with its tests under Wine,
# then AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer; then the
# release build (-O3) as a packager makes it, its Debian packages checked by lintian,
# installed, and the installed command run.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage says when it starts and, when the next one starts, how long it took.
stage_name="" stage_began=$SECONDS
stage() {
  [ -z "$stage_name" ] || echo "--- ${stage_name}: $((SECONDS - stage_began)) s"
  stage_name=$1 stage_began=$SECONDS
  [ -z "$stage_name" ] || echo "=== ${stage_name}"
}

stage "set-up"
bash scripts/install-deps.sh

jobs=$(nproc)
for preset in default asan tsan; do
  stage "${preset}: build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  stage "${preset}: test"
  if [ "${preset}" = default ]; then
    # The Windows command line's end-to-end test needs the Windows build: scripts/windows.sh runs it.
    ctest --preset "${preset}" -j "${jobs}" -E '^e2e\.wine_hid_stack$'
    stage "windows: build and test"
    bash scripts/windows.sh
  else
    # The end-to-end test runs our unchanged binaries in a guest; sanitizing them adds nothing.
    ctest --preset "${preset}" -j "${jobs}" -LE e2e
  fi
done

stage "release: build and package"
cmake --preset release >/dev/null
cmake --build --preset release -j "${jobs}"
rm -f build-release/*.deb
cpack --preset release
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
stage "release: lintian and package contents"
lintian --fail-on error,warning --pedantic build-release/*.deb
bash packaging/tests/package_contents.sh build-release/*.deb
stage "release: install and run"
# Removed again at the end, so that the installed programs do not stand in for the built ones.
trap '$SUDO apt-get purge -y -qq brindleiap >/dev/null' EXIT
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./build-release/brindleiap_*.deb
(cd / && brindleiap-cli download --simulate /usr/share/brindleiap/samples/firmware.bin)
stage "release: the station service"
# The template as an instance would load it, with the installed program, user and man page.
unit_dir=$(mktemp -d)
cp /usr/lib/systemd/system/brindleiap-station@.service "$unit_dir/brindleiap-station@ci.service"
systemd-analyze verify "$unit_dir/brindleiap-station@ci.service"
rm -rf "$unit_dir"
id -nG brindleiap | grep -qw plugdev
[ "$(systemctl is-enabled brindleiap-station@ci.service 2>/dev/null || true)" != enabled ]
stage ""
echo "--- all: ${SECONDS} s"
