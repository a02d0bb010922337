#!/usr/bin/env bash
# Transport "auto" follows the network: UDP to the hub blocked -> the daemon
# moves to the relay; unblocked -> back to UDP and the relay connection
# closes; a flapping UDP moves it at most once per hold time. With
# --transport=udp no relay is ever used. The switch times are shortened
# through NOLVANE_SWITCH_TIMES, so the bounds below are those times plus
# slack (the defaults are minutes).
TAG=atsw
source "$(dirname "$0")/libagent.sh"
setup --relay-endpoint="wss://$HUB_IP:8443/relay"

HOLD=15
TIMES="stale=30s,heal-wait=4s,trial=4s,hold=${HOLD}s,probe=3s,probe-max=6s,linger=3s"
# Stale 30 s (measured from the last handshake, just before the block) +
# heal wait 4 s + a 1 s tick + the relay handshake. The stale time stays
# above the span of the no-loss ping below, so no heal (which re-opens the
# UDP socket) falls inside it.
TO_RELAY_BOUND=50
# Hold 15 s + probe back-off 6 s + trial 4 s.
TO_UDP_BOUND=35

block_udp() {
  in_dev iptables -A OUTPUT -p udp -d "$HUB_IP" --dport 51820 -j DROP
  in_dev iptables -A INPUT -p udp -s "$HUB_IP" --sport 51820 -j DROP
}
unblock_udp() {
  in_dev iptables -D OUTPUT -p udp -d "$HUB_IP" --dport 51820 -j DROP 2>/dev/null || true
  in_dev iptables -D INPUT -p udp -s "$HUB_IP" --sport 51820 -j DROP 2>/dev/null || true
}
transport() { nolvane status --json | jq -r .transport; }
# Established relay connections from the device, as the hub sees them.
relay_conns() { in_hub ss -Htn state established "( sport = :8443 )" | grep -c "$DEV_IP" || true; }
# Seconds until `status --json` shows transport $1, or fails after $2 seconds.
wait_transport() {
  local start=$SECONDS
  while ((SECONDS - start <= $2)); do
    [ "$(transport)" = "$1" ] && { echo $((SECONDS - start)); return 0; }
    sleep 0.5
  done
  return 1
}
# Waits up to $3 seconds for `status --json` to show $2 in key $1.
wait_json() {
  for _ in $(seq $(($3 * 2))); do
    [ "$(nolvane status --json | jq -r ".$1")" = "$2" ] && return 0
    sleep 0.5
  done
  return 1
}
# The time of each switch line in the log, as Unix seconds.
switch_times() {
  grep -F "transport: switched" /var/log/nolvane.log | grep -oE "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}" |
    while read -r d t; do date -d "${d//\//-} $t" +%s; done
}

note "auto on UDP"
out=$(agent NOLVANE_SWITCH_TIMES="$TIMES" "$NOLVANE" --token="$TOKEN" --server="$HUB_URL" 2>&1) ||
  fail "start failed: $out"
wait_connected 20 || fail "not connected"
s=$(nolvane status --json)
[ "$(jq -r .transport <<<"$s")" = udp ] || fail "not on udp: $s"
[ "$(jq -r .transport_choice <<<"$s")" = auto ] || fail "choice not auto: $s"
[ "$(jq -r .transport_choice /etc/nolvane/state.json)" = auto ] || fail "choice not saved"
[ "$(relay_conns)" = 0 ] || fail "relay open while on udp"

note "UDP blocked -> relay within ${TO_RELAY_BOUND}s"
block_udp
took=$(wait_transport tcp "$TO_RELAY_BOUND") || fail "not on the relay within ${TO_RELAY_BOUND}s"
echo "moved to the relay ${took}s after UDP was blocked"
wait_json endpoint wsrelay 5 || fail "endpoint not wsrelay: $(nolvane status --json)"
s=$(nolvane status --json)
echo "$s"
jq -e '.transport_switched_at > 0' <<<"$s" >/dev/null || fail "no switch time"
jq -r .transport_switch_reason <<<"$s" | grep -q "^UDP handshake stale for .*, a heal did not help; handshake over the relay OK$" ||
  fail "switch reason"
