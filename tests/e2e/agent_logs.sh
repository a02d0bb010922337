#!/usr/bin/env bash
# `nolvane logs` with the real binary on a private /var/log: a missing log,
# the tail, a reader without permission, and --follow ended by SIGINT.
set -euo pipefail
if [ -z "${NOLVANE_E2E_INNER:-}" ]; then
  NOLVANE_E2E_INNER=1 exec unshare --pid --fork --mount-proc --mount --propagation private bash "$0" "$@"
fi
: "${NOLVANE_BUILD:?NOLVANE_BUILD must name the build directory}"
NOLVANE="$NOLVANE_BUILD/cmd/nolvane/nolvane"
LOG=/var/log/nolvane.log
WORK=$(mktemp -d)
follower=""
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cleanup() {
  [ -n "$follower" ] && kill -KILL "$follower" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
[ -x "$NOLVANE" ] || fail "missing $NOLVANE"
mount -t tmpfs -o mode=0755 tmpfs /var/log

echo "--- missing log: two lines, status 0"
"$NOLVANE" logs >"$WORK/out" 2>"$WORK/err" || fail "status $? for a missing log"
[ -s "$WORK/out" ] && fail "data printed for a missing log"
diff -u - "$WORK/err" <<'TXT' || fail "missing-log text"
nolvane: reading /var/log/nolvane.log
nolvane: log file doesn't exist yet — the agent hasn't written anything.
         Try `nolvane --token=<token>` to start it first, then re-run this.
TXT

echo "--- tail"
seq 1 500 | sed 's/^/line /' >"$LOG"
chmod 0644 "$LOG"
"$NOLVANE" logs --lines 3 >"$WORK/out" 2>/dev/null || fail "tail status $?"
printf 'line 498\nline 499\nline 500\n' | cmp -s - "$WORK/out" || fail "tail: $(cat "$WORK/out")"
[ "$("$NOLVANE" logs 2>/dev/null | wc -l)" = 200 ] || fail "default is not 200 lines"

echo "--- a reader without permission: two lines and the error, status 1"
chmod 0600 "$LOG"
rc=0
setpriv --reuid=65534 --regid=65534 --clear-groups "$NOLVANE" logs >"$WORK/out" 2>"$WORK/err" || rc=$?
((rc == 1)) || fail "status $rc for an unreadable log"
sed -n 2,3p "$WORK/err" | diff -u - <(printf '%s\n' \
  "nolvane: can't read the log file as this user (file is mode 0600 owned by root)." \
  "         Try: sudo nolvane logs") || fail "permission text"
grep -q 'nolvane logs: open /var/log/nolvane.log: permission denied$' "$WORK/err" || fail "error line: $(cat "$WORK/err")"
chmod 0644 "$LOG"

echo "--- --follow prints appended lines; SIGINT ends it with status 0"
set -m  # a background job of a script would otherwise ignore SIGINT
"$NOLVANE" logs --follow --lines 1 >"$WORK/follow" 2>"$WORK/err" &
follower=$!
set +m
for _ in $(seq 50); do grep -q -- '--follow active' "$WORK/err" && break; sleep 0.1; done
grep -q -- '--follow active' "$WORK/err" || fail "follow did not start"
echo "appended while following" >>"$LOG"
for _ in $(seq 50); do grep -q 'appended while following' "$WORK/follow" && break; sleep 0.1; done
printf 'line 500\nappended while following\n' | cmp -s - "$WORK/follow" || fail "followed: $(cat "$WORK/follow")"
kill -INT "$follower"
rc=0
for _ in $(seq 50); do kill -0 "$follower" 2>/dev/null || break; sleep 0.1; done
kill -0 "$follower" 2>/dev/null && fail "follow still running after SIGINT"
wait "$follower" || rc=$?
follower=""
((rc == 0)) || fail "follow ended with status $rc"
grep -q 'nolvane logs:' "$WORK/err" && fail "error reported after SIGINT: $(cat "$WORK/err")"
echo PASS
