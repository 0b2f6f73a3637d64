#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs the whole test suite: the plain
# build (with the end-to-end test under qemu), then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
for preset in default asan tsan; do
  echo "=== ${preset}: build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== ${preset}: test"
  if [ "${preset}" = default ]; then
    ctest --preset "${preset}" -j "${jobs}"
  else
    # The end-to-end test runs our unchanged binaries in a guest; sanitizing them adds nothing.
    ctest --preset "${preset}" -j "${jobs}" -LE e2e
  fi
done
