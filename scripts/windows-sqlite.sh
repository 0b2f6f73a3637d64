#!/usr/bin/env bash
# SQLite for the Windows build: Debian ships none for MinGW, so its own source package is
# fetched, its amalgamation (sqlite3.c, sqlite3.h) made on this machine, and both copied to
# OUT. Nothing of SQLite is kept in the repository. Quick when OUT already holds them.
#   scripts/windows-sqlite.sh OUT
set -euo pipefail
out=${1:?usage: windows-sqlite.sh OUT}
[ -s "$out/sqlite3.c" ] && [ -s "$out/sqlite3.h" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# apt's source command needs a deb-src line for the archive the binary packages come from.
sources=/etc/apt/sources.list.d/brindleiap-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  # The same archive lines as the binary ones, for source packages: debian.sources where the
  # machine has it, else sources.list's deb lines.
  if [ -s /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee "$sources" >/dev/null
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      $SUDO tee /etc/apt/sources.list.d/brindleiap-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
fi
command -v tclsh >/dev/null || $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq tcl

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq --download-only sqlite3 >/dev/null && dpkg-source -x --no-check ./*.dsc src >/dev/null)
# The canonical tree: its own configure and make write the amalgamation (they need tclsh).
mkdir "$work/build"
(cd "$work/build" && ../src/configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
mkdir -p "$out"
cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$out/"
