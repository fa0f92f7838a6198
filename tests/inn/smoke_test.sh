#!/bin/bash
# Smoke test of the private INN instance: reader login, groups, injection and
# reading back. Installs nothing; exits 0 on success, 1 on failure.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
inst=$here/inn-instance

fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x /usr/lib/news/bin/innd ] || fail "inn2 is not installed (scripts/lib/deps.sh inn2)"

dir=$(mktemp -d "${TMPDIR:-/tmp}/inn-smoke.XXXXXX") || fail "mktemp"
# stop is harmless when nothing runs, so it is always tried.
cleanup() {
    "$inst" stop "$dir" || echo "WARNING: stopping the instance in $dir failed" >&2
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Sends COMMANDs on one connection; the replies land in $reply.
talk() { reply=$("$inst" nntp "$@") || fail "nntp $*"; }

# The Nth status line in $reply must start with CODE.
expect() {
    local n=$1 code=$2 line
    line=$(printf '%s\n' "$reply" | grep -E '^[0-9]{3}( |$)' | sed -n "${n}p")
    case $line in
        "$code"*) ;;
        *) fail "reply $n: wanted $code, got '${line}'"$'\n'"$reply" ;;
    esac
}

port=$("$inst" start "$dir" --auth alice:s3cret) || fail "start"
[[ $port =~ ^[0-9]+$ ]] || fail "start printed '$port', not a port"
[ "$(cat "$dir/port")" = "$port" ] || fail "DIR/port does not match"
pid=$(cat "$dir/innd.pid") || fail "no DIR/innd.pid"

talk "$dir" "AUTHINFO USER alice" "AUTHINFO PASS wrong" "AUTHINFO PASS s3cret"
expect 1 200   # greeting: 200 even though it says "no posting" before login
expect 2 381
expect 3 481
expect 4 281

"$inst" newgroup "$dir" smoke.one || fail "newgroup smoke.one"
"$inst" newgroup "$dir" smoke.two y "Second smoke group" || fail "newgroup smoke.two"

"$inst" gen smoke.one 3 smoke >"$dir/tmp/batch" || fail "gen"
[ "$(grep -c '^#! rnews ' "$dir/tmp/batch")" = 3 ] || fail "gen did not write 3 articles"
"$inst" inject "$dir" "$dir/tmp/batch" || fail "inject"

talk --login "$dir" "GROUP smoke.one" "ARTICLE 1" "GROUP smoke.two"
expect 2 "211 3 1 3 smoke.one"
expect 3 "220 1 <smoke.1@inntest.invalid>"
expect 4 "211 0 1 0 smoke.two"
printf '%s\n' "$reply" | grep -qx 'Message-ID: <smoke.1@inntest.invalid>' ||
    fail "ARTICLE 1 lacks its Message-ID"$'\n'"$reply"
# A body line starting with "." must come dot-stuffed.
printf '%s\n' "$reply" | grep -q '^\.\.This line begins with a dot\.$' ||
    fail "ARTICLE 1 body is not dot-stuffed"$'\n'"$reply"

"$inst" stop "$dir" || fail "stop"
state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
[ -z "$state" ] || [ "$state" = Z ] || fail "innd (PID $pid) still running after stop"
[ ! -e "$dir/innd.pid" ] || fail "DIR/innd.pid left behind"

echo "PASS: inn smoke test (port $port)"
