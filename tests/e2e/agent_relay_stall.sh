#!/usr/bin/env bash
# A relay that stops reading mid-transfer (its TCP black-holed on the
# device's side): the daemon keeps its status current, closes the stalled
# relay connection, dials again once the path is back, and `stop` ends it
# even while a write is stuck on the stalled relay.
TAG=astll
source "$(dirname "$0")/libagent.sh"
setup --relay-endpoint="wss://$HUB_IP:8443/relay"

relay_stat() { in_hub curl -sS --max-time 5 "$CTL/_control/relay" | jq -r ".$1"; }
block_relay() {
  in_dev iptables -A OUTPUT -p tcp -d "$HUB_IP" --dport 8443 -j DROP
  in_dev iptables -A INPUT -p tcp -s "$HUB_IP" --sport 8443 -j DROP
}
unblock_relay() {
  in_dev iptables -D OUTPUT -p tcp -d "$HUB_IP" --dport 8443 -j DROP
  in_dev iptables -D INPUT -p tcp -s "$HUB_IP" --sport 8443 -j DROP
}
# Enough tunnel traffic to fill the socket buffers of a relay that takes
# nothing: about 1 MB/s for $1 seconds, ending by itself.
traffic() {
  in_dev ping -q -i 0.002 -s 1200 -w "$1" 10.66.0.1 >/dev/null 2>&1 &
  PIDS+=($!)
}
updated_at() { jq -r '.updated_at // 0' /etc/nolvane/status.json 2>/dev/null || echo 0; }

out=$(nolvane --token="$TOKEN" --server="$HUB_URL" --transport=tcp 2>&1) || fail "start failed: $out"
pid=$(sed -n 's/^nolvane: detached as pid \([0-9]*\)$/\1/p' <<<"$out")
[ -n "$pid" ] || fail "no daemon pid in: $out"
wait_connected 20 || fail "not connected over the relay"
ping_ok 10.66.0.1 || fail "no traffic over the relay"
accepted=$(relay_stat accepted)  # the preflight's trial connection and the daemon's
[ "$(relay_stat sessions)" = 1 ] || fail "relay has $(relay_stat sessions) sessions, want 1"

note "the relay stalls mid-transfer"
traffic 12
sleep 1
block_relay
# Status keeps answering, and the daemon keeps it current, all through the stall.
before=$(updated_at)
for i in $(seq 8); do
  s=$(timeout 5 "$NOLVANE_BUILD/cmd/nolvane/nolvane" status --json 2>&1) && rc=0 || rc=$?
  [ "$rc" = 0 ] || fail "status --json during the stall (round $i): exit $rc: $s"
  [ "$(jq -r .running <<<"$s")" = true ] || fail "status during the stall: $s"
  sleep 1
done
[ "$(updated_at)" -gt "$before" ] || fail "status file not rewritten during the stall"
for _ in $(seq 40); do log_has "wsrelay: write stalled for 5s, connection closed" && break; sleep 0.5; done
log_has "wsrelay: write stalled for 5s, connection closed" || fail "stalled relay connection not closed"

note "the path comes back: the daemon dials the relay again"
unblock_relay
for _ in $(seq 120); do [ "$(relay_stat accepted)" -gt "$accepted" ] && break; sleep 0.5; done
[ "$(relay_stat accepted)" -gt "$accepted" ] || fail "no new relay connection after the stall"
log_has "recovering tunnel (transport lost)" || fail "no recovery line"
for _ in $(seq 20); do ping_ok 10.66.0.1 && break; sleep 0.5; done
ping_ok 10.66.0.1 || fail "no traffic after the stall"

note "stop while a write is stuck on the stalled relay"
traffic 30
sleep 1
block_relay
sleep 2
out=$(nolvane stop 2>&1) || fail "stop failed: $out"
wait_gone "$pid" 15 || fail "daemon still running 15 s after stop"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "interface left after stop"
echo PASS
