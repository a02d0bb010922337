#!/usr/bin/env bash
# start --foreground: the supervision loop in the terminal's process, log
# lines without the daemon's prefix, and on SIGINT a full teardown and exit
# status 0, even when more signals arrive during that teardown.
TAG=afore
source "$(dirname "$0")/libagent.sh"
setup

host_snapshot >"$WORK/before"

# A firewall front end that answers slowly: every teardown step that asks
# it takes a second, so later signals land in the middle of the teardown.
mkdir -p "$WORK/bin"
printf '#!/bin/sh\nsleep 1\necho "Status: inactive"\n' >"$WORK/bin/ufw"
chmod 755 "$WORK/bin/ufw"

ip netns exec "$NS_DEV" env PATH="$WORK/bin:$PATH" "$NOLVANE" start --foreground --token="$TOKEN" \
  --server="$HUB_URL" >"$WORK/fg.out" 2>&1 &
pid=$!
PIDS+=("$pid")
wait_connected 30 || fail "not connected"
for _ in $(seq 50); do grep -qF "hub: first handshake OK" "$WORK/fg.out" && break; sleep 0.2; done
[ "$(pgrep -x nolvane)" = "$pid" ] || fail "not the foreground process alone: $(pgrep -x nolvane | tr '\n' ' ')"
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} tunnel up on nolvane0 — device reachable on assigned addresses$' \
  "$WORK/fg.out" || fail "no unprefixed tunnel line"
grep -qF "[nolvan]" "$WORK/fg.out" /var/log/nolvane.log && fail "daemon prefix in the foreground"
grep -qF "detached as pid" "$WORK/fg.out" && fail "detached"

note "SIGINT, then SIGTERM and SIGINT during the teardown"
kill -INT "$pid"
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "gone before the teardown could take its time"
kill -TERM "$pid"
kill -INT "$pid"
wait_gone "$pid" 20 || fail "still running 20s after SIGINT"
rc=0
wait "$pid" || rc=$?
cat "$WORK/fg.out"
((rc == 0)) || fail "exit status $rc"
grep -qE '^[0-9/]{10} [0-9:]{8} nolvane: ' "$WORK/fg.out" && fail "an error was reported"
[ -e /etc/nolvane/status.json ] && fail "status file left"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "interface left"
host_snapshot >"$WORK/after"
diff -u "$WORK/before" "$WORK/after" || fail "host configuration not restored"
echo PASS
