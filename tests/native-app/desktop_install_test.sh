#!/usr/bin/env bash
# Installs the program into a throw-away home, as a user's `cmake --install`
# would, and checks that a "com.walkora.desktop:" link reaches it: the files,
# a valid desktop entry, the default handler, the hand-back of a link to the
# running program through xdg-open (its window shows), a prefix the desktop
# does not search refused with what to do, a staged install that registers
# nothing, and an uninstall that leaves nothing behind: neither its files nor
# the start-at-login entry that the program wrote at its first start (while
# another installation's entry stays).
#   desktop_install_test.sh <cmake> <build dir> <source dir>
set -euo pipefail
cmake="$1"
build="$2"
source="$3"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_line() { grep -q -x -F -- "$2" "$1" || fail "$1 lacks the line: $2"; }

export HOME="$tmp/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_DIRS="$tmp/no-system-data"
export XDG_CONFIG_DIRS="$tmp/no-system-config"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID XDG_MENU_PREFIX
mkdir -p "$XDG_CONFIG_HOME"
# Another application's choice, which install and uninstall must keep.
printf '[Default Applications]\ntext/plain=other-editor.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"

entry_name=com.walkora.desktop.desktop
scheme_type=x-scheme-handler/com.walkora.desktop

check_install() {
  local prefix="$1" exec_program="$2"
  local entry="$prefix/share/applications/$entry_name"
  [ -x "$prefix/bin/walkora" ] || fail "the program is not installed in $prefix/bin"
  for size in 32 128; do
    local icon="$prefix/share/icons/hicolor/${size}x${size}/apps/com.walkora.desktop.png"
    file "$icon" | grep "PNG image data, $size x $size" >/dev/null || fail "no ${size}x${size} icon at $icon"
  done
  [ -f "$entry" ] || { fail "no desktop entry at $entry"; return; }
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"
  expect_line "$entry" "Exec=$exec_program %u"
  expect_line "$entry" "MimeType=$scheme_type;"
  expect_line "$entry" "Icon=com.walkora.desktop"
  expect_line "$entry" "Categories=Utility;"
  expect_line "$entry" "StartupNotify=false"
  grep -q -F "$scheme_type=$entry_name" "$prefix/share/applications/mimeinfo.cache" ||
    fail "the application cache does not list the entry for $scheme_type"

  # The start-at-login entry comes from the same template.
  local autostart="$build/native-app/desktop/autostart/com.walkora.desktop.desktop"
  desktop-file-validate "$autostart" || fail "desktop-file-validate refuses $autostart"
  expect_line "$autostart" "Exec=$exec_program --autostart"
  grep -q '^MimeType=' "$autostart" && fail "the start-at-login entry claims the link scheme"

  # xdg-mime's query splits data folders at spaces, so a spaced prefix is
  # checked in the user's list it reads from.
  if [[ "$prefix" == *" "* ]]; then
    expect_line "$XDG_CONFIG_HOME/mimeapps.list" "$scheme_type=$entry_name"
  else
    local handler
    handler="$(xdg-mime query default "$scheme_type")"
    [ "$handler" = "$entry_name" ] || fail "xdg-mime names '$handler' as the handler of $scheme_type"
  fi
  expect_line "$XDG_CONFIG_HOME/mimeapps.list" "text/plain=other-editor.desktop"
}

check_uninstalled() {
  local prefix="$1"
  "$source/scripts/uninstall" --prefix "$prefix" >"$tmp/uninstall.log"
  local left
  left="$(find "$prefix" -type f 2>/dev/null)"
  [ -z "$left" ] || fail "uninstall left files behind: $left"
  [ -z "$(xdg-mime query default "$scheme_type")" ] || fail "a handler of $scheme_type remains"
  [ "$(grep -v -E '^(\[.*\])?$' "$XDG_CONFIG_HOME/mimeapps.list")" = "text/plain=other-editor.desktop" ] ||
    fail "uninstall changed another application's choice: $(cat "$XDG_CONFIG_HOME/mimeapps.list")"
}

# A user's install: the prefix is ~/.local, whose share is XDG_DATA_HOME.
prefix="$HOME/.local"
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
check_install "$prefix" "$prefix/bin/walkora"
# Installing again changes nothing.
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
check_install "$prefix" "$prefix/bin/walkora"
[ "$(grep -c -F "$scheme_type=" "$XDG_CONFIG_HOME/mimeapps.list")" = 1 ] || fail "a second install repeats the handler line"

