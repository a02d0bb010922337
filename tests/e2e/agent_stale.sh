#!/usr/bin/env bash
# A daemon killed with SIGKILL leaves its interface; the next start removes
# it ("removed stale netdev") and connects again with the saved token.
TAG=astal
source "$(dirname "$0")/libagent.sh"
setup

out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
pid=$(sed -n 's/^nolvane: detached as pid \([0-9]*\)$/\1/p' <<<"$out")
wait_connected 20 || fail "not connected"
kill -KILL "$pid"
wait_gone "$pid" 5 || fail "daemon survived SIGKILL"
# The kernel drops a TUN interface with its last file; one that outlives
# its owner is a persistent one, as a crash mid-setup or another tool can
# leave behind. Its host configuration (routes, rules) is left either way.
in_dev ip link show "$IFACE" >/dev/null 2>&1 || in_dev ip tuntap add dev "$IFACE" mode tun

note "leftover status file: not running, data from the file"
s=$(nolvane status --json)
[ "$(jq -r .running <<<"$s")" = false ] || fail "running with no agent"
jq -e 'has("pid") | not' <<<"$s" >/dev/null || fail "pid with no agent"
jq -e '.last_handshake > 0' <<<"$s" >/dev/null || fail "leftover data not shown"

note "next start without a token"
out=$(nolvane start --server="$HUB_URL" 2>&1) || fail "restart failed: $out"
echo "$out"
grep -qF "awaitTunDeviceCleared(nolvane0): removed stale netdev" <<<"$out" || fail "no stale netdev line"
grep -qF "reusing token from /etc/nolvane/state.json" <<<"$out" || fail "token not reused"
grep -qF "reusing existing device identity from /etc/nolvane/state.json" <<<"$out" || fail "key not reused"
wait_connected 20 || fail "not connected after restart"
ping_ok 10.66.0.1 || fail "no traffic after restart"

note "an agent that ignores SIGTERM is killed by the next start"
# A stand-in named like the agent that ignores SIGTERM.
cp "$(command -v sleep)" "$WORK/nolvane"
(trap '' TERM; exec "$WORK/nolvane" 60) &
stub=$!
PIDS+=("$stub")
sleep 0.2
out=$(nolvane start --server="$HUB_URL" 2>&1) || fail "start failed: $out"
grep -qF "survived SIGTERM, escalating to SIGKILL" <<<"$out" || fail "no escalation: $out"
wait_gone "$stub" 2 || fail "stand-in still alive"
wait_connected 20 || fail "not connected after the escalation"
echo PASS
