#!/usr/bin/env bash
# The window as a process: its title bar under a real X server reads exactly its caption, and
# without any display it says so. Arguments: the brindleiap program, the expected caption.
set -uo pipefail
app=${1:?usage: window_process_test.sh BRINDLEIAP CAPTION}
caption=${2:?usage: window_process_test.sh BRINDLEIAP CAPTION}
failures=0
fail() {
  printf 'FAIL %s\n' "$1"
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The window keeps setup.dat beside itself: a copy keeps the build tree's alone.
cp "$app" "$work/brindleiap"

# No display at all.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$work/brindleiap" >/dev/null 2>"$work/err"
rc=$?
[[ $rc -eq 1 ]] || fail "no display: exit code $rc, expected 1"
grep -qx 'Windows initialization failed.' "$work/err" || fail "no display: the start-up line is missing"
grep -q 'no display found: neither DISPLAY nor WAYLAND_DISPLAY is set' "$work/err" ||
  fail "no display: the reason is missing: $(cat "$work/err")"

# The title bar as the X server holds it (_NET_WM_NAME and WM_NAME), not windowTitle().
cat >"$work/look.sh" <<'LOOK'
#!/usr/bin/env bash
"$1" --simulate &
pid=$!
id=""
for _ in $(seq 200); do
  id=$(xwininfo -root -tree 2>/dev/null | awk '/BrindleIAP Ver/ {print $1; exit}')
  [[ -n $id ]] && break
  sleep 0.05
done
if [[ -n $id ]]; then
  xprop -id "$id" _NET_WM_NAME WM_NAME >"$2"
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
LOOK
QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" \
  bash "$work/look.sh" "$work/brindleiap" "$work/title" >/dev/null 2>&1
if [[ ! -s $work/title ]]; then
  fail "no window with a BrindleIAP title appeared under Xvfb"
else
  grep -qx "_NET_WM_NAME(UTF8_STRING) = \"$caption\"" "$work/title" ||
    fail "_NET_WM_NAME is not \"$caption\": $(cat "$work/title")"
  grep -qx "WM_NAME(.*) = \"$caption\"" "$work/title" ||
    fail "WM_NAME is not \"$caption\": $(cat "$work/title")"
fi

((failures == 0)) && echo "the window's title and start-up failure read as they should"
exit $((failures > 0))
