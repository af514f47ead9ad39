#!/usr/bin/env bash
# Window smoke test: starts the real reader on a private Xvfb display, checks that its window
# "Quorel PDF" opens at 1280 × 800 with its icon and shows the page, saves a screenshot, then closes the window
# the way a window manager's close button does and expects the process to end normally. Then (as
# root, which can give a folder to another user) starts it on a data folder of another user and
# expects the window to show why it cannot start, and the reader to end with status 1 once that is
# closed.
# Usage: window_smoke.sh <quorel-pdf> <close-window> <artifacts folder>. Exit 77 (skipped) when
# Xvfb is not installed.
set -euo pipefail
exe=$1 close_window=$2 artifacts=$3

if ! command -v Xvfb >/dev/null; then
  echo "SKIPPED: Xvfb is not installed, so the window cannot be shown"
  exit 77
fi

readonly WINDOW_TIMEOUT_S=30 # the first start of WebKit's processes can be slow on a busy machine
readonly PAINT_TIMEOUT_S=30
readonly EXIT_TIMEOUT_S=15
# A blank view has one or two colours; the reader's page with its text and emblem has hundreds.
readonly PAINTED_MIN_COLOURS=64

work=$(mktemp -d)
xvfb_pid='' app_pid=''
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/app.err" ] && { echo "--- reader's standard error:"; tail -n 30 "$work/app.err"; }; exit 1; }

# Xvfb picks a free display itself and writes its number to fd 3 when it is ready.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 100); do grep -q . "$work/display" 2>/dev/null && break; sleep 0.1; done
grep -q . "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$(head -n1 "$work/display")"
echo "display $DISPLAY"

# Sets `window` to the id of the reader's window named $1, waited for up to WINDOW_TIMEOUT_S.
# Searched again and again rather than with --sync: xdotool ends at an X error, which a window that
# GTK destroys during the walk of the window tree gives (BadWindow).
wait_for_window() {
  window=''
  for _ in $(seq $((WINDOW_TIMEOUT_S * 5))); do
    window=$(xdotool search --name "^$1\$" 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || fail "no window named \"$1\" within ${WINDOW_TIMEOUT_S}s"
}

# Sets `status` to the reader's exit status, waited for up to EXIT_TIMEOUT_S after its window closed.
wait_for_exit() {
  for _ in $(seq $((EXIT_TIMEOUT_S * 10))); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && fail "the reader still runs ${EXIT_TIMEOUT_S}s after its window was closed"
  status=0
  wait "$app_pid" || status=$?
  app_pid=''
}

# A private home, so the reader's data, WebKit's and GTK's stay in the test's folder.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache"
mkdir -p "$HOME"
unset QUOREL_SHELL
"$exe" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

wait_for_window 'Quorel PDF'
grep -q '^http://127\.0\.0\.1:[0-9]*/launch?token=[0-9a-f]\{64\}$' "$work/app.out" || fail "no launch URL line on standard output"
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "1280x800" ] || fail "window is $geometry, expected 1280x800"
xprop -id "$window" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "the window has no 32 x 32 icon"
echo "window $window, $geometry, with its icon"

painted=0
for _ in $(seq $((PAINT_TIMEOUT_S * 2))); do
  import -window "$window" "$work/window.png" 2>/dev/null || true
  colours=$(convert "$work/window.png" -format '%k' info: 2>/dev/null || echo 0)
  if [ "$colours" -ge "$PAINTED_MIN_COLOURS" ]; then painted=1; break; fi
  sleep 0.5
done
[ "$painted" = 1 ] || fail "the page was not painted within ${PAINT_TIMEOUT_S}s (the view has $colours colours)"
mkdir -p "$artifacts"
import -window root "$artifacts/window.png"
echo "page painted ($colours colours); screenshot in $artifacts/window.png"

"$close_window" "$window"
wait_for_exit
[ "$status" = 0 ] || fail "the reader ended with status $status after its window was closed"
echo "window closed; the reader ended with status 0"

if [ "$(id -u)" != 0 ]; then
  echo "1 passed, 0 failed (the start-up failure is shown only to root, which can give a folder to another user)"
  exit 0
fi
rm -rf "$XDG_DATA_HOME"
mkdir -p "$XDG_DATA_HOME/app.quorel.pdf"
chmod 0777 "$XDG_DATA_HOME/app.quorel.pdf"
chown nobody "$XDG_DATA_HOME/app.quorel.pdf"
"$exe" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_for_window 'Quorel PDF cannot start'
kill -0 "$app_pid" 2>/dev/null || fail "the reader ended before its failure was closed"
"$close_window" "$window"
wait_for_exit
[ "$status" = 1 ] || fail "the reader ended with status $status after its failure was closed, expected 1"
grep -qF "setup hook failed: the data folder $XDG_DATA_HOME/app.quorel.pdf belongs to another user" "$work/app.err" ||
  fail "standard error does not name the data folder and why"
[ -z "$(ls -A "$XDG_DATA_HOME/app.quorel.pdf")" ] || fail "the data folder of another user was written to"
echo "a data folder of another user: the window said why, the reader ended with status 1"
echo "2 passed, 0 failed"
