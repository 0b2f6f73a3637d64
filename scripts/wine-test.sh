#!/usr/bin/env bash
# Runs one Windows test program under Wine, in a Wine prefix of its own below PREFIXES (made on
# first use, kept for the next run), quietly: no Mono or Gecko offers, no Wine debug lines.
#   scripts/wine-test.sh PREFIXES PROGRAM.exe [ARGS...]
set -euo pipefail
prefixes=${1:?usage: wine-test.sh PREFIXES PROGRAM.exe [ARGS...]}
program=${2:?usage: wine-test.sh PREFIXES PROGRAM.exe [ARGS...]}
shift 2
export WINEPREFIX="$prefixes/$(basename "$program" .exe)"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
status=0
wine "$program" "$@" || status=$?
# The prefix's wineserver would linger for seconds after the last program ends.
wineserver -k 2>/dev/null || true
exit "$status"
