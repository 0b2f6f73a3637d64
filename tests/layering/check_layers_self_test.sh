#!/usr/bin/env bash
# The layering check catches each kind of violation planted in a small tree, and passes the
# same tree without it. Argument: check_layers.sh.
set -uo pipefail
check=${1:?usage: check_layers_self_test.sh CHECK_LAYERS_SCRIPT}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# A tree that keeps every rule: each room includes what it may.
plant_clean_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{platform/posix,engine,line,records,service,device/linux,device/win32,simulator/uhid,cli/render,ui,winui,tests}
  printf '#include <unistd.h>\n#include <sys/file.h>\n#include "platform/p.h"\nint f() { return fsync(1) + flock(1, 0); }\n' \
    >"$tree/platform/posix/p.cpp"
  printf '#include <vector>\n#include "engine/b.h"\n#include "platform/p.h"\n' >"$tree/engine/a.h"
  printf '#include "engine/a.h"\n#include "platform/p.h"\n' >"$tree/line/l.cpp"
  printf '#include "engine/a.h"\n#include "line/l.h"\n' >"$tree/records/r.cpp"
  printf '#include "records/r.h"\n#include "device/system_devices.h"\n#include "simulator/s.h"\n#include "line/production_line.h"\n' \
    >"$tree/service/s.cpp"
  printf '#include <sys/ioctl.h>\n#include "engine/a.h"\nvoid g() { signal(2, 0); }\n' >"$tree/device/linux/d.cpp"
  printf '#include <windows.h>\n#include <setupapi.h>\n#include "engine/a.h"\n' >"$tree/device/win32/w.cpp"
  printf '#include <csignal>\n#include "engine/a.h"\n#include "simulator/s.h"\n' >"$tree/simulator/uhid/u.cpp"
  printf '#include "service/s.h"\n#include "engine/a.h"\n#include "line/line_events.h"\n#include "platform/p.h"\n// not a call: signal(\n' \
    >"$tree/cli/render/p.cpp"
  printf '#include "service/s.h"\n#include "line/station_board.h"\n#include "moc_w.cpp"\nvoid StopSignal(); int stop_signal(int);\n' \
    >"$tree/ui/w.cpp"
  printf '#include <windows.h>\n#include <commctrl.h>\n#include "service/s.h"\n#include "device/win32/w.h"\n#include "platform/p.h"\n' \
    >"$tree/winui/d.cpp"
  # Tests see every room and the system.
  printf '#include <unistd.h>\n#include "cli/c.h"\n#include "ui/w.h"\n#include "device/linux/d.h"\n' >"$tree/tests/t.cpp"
}

failures=0
# expect NAME FILE LINE: with LINE appended to FILE the check must fail and name FILE.
expect_caught() {
  local name=$1 file=$2 line=$3 output
  plant_clean_tree
  printf '%s\n' "$line" >>"$tree/$file"
  if output=$(bash "$check" "$tree" 2>&1); then
    printf 'FAIL %s: "%s" in %s passed\n' "$name" "$line" "$file"
    failures=$((failures + 1))
  elif [[ $output != *"$file:"* ]]; then
    printf 'FAIL %s: the report does not name %s:\n%s\n' "$name" "$file" "$output"
    failures=$((failures + 1))
  fi
}

plant_clean_tree
if ! output=$(bash "$check" "$tree" 2>&1); then
  printf 'FAIL clean_tree: a tree that keeps the rules failed:\n%s\n' "$output"
  failures=$((failures + 1))
fi

expect_caught platform_sees_engine platform/posix/p.cpp '#include "engine/a.h"'
expect_caught engine_sees_device engine/a.h '#include "device/linux/d.h"'
expect_caught engine_sees_simulator engine/a.h '#  include "simulator/s.h"'
expect_caught engine_sees_cli engine/a.h '#include "cli/c.h"'
expect_caught engine_sees_line engine/a.h '#include "line/l.h"'
expect_caught engine_sees_records engine/a.h '#include "records/r.h"'
expect_caught line_sees_device line/l.cpp '#include "device/linux/d.h"'
expect_caught line_sees_records line/l.cpp '#include "records/r.h"'
expect_caught line_sees_service line/l.cpp '#include "service/s.h"'
expect_caught device_sees_line device/linux/d.cpp '#include "line/l.h"'
expect_caught device_sees_simulator device/linux/d.cpp '#include "simulator/s.h"'
expect_caught simulator_sees_device simulator/uhid/u.cpp '#include "device/linux/d.h"'
expect_caught records_sees_device records/r.cpp '#include "device/linux/d.h"'
expect_caught records_sees_service records/r.cpp '#include "service/s.h"'
expect_caught service_sees_cli service/s.cpp '#include "cli/c.h"'
expect_caught service_sees_device_linux service/s.cpp '#include "device/linux/d.h"'
expect_caught service_sees_device_win32 service/s.cpp '#include "device/win32/w.h"'
expect_caught cli_sees_device cli/render/p.cpp '#include "device/linux/d.h"'
expect_caught cli_sees_records cli/render/p.cpp '#include "records/r.h"'
expect_caught cli_sees_the_line_itself cli/render/p.cpp '#include "line/production_line.h"'
expect_caught ui_sees_simulator ui/w.cpp '#include "simulator/s.h"'
expect_caught cli_sees_ui cli/render/p.cpp '#include "ui/w.h"'
expect_caught ui_sees_cli ui/w.cpp '#include "cli/c.h"'
expect_caught layer_sees_tests cli/render/p.cpp '#include "tests/t.h"'
expect_caught layer_sees_bench engine/a.h '#include "bench/b.h"'
expect_caught engine_sees_unistd engine/a.h '#include <unistd.h>'
expect_caught records_sees_sys records/r.cpp '#include <sys/stat.h>'
expect_caught cli_sees_csignal cli/render/p.cpp '#include <csignal>'
expect_caught ui_sees_pwd ui/w.cpp '#  include <pwd.h>'
expect_caught line_calls_flock line/l.cpp 'void h(int fd) { flock(fd, 2); }'
expect_caught records_calls_fsync records/r.cpp '  return fsync(fd) == 0;'
expect_caught cli_calls_signal cli/render/p.cpp '  std::signal(SIGPIPE, SIG_IGN);'
expect_caught cli_sees_windows cli/render/p.cpp '#include <Windows.h>'
expect_caught device_linux_sees_setupapi device/linux/d.cpp '#include <setupapi.h>'
expect_caught winui_sees_device_linux winui/d.cpp '#include "device/linux/d.h"'
expect_caught winui_sees_line winui/d.cpp '#include "line/line_events.h"'
expect_caught winui_sees_ui winui/d.cpp '#include "ui/w.h"'
expect_caught ui_sees_winui ui/w.cpp '#include "winui/d.h"'
expect_caught winui_sees_unistd winui/d.cpp '#include <unistd.h>'
expect_caught cli_sees_commctrl cli/render/p.cpp '#include <commctrl.h>'
expect_caught device_win32_sees_unistd device/win32/w.cpp '#include <unistd.h>'

((failures == 0)) && echo "every planted violation caught"
exit $((failures > 0))
