#!/usr/bin/env bash
# Two runs of scripts/run against one build folder: the second refuses at
# once with one line and leaves the first run's keyring folder, authority
# file and processes as they were; once the first run ends, a run starts
# again. The checkout is a copy holding scripts/run and its list of games,
# with the dependency installer, CMake, the stand-in and the program
# replaced by small scripts;
# the keyring and the session bus are the real ones.
#   run_once_test.sh <source dir>
set -euo pipefail
source="$1"

tmp="$(mktemp -d)"
first=""
cleanup() {
  touch "$tmp/stop"
  [ -z "$first" ] || wait "$first" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

checkout="$tmp/checkout"
build="$checkout/build/dev"
mkdir -p "$checkout/scripts" "$checkout/tests/data/stand_in" "$build/native-app" "$tmp/bin"
cp "$source/scripts/run" "$checkout/scripts/run"
cp "$source/tests/data/stand_in/games" "$checkout/tests/data/stand_in/games"
printf '#!/bin/sh\nexit 0\n' >"$checkout/scripts/install-deps"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/cmake"
cat >"$build/CMakeCache.txt" <<EOF
WALKORA_STAND_IN_CA_FILE:FILEPATH=$build/stand-in/ca.pem
EOF
# The stand-in writes the port it serves on (47398 when asked for any) and
# its authority file, and serves until it is stopped; port 47397 is taken.
cat >"$build/walkora-stand-in" <<'EOF'
#!/bin/sh
while [ $# -gt 0 ]; do
  [ "$1" = --ca-file ] && ca="$2"
  [ "$1" = --port-file ] && port_file="$2"
  [ "$1" = --port ] && port="$2"
  shift
done
if [ "$port" = 47397 ]; then
  echo "walkora-stand-in: cannot serve on 127.0.0.1:47397: Address already in use" >&2
  exit 1
fi
[ "$port" = 0 ] && port=47398
mkdir -p "$(dirname "$ca")" "$(dirname "$port_file")"
echo "$port" >"$port_file"
echo authority >"$ca"
exec sleep 600
EOF
# The program notes its process and the stand-in's port it was given, and
# runs until the test says stop.
cat >"$build/native-app/walkora-stand-in-client" <<EOF
#!/bin/sh
echo "\$WALKORA_STAND_IN_PORT" >"$tmp/program.port"
echo \$\$ >"$tmp/program.pid"
for _ in \$(seq 3000); do
  [ -e "$tmp/stop" ] && exit 0
  sleep 0.1
done
exit 1
EOF
chmod +x "$checkout/scripts/"* "$tmp/bin/cmake" "$build/walkora-stand-in" \
  "$build/native-app/walkora-stand-in-client"
export PATH="$tmp/bin:$PATH" DISPLAY=:stand-in
unset WALKORA_DEV_SESSION WAYLAND_DISPLAY WALKORA_STAND_IN_PORT

# The waits are bounded only so that a failure ends; a loaded machine may
# take many seconds.
wait_for_program() {
  for _ in $(seq 1200); do
    [ -s "$tmp/program.pid" ] && return 0
    sleep 0.1
  done
  return 1
}

"$checkout/scripts/run" >"$tmp/first.log" 2>&1 &
first=$!
wait_for_program || { fail "the first run did not start: $(cat "$tmp/first.log")"; exit 1; }
program="$(cat "$tmp/program.pid")"
[ "$(cat "$tmp/program.port")" = 47398 ] ||
  fail "the program was not told the port the stand-in chose: $(cat "$tmp/program.port")"
ca="$build/stand-in/ca.pem"
[ -s "$ca" ] || fail "the first run's stand-in wrote no authority file"
ca_before="$(stat -c '%i %Y' "$ca")"
keyrings="$build/home/data/keyrings"
mkdir -p "$keyrings"
echo mark >"$keyrings/first-run-mark"

status=0
timeout 300 "$checkout/scripts/run" >"$tmp/second.out" 2>"$tmp/second.err" || status=$?
[ "$status" -ne 0 ] || fail "a second run started while the first runs"
[ "$(wc -l <"$tmp/second.err")" = 1 ] || fail "the second run did not say one line: $(cat "$tmp/second.err")"
grep -q -F "scripts/run is already running from this checkout (process $first)" "$tmp/second.err" ||
  fail "the second run does not say a run is going: $(cat "$tmp/second.err")"
grep -q -F "Ctrl+C" "$tmp/second.err" || fail "the second run does not say how to end the first"
[ ! -s "$tmp/second.out" ] || fail "the second run printed: $(cat "$tmp/second.out")"
[ -f "$keyrings/first-run-mark" ] || fail "the second run deleted the first run's keyring folder"
[ "$(stat -c '%i %Y' "$ca" 2>/dev/null)" = "$ca_before" ] ||
  fail "the second run touched the first run's authority file"
kill -0 "$program" 2>/dev/null || fail "the first run's program ended"
kill -0 "$first" 2>/dev/null || fail "the first run ended"

# The lock goes with the run: once the first run ends, a run starts again
# (and ends at once, since the word to stop is already there).
touch "$tmp/stop"
wait "$first" || fail "the first run did not end cleanly: $(cat "$tmp/first.log")"
first=""
rm -f "$tmp/program.pid"
"$checkout/scripts/run" >"$tmp/third.log" 2>&1 || fail "a run after the first did not start: $(cat "$tmp/third.log")"
[ -s "$tmp/program.pid" ] || fail "a run after the first did not start its program"

# A port named by the user is the stand-in's; one that is taken, or that is
# no port, ends the run with one sentence naming it and how to choose another.
rm -f "$tmp/program.pid"
WALKORA_STAND_IN_PORT=47396 "$checkout/scripts/run" >"$tmp/named.log" 2>&1 ||
  fail "a run on a named port did not start: $(cat "$tmp/named.log")"
[ "$(cat "$tmp/program.port")" = 47396 ] || fail "the program was not told the named port"
for port in 47397 70000 abc; do
  rm -f "$tmp/program.pid"
  status=0
  WALKORA_STAND_IN_PORT="$port" "$checkout/scripts/run" >"$tmp/taken.out" 2>"$tmp/taken.err" || status=$?
  [ "$status" -ne 0 ] || fail "a run on port $port did not fail"
  [ ! -e "$tmp/program.pid" ] || fail "a run on port $port started the program"
  grep -q -F "$port" "$tmp/taken.err" || fail "a run on port $port does not name it: $(cat "$tmp/taken.err")"
  grep -q -F "WALKORA_STAND_IN_PORT" "$tmp/taken.err" ||
    fail "a run on port $port does not say how to choose another: $(cat "$tmp/taken.err")"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "run once: all checks passed"