# The hand-back: with the program running at login (tray icon only, on a
# virtual display with a tray host), opening a sign-in link starts a second
# process through the entry, which hands the link to the running one and ends
# at once with success and nothing to say; the running one then shows its
# window.
hand_back() (
  local start=$failures
  export XDG_DATA_DIRS="$XDG_DATA_HOME" XDG_DATA_HOME="$tmp/program-data"
  export XDG_RUNTIME_DIR="$tmp/runtime" QT_QPA_PLATFORM=xcb
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus"
  # Qt's X11 platform reads keymap names with strndup past their end
  # (libxkbcommon), which the sanitizer's strict string checks would stop.
  local asan_options="${ASAN_OPTIONS:-}"
  export ASAN_OPTIONS="${asan_options//strict_string_checks=1/strict_string_checks=0}"
  # The display below is a private one without access control: an
  # authority file of the display the tests run on does not belong to it.
  unset WAYLAND_DISPLAY BROWSER XAUTHORITY
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  local pids=()
  trap 'for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done' EXIT
  # Without -noreset the server resets each time its last client leaves and
  # refuses the clients that connect meanwhile: the look for trayer's panel
  # below could make trayer's own start fail.
  Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
  pids+=("$!")
  # The waits are bounded only so that a failure ends; a loaded machine may
  # take many seconds for each.
  for _ in $(seq 600); do grep -q . "$tmp/display" && break; sleep 0.1; done
  grep -q . "$tmp/display" || { fail "Xvfb did not start"; return 1; }
  export DISPLAY=":$(head -n 1 "$tmp/display")"
  trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
  local tray=$!
  pids+=("$tray")
  local panel=1
  for _ in $(seq 600); do
    xwininfo -root -tree 2>/dev/null | grep '"panel"' >/dev/null && { panel=0; break; }
    kill -0 "$tray" 2>/dev/null || break
    sleep 0.1
  done
  [ "$panel" = 0 ] || { fail "trayer did not show its panel"; return 1; }
  # The main window: a top-level window named Walkora that is shown (the
  # tray icon's window lives inside the tray host's panel).
  window_shown() {
    local id
    for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) "Walkora".*/\1/p'); do
      xwininfo -id "$id" | grep IsViewable >/dev/null && return 0
    done
    return 1
  }

  "$prefix/bin/walkora" --autostart </dev/null >"$tmp/first.log" 2>&1 &
  local first=$!
  pids+=("$first")
  local marker="$XDG_DATA_HOME/com.walkora.desktop/native-session-active.json"
  for _ in $(seq 1200); do
    [ -e "$marker" ] || ! kill -0 "$first" 2>/dev/null && break
    sleep 0.1
  done
  if [ ! -e "$marker" ]; then
    fail "the running instance did not start: $(cat "$tmp/first.log")"
    return 1
  fi
  sleep 1
  window_shown && fail "a launch at login showed its window"
  local said
  if ! said="$(xdg-open "com.walkora.desktop://auth/callback#token=abc_DEF-123=" 2>&1)"; then
    fail "xdg-open did not hand the link over: $said"
  fi
  [ -z "$said" ] || fail "the second process said: $said"
  local shown=1
  for _ in $(seq 1200); do
    window_shown && { shown=0; break; }
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  [ "$shown" = 0 ] || fail "the link did not bring up the running instance's window: $(cat "$tmp/first.log")"
  kill -0 "$first" 2>/dev/null || fail "the running instance ended on the hand-over: $(cat "$tmp/first.log")"
  kill -TERM "$first"
  wait "$first" || fail "the running instance did not quit cleanly: $(cat "$tmp/first.log")"
  [ "$failures" -eq "$start" ]
)
hand_back || failures=$((failures + 1))
# The first start registered the program to start at login; the uninstall
# takes that entry with the program.
autostart="$XDG_CONFIG_HOME/autostart/$entry_name"
[ -f "$autostart" ] || fail "the first start wrote no start-at-login entry"
check_uninstalled "$prefix"
[ ! -e "$autostart" ] || fail "uninstall left the start-at-login entry: $(cat "$autostart")"
expect_line "$tmp/uninstall.log" "Removed the start-at-login entry $autostart"
# The user's data stays, and the uninstall says where it is and how it goes.
data_folder="$tmp/program-data/com.walkora.desktop"
if [ -d "$data_folder" ]; then
  XDG_DATA_HOME="$tmp/program-data" "$source/scripts/uninstall" --prefix "$prefix" >"$tmp/kept.log"
  [ -d "$data_folder" ] || fail "uninstall removed the user's data folder"
  grep -q -F "Kept your data in $data_folder" "$tmp/kept.log" ||
    fail "uninstall does not name the kept data folder: $(cat "$tmp/kept.log")"
  grep -q -F "rm -rf -- '$data_folder'" "$tmp/kept.log" ||
    fail "uninstall does not say how to remove the data folder: $(cat "$tmp/kept.log")"
