#!/usr/bin/env bash
# Runs the preview through scripts/virtual-desktop, as scripts/run does on a
# machine without a display, and checks what it says and what it starts: one
# line naming the display and a screenshot command that works, a window
# manager and a tray host on that display, the program's window mapped there,
# and nothing left running once the program has quit.
#   virtual_desktop_test.sh <build dir> <source dir>
set -euo pipefail
build="$1"
source="$2"

tmp="$(mktemp -d)"
runner=""
cleanup() {
  [ -n "$runner" ] && kill "$runner" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
# Qt's X11 platform reads keymap names with strndup past their end
# (libxkbcommon), which the sanitizer's strict string checks would stop.
asan_options="${ASAN_OPTIONS:-}"
export ASAN_OPTIONS="${asan_options//strict_string_checks=1/strict_string_checks=0}"

"$source/scripts/virtual-desktop" "$build/native-app/walkora-preview" >"$tmp/out.log" 2>"$tmp/err.log" &
runner=$!

# Waits up to two minutes (a sanitized build starts slowly).
wait_for() {
  for _ in $(seq 1200); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$runner" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

wait_for grep -q "look at it with" "$tmp/out.log" ||
  fail "no line about the display: $(cat "$tmp/out.log" "$tmp/err.log")"
line="$(grep "look at it with" "$tmp/out.log")"
[ "$(grep -c . "$tmp/out.log")" = 1 ] || fail "more than one line: $(cat "$tmp/out.log")"
display="$(sed -n 's/.* on the virtual display \(:[0-9]*\) .*/\1/p' <<<"$line")"
[ -n "$display" ] || fail "the line names no display: $line"
[[ "$line" == "walkora-preview runs on the virtual display $display (Xvfb with openbox and trayer); look at it with: xwd -root -display $display -out screen.xwd" ]] ||
  fail "unexpected line: $line"

xprop -display "$display" -root _NET_SUPPORTING_WM_CHECK | grep "window id" >/dev/null ||
  fail "no window manager on $display"
xwininfo -display "$display" -root -tree | grep '"panel"' >/dev/null || fail "no tray host on $display"
wait_for sh -c "xwininfo -display $display -name 'Walkora (Preview)' | grep IsViewable >/dev/null" ||
  fail "the program's window did not map: $(cat "$tmp/err.log")"

# The screenshot command of the line works as it stands.
(cd "$tmp" && eval "${line#*look at it with: }") || fail "the screenshot command failed"
[ -s "$tmp/screen.xwd" ] || fail "the screenshot command wrote nothing"

# Quitting the program ends the virtual display with it.
pid="$(xprop -display "$display" -name 'Walkora (Preview)' _NET_WM_PID | sed -n 's/.* = //p')"
[ -n "$pid" ] || fail "the window names no process"
kill -TERM "$pid"
status=0
wait "$runner" || status=$?
runner=""
[ "$status" = 0 ] || fail "the run ended with $status: $(cat "$tmp/err.log")"
if xdpyinfo -display "$display" >/dev/null 2>&1; then fail "the virtual display outlived the program"; fi
echo "virtual desktop: all checks passed"
