#!/usr/bin/env bash
# brindleiap.exe under Wine on a virtual display of its own, with a window manager: started
# against the virtual device, driven with xdotool as an operator would drive it, its controls
# read back from the report it writes in test mode (--report), and setup.dat checked byte for
# byte. Optionally saves a picture of the window after a passing download.
#   window_test.sh PREFIXES brindleiap.exe SAMPLES [PICTURE.png]
set -euo pipefail
prefixes=${1:?usage: window_test.sh PREFIXES brindleiap.exe SAMPLES [PICTURE.png]}
program=$(realpath "${2:?}")
samples=$(realpath "${3:?}")
picture=${4:-}
for tool in Xvfb openbox xdotool wine; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# shellcheck source=tests/winui/window_driver.sh
. "$(dirname "$0")/window_driver.sh"

export WINEPREFIX="$(realpath -m "$prefixes")/window"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
work=$(mktemp -d)
display_pids=()
cleanup() {
  wineserver -k 2>/dev/null || true
  local pid
  for pid in "${display_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL $case: $*"
  failures=$((failures + 1))
}
window_trouble() { fail "$@"; }

start_display "$work" || { echo "FAIL: Xvfb did not start"; exit 1; }

# One Wine server for every case: a new one for each start costs seconds.
wineserver -p

# Starts the window with SCENARIO and waits for its first report.
start_window() {
  report=$work/$case.report
  rm -f "$report"
  wine "$program" "--simulate=$1" "--setup-dir=$(winpath "$work/setup")" \
    "--report=$(winpath "$report")" >"$work/$case.log" 2>&1 &
  app=$!
  wait_for 60 report_whole || { fail "no window"; return 1; }
  window=""
  wait_for 20 find_window || { fail "no window on the display"; return 1; }
}
expect_text() {  # ID PATTERN (grep -E over the control's text)
  text_of "$1" | grep -qE -- "$2" || fail "control $1 reads '$(text_of "$1")', not /$2/"
}
expect_state() {  # ID enabled|disabled
  [[ $(state_of "$1") == "$2" ]] || fail "control $1 is $(state_of "$1"), not $2"
}
expect_setup() {  # FILE: setup.dat holds exactly FILE's bytes
  cmp -s "$1" "$work/setup/setup.dat" ||
    fail "setup.dat holds $(od -c "$work/setup/setup.dat" 2>/dev/null | head -3 | tr -s ' ')"
}

mkdir -p "$work/setup" "$work/fw"
cp "$samples/firmware.bin" "$work/fw/firmware.bin"
cp "$samples/firmware.bin" "$work/fw/fw-Жар.bin"

# No setup.dat: the path stays empty and stands for no file, which a download cannot open.
case=no_file
if start_window ok; then
  expect_text 1015 '^$'
  expect_state 1001 disabled
  expect_text 1038 '^Connect$'
  expect_text 1041 '^7A3E$'
  click 1038
  expect_text 1038 '^Disconnect$'
  expect_state 1001 enabled
  click 1001
  wait_for 30 result_is fail || fail "no fail result"
  expect_text 1008 'ERROR: Cannot open this Runtime binary file!!\\r\\n\\r\\nBurn fail\\r\\n$'
  close_window
  printf '?????\r\n' >"$work/expected"
  expect_setup "$work/expected"
fi

# Escape ends the window as Cancel does, past the close handler: setup.dat is not written.
case=escape
rm -f "$work/setup/setup.dat"
if start_window ok; then
  xdotool windowfocus --sync "$window" key --clearmodifiers Escape
  wait_for 30 gone || { fail "Escape did not end the window"; kill "$app" 2>/dev/null; }
  [[ ! -e $work/setup/setup.dat ]] || fail "setup.dat was written"
fi

# A remembered path in the system code page: a passing download, and the same bytes written back.
case=pass
printf '%s\r\n' "$(winpath "$work/fw/firmware.bin")" >"$work/setup/setup.dat"
cp "$work/setup/setup.dat" "$work/expected"
if start_window ok; then
  expect_text 1015 'firmware\.bin$'
  click 1038
  click 1001
  wait_for 30 result_is pass || fail "no pass result"
  expect_state 1001 disabled
  expect_state 1015 enabled
  expect_state 1002 enabled
  expect_text 1017 '^00:00:0[0-9]$'
  grep -qx '1000 progress 1000/1000' "$report" || fail "the bar is not full"
  if [[ -n $picture ]]; then
    sleep 0.5
    # The window manager's frame, caption included, is the window's parent.
    frame=$(xwininfo -tree -id "$window" | awk '/Parent window id/ { print $4 }')
    xwd -silent -id "$frame" | xwdtopnm 2>/dev/null | pnmtopng >"$picture"
  fi
  close_window
  expect_setup "$work/expected"
fi