else
  fail "the program's first start wrote no data folder"
fi

# A prefix whose share folder the desktop does not search: the install says
# what to add to XDG_DATA_DIRS and fails, since no link would reach the
# program; with the folder added it succeeds.
opt="$tmp/opt/walkora"
if "$cmake" --install "$build" --prefix "$opt" >"$tmp/install.log" 2>&1; then
  fail "an install whose entry the desktop cannot find succeeded"
fi
# CMake wraps the message's lines.
tr -s ' \n' '  ' <"$tmp/install.log" | grep -F "Add $opt/share to XDG_DATA_DIRS" >/dev/null ||
  fail "the failed install does not say what to add: $(cat "$tmp/install.log")"
grep -q "Registered" "$tmp/install.log" && fail "the failed install says it registered the handler"
XDG_DATA_DIRS="$opt/share:$XDG_DATA_DIRS" "$cmake" --install "$build" --prefix "$opt" >"$tmp/install.log" 2>&1 ||
  fail "the install failed with its share folder on XDG_DATA_DIRS: $(cat "$tmp/install.log")"
[ "$(XDG_DATA_DIRS="$opt/share" xdg-mime query default "$scheme_type")" = "$entry_name" ] ||
  fail "xdg-mime does not find the entry on XDG_DATA_DIRS"
# Another installation's start-at-login entry is not this one's to remove.
mkdir -p "$(dirname "$autostart")"
printf '[Desktop Entry]\nType=Application\nExec="%s" --installed-identity --autostart\n' \
  "$HOME/.local/bin/walkora" >"$autostart"
check_uninstalled "$opt"
[ -f "$autostart" ] || fail "uninstall removed another installation's start-at-login entry"
grep -q -F "Kept the start-at-login entry $autostart" "$tmp/uninstall.log" ||
  fail "uninstall does not say it kept another installation's start-at-login entry"
rm -f "$autostart"

# A prefix with a space and shell characters is quoted in Exec, so the
# launcher still runs the installed program.
odd="$HOME/my apps \$HOME"
export XDG_DATA_HOME="$odd/share"
"$cmake" --install "$build" --prefix "$odd" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
check_install "$odd" "\"$HOME/my apps \\\\\$HOME/bin/walkora\""
# The entry as the program quotes such a path.
printf '[Desktop Entry]\nType=Application\nExec="%s" --installed-identity --autostart\n' \
  "$HOME/my apps \\\\\$HOME/bin/walkora" >"$autostart"
check_uninstalled "$odd"
[ ! -e "$autostart" ] || fail "uninstall left the start-at-login entry of a quoted path: $(cat "$autostart")"

# A staged install (packaging) writes only below DESTDIR and registers nothing.
before="$(cat "$XDG_CONFIG_HOME/mimeapps.list")"
DESTDIR="$tmp/stage" "$cmake" --install "$build" --prefix /usr >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
desktop-file-validate "$tmp/stage/usr/share/applications/$entry_name" || fail "the staged entry is not valid"
expect_line "$tmp/stage/usr/share/applications/$entry_name" "Exec=/usr/bin/walkora %u"
[ ! -e "$tmp/stage/usr/share/applications/mimeinfo.cache" ] || fail "a staged install refreshed the cache"
[ "$(cat "$XDG_CONFIG_HOME/mimeapps.list")" = "$before" ] || fail "a staged install changed the user's handlers"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "desktop install: all checks passed"