[ "$(jq -r .transport /etc/nolvane/state.json)" = tcp ] || fail "state transport not saved"
log_has "transport: switched udp -> tcp (UDP handshake stale for" || fail "no switch log line"
ping_ok 10.66.0.1 || fail "IPv4 over the relay"
ping_ok 2001:db8:1400::1 || fail "IPv6 over the relay"
ping_from_hub 10.66.0.2 || fail "hub -> device over the relay"
[ "$(relay_conns)" -ge 1 ] || fail "no relay connection seen at the hub"
nolvane status | grep -qx "transport: tcp (chosen: auto)" || fail "human status transport line"

note "UDP unblocked -> back on UDP within ${TO_UDP_BOUND}s, no packet lost"
in_dev ping -q -i 0.2 -c 140 -W 1 10.66.0.1 >"$WORK/flow.txt" 2>&1 &
flow=$!
PIDS+=("$flow")
sleep 1
unblock_udp
took=$(wait_transport udp "$TO_UDP_BOUND") || fail "not back on UDP within ${TO_UDP_BOUND}s"
echo "back on UDP ${took}s after UDP was unblocked"
wait "$flow" || true
cat "$WORK/flow.txt"
grep -q " 0% packet loss" "$WORK/flow.txt" || fail "packets lost across the move"
s=$(nolvane status --json)
jq -r .transport_switch_reason <<<"$s" | grep -qE "^(UDP probe|network change); handshake over UDP OK$" ||
  fail "switch reason: $s"
log_has "transport: switched tcp -> udp (" || fail "no switch-back log line"
ping_ok 10.66.0.1 || fail "IPv4 over UDP"
ping_from_hub 10.66.0.2 || fail "hub -> device over UDP"
wait_json endpoint "$HUB_IP:51820" 5 || fail "endpoint not UDP: $(nolvane status --json)"
for _ in $(seq 20); do [ "$(relay_conns)" = 0 ] && break; sleep 0.5; done
[ "$(relay_conns)" = 0 ] || fail "relay connection still open"
log_has "transport: relay connection closed (traffic is on UDP)" || fail "no relay close line"

note "flapping UDP: at most one switch per ${HOLD}s"
for _ in $(seq 8); do
  block_udp
  sleep 3
  unblock_udp
  sleep 3
done
sleep 2
prev=""
n=0
while read -r now; do
  if [ -n "$prev" ]; then
    ((now - prev >= HOLD - 1)) || fail "switches $((now - prev))s apart: $(switch_times | tr '\n' ' ')"
  fi
  prev=$now
  n=$((n + 1))
done < <(switch_times)
echo "switches so far: $n"
ping_ok 10.66.0.1 || fail "no traffic after the flapping"

note "--transport=udp never uses the relay"
nolvane stop >/dev/null 2>&1
out=$(agent NOLVANE_SWITCH_TIMES="$TIMES" "$NOLVANE" start --server="$HUB_URL" --transport=udp 2>&1) ||
  fail "udp start failed: $out"
wait_connected 20 || fail "not connected with --transport=udp"
[ "$(jq -r .transport_choice /etc/nolvane/state.json)" = udp ] || fail "choice udp not saved"
lines=$(grep -c "transport: " /var/log/nolvane.log || true)
block_udp
for _ in $(seq 60); do
  [ "$(relay_conns)" = 0 ] || fail "relay used with --transport=udp"
  sleep 0.5
done
[ "$(transport)" = udp ] || fail "transport changed with --transport=udp"
[ "$(grep -c "transport: " /var/log/nolvane.log || true)" = "$lines" ] || fail "switch activity with --transport=udp"
unblock_udp
echo PASS
