#!/usr/bin/env bash
# Installs everything needed to build, test and demonstrate BrindleIAP on Debian 12.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev \
  libudev-dev umockdev libumockdev-dev \
  nlohmann-json3-dev nettle-dev libsqlite3-dev libpq-dev libxxhash-dev postgresql sqlite3 systemd \
  qt6-base-dev libpulse-dev libasound2-dev pulseaudio \
  xvfb xauth x11-utils fonts-dejavu-core \
  qemu-system-x86 busybox-static cpio xz-utils binutils libkmod2 \
  help2man man-db bash-completion desktop-file-utils appstream dpkg-dev file lintian \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 tcl nsis zip unzip \
  openbox xdotool x11-apps netpbm