# A path the code page cannot hold, remembered as UTF-8 behind a mark; a failing download.
case=fail
printf '\xEF\xBB\xBF%s\r\n' "$(winpath "$work/fw/fw-Жар.bin")" >"$work/setup/setup.dat"
cp "$work/setup/setup.dat" "$work/expected"
if start_window error-after=2; then
  expect_text 1015 'fw-Жар\.bin$'
  click 1038
  click 1001
  wait_for 30 result_is fail || fail "no fail result"
  expect_text 1008 'Burn fail\\r\\n$'
  expect_state 1001 disabled
  close_window
  expect_setup "$work/expected"
fi

# A plainly wrong file (empty) is sent only when the operator says so; No refuses it.
case=refused
: >"$work/fw/empty.bin"
printf '%s\r\n' "$(winpath "$work/fw/empty.bin")" >"$work/setup/setup.dat"
if start_window ok; then
  click 1038
  before=$(serial)
  press 1001
  if wait_for 20 question_window; then
    xdotool windowfocus --sync "$question" key Return  # No is the default answer
    wait_for 20 report_changed "$before" || fail "no report after the question"
    expect_text 1008 'nothing was sent'
    result_is fail || fail "no fail result"
    expect_state 1001 disabled
  else
    fail "no question before sending an empty file"
  fi
  close_window
fi

# Disconnect during a download asks first; Yes stops the download.
case=stop_yes
printf '%s\r\n' "$(winpath "$work/fw/firmware.bin")" >"$work/setup/setup.dat"
if start_window latency=1000; then
  click 1038
  xdotool mousemove --window "$window" 1 1  # away from the button before it is clicked again
  click 1001
  sleep 1
  press 1038
  if wait_for 20 question_window; then
    xdotool windowfocus --sync "$question" key y
    wait_for 30 result_is fail || fail "no fail result after Yes"
    wait_for 10 no_question_window || fail "the question stayed"
    sleep 0.5
    expect_text 1008 'Download stopped by the operator'
  else
    fail "no question before stopping the download"
  fi
  close_window
  expect_text 1038 '^Connect$'
  expect_state 1001 disabled
fi

# The question left open closes when the download ends; Disconnect then goes on.
case=stop_left_open
if start_window latency=150; then
  click 1038
  click 1001
  sleep 0.5
  press 1038
  if wait_for 20 question_window; then
    wait_for 60 no_question_window || fail "the question stayed after the download ended"
    wait_for 10 result_is pass || fail "the download did not pass"
  else
    fail "no question before stopping the download"
  fi
  close_window
  expect_text 1038 '^Connect$'
  expect_text 1008 'Disconnect device'
fi

# press_key KEY...: keys to the window; waits for the report they make the window write.
press_key() {
  local before
  before=$(serial)
  xdotool windowfocus --sync "$window" key --clearmodifiers "$@"
  wait_for 20 report_changed "$before" || fail "no report after $*"
}
focus_of() { sed -n 's/^focus //p' "$report"; }
# expect_tab_cycle IDS...: Tab from the focused control visits IDS, in that order.
expect_tab_cycle() {
  local visited=() _
  for _ in "$@"; do
    press_key Tab
    visited+=("$(focus_of)")
  done
  [[ ${visited[*]} == "$*" ]] || fail "Tab visits ${visited[*]}, not $*"
}

# Tab walks the enabled tab stops in the template's order, and of the radio buttons only the
# chosen one; Shift+Tab goes back.
case=tab_order
if start_window ok; then
  press_key Tab  # the dialog begins at its first tab stop, the path
  [[ $(focus_of) == 1002 ]] || fail "the first Tab lands on $(focus_of), not 1002"
  expect_tab_cycle 1008 1034 1038 1041 1042 1015 1002
  press_key shift+Tab
  [[ $(focus_of) == 1015 ]] || fail "Shift+Tab lands on $(focus_of), not 1015"
  click 1038  # Download is enabled now
  press 1035  # the boot loader: its button is the group's stop now (no report of its own)
  sleep 0.5
  expect_tab_cycle 1038 1041 1042 1015 1002 1001 1008 1035
  close_window
fi

# The About entry that the window adds to its system menu (Alt+Space; the entry is the last),
# and F1, open the About box; Return closes it and the window stays.
case=about
about_window() { xdotool search --onlyvisible --name '^About BrindleIAP$' >/dev/null 2>&1; }
no_about_window() { ! about_window; }
if start_window ok; then
  for keys in "alt+space Up Return" F1; do
    # shellcheck disable=SC2086 # the keys are words
    xdotool windowfocus --sync "$window" key --clearmodifiers $keys
    if wait_for 20 about_window; then
      xdotool key Return
      wait_for 20 no_about_window || fail "the About box stayed after Return ($keys)"
    else
      fail "no About box after $keys"
    fi
  done
  gone && fail "the window ended with the About box"
  close_window
fi

((failures == 0)) && echo "the window passed every case"
exit $((failures > 0))
