#!/usr/bin/env bash
# Renders each man page given with man's warnings on; any warning fails.
set -euo pipefail
status=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
  # An empty page renders without warnings too.
  if ! MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | grep -q '^EXIT STATUS'; then
    printf '%s: no EXIT STATUS section\n' "$page"
    status=1
  fi
done
exit "$status"
