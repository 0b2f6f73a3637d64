#!/usr/bin/env bash
# Checks the #include lines of each room against the directions it may depend in:
#   platform/                  nothing but itself (the lowest room)
#   engine/                    platform/
#   line/, device/, simulator/ engine/, platform/
#   records/                   engine/, line/, platform/
#   service/                   engine/, line/, records/, device/, simulator/, platform/
#   cli/, ui/ (front ends)     service/, engine/, platform/, and of line/ only its event types
#                              (line/line_events.h) and the station's row rules
#                              (line/station_board.h); not each other
#   winui/ (the Windows window) service/, engine/, platform/, device/win32/; nothing of line/
# Outside device/, a room sees only device/'s system-neutral headers at its top, never one
# system's folder (device/linux/, device/win32/); winui/, built for Windows alone, may see
# device/win32/. A room may never include tests/ or bench/.
# System headers are checked too: the POSIX ones
# (<unistd.h>, <fcntl.h>, <poll.h>, <pwd.h>, <signal.h>, <csignal>, <pthread.h>, <sys/...>)
# and calls of signal, flock and fsync belong to platform/posix/, device/linux/ and simulator/ only;
# the Windows ones to platform/win32/, device/win32/ and winui/. Prints one line per violation
# and exits 1 when there is any. Argument: the source tree's root.
set -uo pipefail
root=${1:?usage: check_layers.sh SOURCE_ROOT}
cd "$root" || exit 2

# The folders each room may include from, beside its own.
declare -A allowed=(
  [platform]=""
  [engine]="platform"
  [line]="engine platform"
  [device]="engine platform"
  [simulator]="engine platform"
  [records]="engine line platform"
  [service]="engine line records device simulator platform"
  [cli]="service engine platform"
  [ui]="service engine platform"
  [winui]="service engine platform device"
)
# What a front end may take from line/ besides: the events it renders.
front_end_line_headers="line/line_events.h line/station_board.h"
# Folders of the tree that an include can name; anything else ("moc_x.cpp", <...>) is not ours.
known="platform engine line records service device simulator cli ui winui tests bench"

# Where the system's own interfaces may be used.
posix_rooms="platform/posix device/linux simulator"
windows_rooms="platform/win32 device/win32 winui"
posix_headers='unistd\.h|fcntl\.h|poll\.h|pwd\.h|signal\.h|csignal|pthread\.h|sys/[^>]+'
windows_headers='windows\.h|winbase\.h|winuser\.h|setupapi\.h|hidsdi\.h|hidpi\.h|cfgmgr32\.h|dbt\.h|commctrl\.h|commdlg\.h|shellapi\.h|winsock2\.h'

violations=0
report() {
  printf '%s:%s: %s\n' "$1" "$2" "$3"
  violations=$((violations + 1))
}

# Whether `file` lies in one of the folders of the list `rooms`.
in_rooms() {
  local file=$1 room
  for room in $2; do
    [[ $file == "$room"/* ]] && return 0
  done
  return 1
}

sources() {
  grep -rn --include='*.h' --include='*.cpp' --include='*.h.in' --include='*.rc' --include='*.rc.in' "$@"
}

for layer in "${!allowed[@]}"; do
  [[ -d $layer ]] || continue
  while IFS=: read -r file line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      included=${BASH_REMATCH[1]}
      [[ $included == */* ]] || continue
      target=${included%%/*}
      [[ " $known " == *" $target "* ]] || continue
      if [[ $target == device && $layer == winui && $included == device/win32/* ]]; then
        continue
      fi
      if [[ $target == device && $layer != device && $included == device/*/* ]]; then
        report "$file" "$line" "$layer/ sees device/ only through its system-neutral headers: $(sed 's/^[[:space:]]*//' <<<"$text")"
        continue
      fi
      [[ $target == "$layer" || " ${allowed[$layer]} " == *" $target "* ]] && continue
      if [[ $layer == cli || $layer == ui ]] &&
        [[ " $front_end_line_headers " == *" $included "* ]]; then
        continue
      fi
      report "$file" "$line" "$layer/ must not include $target/: $(sed 's/^[[:space:]]*//' <<<"$text")"
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<($posix_headers)\> ]]; then
      in_rooms "$file" "$posix_rooms" && continue
      report "$file" "$line" "the POSIX header <${BASH_REMATCH[1]}> belongs in platform/posix/, device/linux/ or simulator/"
    elif [[ ${text,,} =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<($windows_headers)\> ]]; then
      in_rooms "$file" "$windows_rooms" && continue
      report "$file" "$line" "the Windows header <${BASH_REMATCH[1]}> belongs in platform/win32/, device/win32/ or winui/"
    fi
  done < <(sources '^[[:space:]]*#[[:space:]]*include' "$layer")
  # Calls that change how the process or a file behaves for everyone: through platform/.
  while IFS=: read -r file line text; do
    in_rooms "$file" "$posix_rooms" && continue
    [[ $text =~ ^[[:space:]]*// ]] && continue
    report "$file" "$line" "signal, flock and fsync are called in platform/ only: $(sed 's/^[[:space:]]*//' <<<"$text")"
  done < <(sources -E '(^|[^A-Za-z0-9_])(signal|flock|fsync)[[:space:]]*\(' "$layer")
done
if ((violations > 0)); then
  echo "$violations include(s) or call(s) against the layering"
  exit 1
fi
echo "layering holds: rooms and system headers"
