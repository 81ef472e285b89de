#!/usr/bin/env bash
# scripts/format --check against stand-ins for clang-format put first on
# PATH: it passes only when the tool ran and found nothing; a tool that is
# missing (status 127), fails, crashes or reports unformatted files fails
# the check.
#   format_test.sh <source dir>
set -euo pipefail
source="$1"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# check NAME EXPECTED_STATUS STAND_IN_BODY
check() {
  mkdir -p "$tmp/$1"
  printf '#!/usr/bin/env bash\n%s\n' "$3" >"$tmp/$1/clang-format-16"
  chmod +x "$tmp/$1/clang-format-16"
  local status=0
  PATH="$tmp/$1:$PATH" "$source/scripts/format" --check >"$tmp/$1/out" 2>&1 || status=$?
  if [ "$status" -ne "$2" ]; then
    fail "$1: exit status $status, expected $2"
    cat "$tmp/$1/out" >&2
  fi
}
check clean 0 'exit 0'
check missing 1 'echo "clang-format-16: command not found" >&2; exit 127'
check broken 1 'echo "error: cannot read .clang-format" >&2; exit 1'
check crashing 1 'kill -SEGV $$'
check differs 1 'echo "native-core/a.cpp:3:1: error: code should be clang-formatted [-Wclang-format-violations]" >&2; exit 1'
grep -q -x -F "  native-core/a.cpp" "$tmp/differs/out" || fail "the unformatted file is not named"

[ "$failures" -eq 0 ]
