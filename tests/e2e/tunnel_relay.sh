#!/usr/bin/env bash
# A Tunnel over the WebSocket relay when UDP to the hub is dropped: the dev
# hub's relay (TLS) forwards to wireguard-go as the hub's WireGuard, each in
# its own network namespace. The plain UDP tunnel gets no handshake; the
# relay bind does, Stats names the endpoint "wsrelay", traffic flows, and
# Rebind dials and authenticates a fresh relay connection. A relay that
# refuses the upgrade fails Up and leaves nothing behind.
TAG=tunrel
SUBNET=6
source "$(dirname "$0")/libtunnel.sh"

setup_hub
# UDP between device and hub is blocked; TCP to the relay is not.
in_dev iptables -A OUTPUT -p udp -d "$HUB_IP" -j DROP
in_dev iptables -A INPUT -p udp -s "$HUB_IP" -j DROP

note "plain UDP gets no handshake"
start_probe --name "${TAG}udp" "${TUNNEL_ARGS[@]}"
expect up ok
expect "handshake 4" "error: no handshake"
expect down ok
stop_probe

note "relay bind"
start_probe --name "$DEV_IF" "${TUNNEL_ARGS[@]}" "${RELAY_ARGS[@]}"
expect up ok
say "handshake 10"
[[ $reply == ok* ]] || fail "no handshake over the relay: $reply"
in_dev ping -c 3 -i 0.3 -W 2 10.66.0.1 >/dev/null || fail "no ping over the relay"
say stats
[[ $reply =~ ^endpoint=wsrelay\ rx=([0-9]+)\ tx=([0-9]+)\ handshake=[1-9][0-9]*$ ]] || fail "stats: $reply"
((BASH_REMATCH[1] > 0 && BASH_REMATCH[2] > 0)) || fail "stats counters: $reply"
[[ $(relay_stat accepted) == 1 ]] || fail "relay accepted $(relay_stat accepted) connections, want 1"

note "rebind dials and authenticates again"
expect rebind ok
[[ $(relay_stat accepted) == 2 ]] || fail "after rebind the relay accepted $(relay_stat accepted), want 2"
in_dev ping -c 3 -i 0.3 -W 2 10.66.0.1 >/dev/null || fail "no ping after rebind"
say stats
[[ $reply == endpoint=wsrelay* ]] || fail "stats after rebind: $reply"

note "after the relay closes the connection, rebind recovers"
in_hub curl -sS --max-time 5 -X POST http://127.0.0.1:8080/_control/relay \
  -d '{"action": "close", "code": 1001, "reason": "going away"}' >/dev/null
for _ in $(seq 50); do [[ $(relay_stat sessions) == 0 ]] && break; sleep 0.1; done
[[ $(relay_stat sessions) == 0 ]] || fail "relay session still open after close"
expect rebind ok
[[ $(relay_stat accepted) == 3 ]] || fail "after the relay's close the rebind made $(relay_stat accepted) connections in all, want 3"
in_dev ping -c 3 -i 0.3 -W 2 10.66.0.1 >/dev/null || fail "no ping after recovering from the relay's close"
expect down ok
stop_probe
in_dev ip link show "$DEV_IF" >/dev/null 2>&1 && fail "interface left after Down"

note "a relay that refuses the upgrade fails Up"
relay_mode reject
start_probe --name "$DEV_IF" "${TUNNEL_ARGS[@]}" "${RELAY_ARGS[@]}"
say up
[[ $reply == "error: device up: wsrelay dial: "* ]] || fail "refused upgrade: $reply"
stop_probe
in_dev ip link show "$DEV_IF" >/dev/null 2>&1 && fail "interface left after a failed Up"

echo "tunnel_relay: ok"
