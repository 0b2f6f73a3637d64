#!/usr/bin/env bash
# The layering check catches each kind of violation planted in a small tree, and passes the
# same tree without it. Argument: check_layers.sh.
set -uo pipefail
check=${1:?usage: check_layers_self_test.sh CHECK_LAYERS_SCRIPT}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# A tree that keeps every rule: each layer includes what it may.
plant_clean_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{engine,line,history,device,simulator/uhid,cli/production,ui,tests}
  printf '#include "engine/a.h"\n' >"$tree/line/l.cpp"
  printf '#include "engine/a.h"\n#include "line/l.h"\n' >"$tree/history/h.cpp"
  printf '#include <vector>\n#include "engine/b.h"\n' >"$tree/engine/a.h"
  printf '#include "engine/a.h"\n' >"$tree/device/d.cpp"
  printf '#include "engine/a.h"\n#include "simulator/s.h"\n' >"$tree/simulator/uhid/u.cpp"
  printf '#include "engine/a.h"\n#include "line/l.h"\n#include "device/d.h"\n#include "simulator/s.h"\n' \
    >"$tree/cli/render/p.cpp"
  printf '#include "device/d.h"\n#include "simulator/s.h"\n#include "history/h.h"\n#include "moc_w.cpp"\n' >"$tree/ui/w.cpp"
  # Tests see every layer.
  printf '#include "cli/c.h"\n#include "ui/w.h"\n' >"$tree/tests/t.cpp"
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

expect_caught engine_sees_device engine/a.h '#include "device/d.h"'
expect_caught engine_sees_simulator engine/a.h '#  include "simulator/s.h"'
expect_caught engine_sees_cli engine/a.h '#include "cli/c.h"'
expect_caught line_sees_device line/l.cpp '#include "device/d.h"'
expect_caught line_sees_cli line/l.cpp '#include "cli/c.h"'
expect_caught engine_sees_line engine/a.h '#include "line/l.h"'
expect_caught device_sees_line device/d.cpp '#include "line/l.h"'
expect_caught device_sees_simulator device/d.cpp '#include "simulator/s.h"'
expect_caught device_sees_ui device/d.cpp '#include "ui/w.h"'
expect_caught simulator_sees_device simulator/uhid/u.cpp '#include "device/d.h"'
expect_caught line_sees_history line/l.cpp '#include "history/h.h"'
expect_caught engine_sees_history engine/a.h '#include "history/h.h"'
expect_caught history_sees_device history/h.cpp '#include "device/d.h"'
expect_caught history_sees_simulator history/h.cpp '#include "simulator/s.h"'
expect_caught history_sees_cli history/h.cpp '#include "cli/c.h"'
expect_caught cli_sees_ui cli/render/p.cpp '#include "ui/w.h"'
expect_caught ui_sees_cli ui/w.cpp '#include "cli/c.h"'
expect_caught layer_sees_tests cli/render/p.cpp '#include "tests/t.h"'
expect_caught layer_sees_bench engine/a.h '#include "bench/b.h"'

((failures == 0)) && echo "every planted violation caught"
exit $((failures > 0))
