#!/usr/bin/env bash
# Runs a Windows test program as scripts/wine-test.sh does, on a terminal of its own: there
# Wine gives the program a console, which sends Ctrl+C; without one no console event is sent.
# The console's drawing codes (cursor hidden and shown, cursor moves for blanks) are taken out
# of what it prints.
#   wine_on_terminal.sh PREFIXES PROGRAM.exe [ARGS...]
set -uo pipefail
printf -v command '%q ' bash "$(dirname "$0")/../../scripts/wine-test.sh" "$@"
script -qec "stty cols 300; $command" /dev/null |
  sed -e 's/\x1b\[?25[lh]//g' -e 's/\x1b\[K\x1b\[1C/ /g' -e 's/\r//g'
