# shellcheck shell=bash disable=SC2154 # report, window and app are the caller's
# Drives brindleiap.exe under Wine as an operator would, with xdotool, and reads its controls
# back from the report it writes in test mode (--report). Sourced by window_test.sh and by the
# end-to-end guest (tests/e2e/wine_guest.sh).
#
# The caller sets `report` (the report file), `window` (the dialog's X window, found by
# find_window) and `app` (the process that runs the window), and defines window_trouble MESSAGE,
# which is told what went wrong. CLICK_WAIT: seconds a button may take to answer (default 20).

# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# start_display FOLDER: Xvfb on a free display number (it says which), then openbox on it;
# exports DISPLAY and leaves their process IDs in display_pids. Xvfb's output goes to
# FOLDER/xvfb.log. Openbox keeps its own bindings but Alt+Space, which opens the window's
# system menu on Windows and would open openbox's instead.
start_display() {
  local folder=$1 config=()
  display_pids=()
  rm -f "$folder/display"
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$folder/display" 2>"$folder/xvfb.log" &
  display_pids+=($!)
  wait_for 60 test -s "$folder/display" || return 1
  DISPLAY=:$(head -1 "$folder/display")
  export DISPLAY
  if [[ -f /etc/xdg/openbox/rc.xml ]]; then
    sed '/<keybind key="A-space">/,/<\/keybind>/d' /etc/xdg/openbox/rc.xml >"$folder/openbox.xml"
    config=(--config-file "$folder/openbox.xml")
  fi
  openbox "${config[@]}" >/dev/null 2>&1 &
  display_pids+=($!)
  sleep 1
}

winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The report's line of a control: "ID enabled|disabled checked|- L,T,R,B TEXT".
line_of() { grep -m1 "^$1 " "$report" 2>/dev/null; }
text_of() { line_of "$1" | cut -d' ' -f5-; }
state_of() { line_of "$1" | cut -d' ' -f2; }
result_is() { grep -qx "1025 result $1" "$report" 2>/dev/null; }
report_whole() { [[ -s $report ]] && tail -1 "$report" | grep -qx end; }
serial() { sed -n 's/^serial //p' "$report" 2>/dev/null; }
report_changed() { report_whole && [[ $(serial) != "$1" ]]; }

find_window() {
  window=$(xdotool search --onlyvisible --name '^BrindleIAP Ver\.' 2>/dev/null | head -1)
  [[ -n $window ]]
}

# Moves the pointer to the middle of control ID, as the report places it, and clicks.
press() {
  local place left top right bottom
  place=$(line_of "$1" | cut -d' ' -f4)
  IFS=, read -r left top right bottom <<<"$place"
  xdotool mousemove --window "$window" $(((left + right) / 2)) $(((top + bottom) / 2)) click 1
}

# Clicks control ID and waits for the report its command writes once it has run.
click() {
  local before
  before=$(serial)
  press "$1"
  wait_for "${CLICK_WAIT:-20}" report_changed "$before" ||
    window_trouble "no report after clicking $1"
}

gone() { ! kill -0 "$app" 2>/dev/null; }

close_window() {
  xdotool windowfocus --sync "$window" key --clearmodifiers alt+F4
  wait_for "${CLOSE_WAIT:-30}" gone || {
    window_trouble "the window did not close"
    kill "$app" 2>/dev/null
    return 1
  }
}

question_window() {
  question=$(xdotool search --onlyvisible --name '^BrindleIAP$' 2>/dev/null | head -1)
  [[ -n $question ]]
}
no_question_window() { ! question_window; }
