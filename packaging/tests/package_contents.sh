#!/usr/bin/env bash
# Compares the files of each built package with its list in packaging/debian/*.contents, so that
# a file that goes missing, moves or appears unannounced is noticed.
# Arguments: the .deb files.
set -euo pipefail
lists=$(cd "$(dirname "$0")/../debian" && pwd)
status=0
for deb in "$@"; do
  package=$(dpkg-deb -f "$deb" Package)
  if ! diff -u --label "expected ${package}" --label "${deb}" "${lists}/${package}.contents" \
      <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | LC_ALL=C sort); then
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "package contents as listed"
exit "$status"
