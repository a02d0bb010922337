# Helpers for the tunnel scenarios and benchmarks: a hub namespace
# (wireguard-go as the hub's WireGuard, and the dev hub with its relay)
# joined by a veth pair to a device namespace where tunnel_probe drives a
# Tunnel. Source it after setting TAG (short; names of namespaces and
# interfaces derive from it, and the wg socket folder is shared by every
# namespace) and SUBNET (third octet of 172.30.X.0/24, unique per scenario).
set -euo pipefail

: "${NOLVANE_BUILD:?NOLVANE_BUILD must name the build directory}"
probe=$NOLVANE_BUILD/src/tunnel/tunnel_probe
devhub=$NOLVANE_BUILD/tools/devhub/nolvane-devhub
for b in "$probe" "$devhub"; do [[ -x $b ]] || { echo "FAIL: $b not built"; exit 1; }; done
for t in wireguard-go wg ping curl python3; do
  command -v $t >/dev/null || { echo "FAIL: $t missing (scripts/install-deps)"; exit 1; }
done

NS_HUB=$TAG-hub
NS_DEV=$TAG-dev
HUB_WG=${TAG}hw
DEV_IF=${TAG}dev
HUB_IP=172.30.$SUBNET.1
DEV_IP=172.30.$SUBNET.2
TOKEN=tok-$TAG
WORK=$(mktemp -d /tmp/$TAG.XXXXXX)
source "$(dirname "${BASH_SOURCE[0]}")/libscenario.sh"

cleanup() {
  local rc=$?
  stop_started
  ip netns del "$NS_DEV" 2>/dev/null || true
  ip netns del "$NS_HUB" 2>/dev/null || true
  rm -rf "/etc/netns/$NS_DEV"
  rm -f /var/run/wireguard/"$TAG"*.sock
  show_logs_on_failure "$rc"
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT INT TERM

in_hub() { ip netns exec "$NS_HUB" "$@"; }
in_dev() { ip netns exec "$NS_DEV" "$@"; }
relay_stat() {  # a field of the relay's control record
  in_hub curl -sS --max-time 5 http://127.0.0.1:8080/_control/relay |
    python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}
relay_mode() { in_hub curl -sS --max-time 5 -X POST http://127.0.0.1:8080/_control/relay -d "{\"mode\": \"$1\"}" >/dev/null; }

# The hub's WireGuard: a wireguard-go-like command taking the interface name
# (the benchmark sets HUB_ENGINE to a faster one).
[[ -n ${HUB_ENGINE+x} ]] || HUB_ENGINE=(wireguard-go -f)

# Namespaces joined by a veth pair, and the hub's WireGuard with
# 10.66.0.1/16 and the device's key as its peer, allowed HUB_PEER_IPS
# (default 10.66.0.7/32). Keys: $WORK/hub/hub.key, $WORK/hub.pub,
# $WORK/dev.key, $WORK/dev.pub.
setup_hub_wg() {
  ip netns del "$NS_DEV" 2>/dev/null || true
  ip netns del "$NS_HUB" 2>/dev/null || true
  ip netns add "$NS_HUB"
  ip netns add "$NS_DEV"
  ip link add "${TAG}d" netns "$NS_DEV" type veth peer name "${TAG}h" netns "$NS_HUB"
  in_hub ip addr add "$HUB_IP/24" dev "${TAG}h"
  in_dev ip addr add "$DEV_IP/24" dev "${TAG}d"
  for ns in "$NS_HUB" "$NS_DEV"; do ip -n "$ns" link set lo up; done
  in_hub ip link set "${TAG}h" up
  in_dev ip link set "${TAG}d" up

  umask 077
  mkdir -p "$WORK/hub"
  wg genkey >"$WORK/hub/hub.key"
  wg pubkey <"$WORK/hub/hub.key" >"$WORK/hub.pub"
  wg genkey >"$WORK/dev.key"
  wg pubkey <"$WORK/dev.key" >"$WORK/dev.pub"
  umask 022

  # Plain commands (no shell function), so $! is the program's own pid.
  ip netns exec "$NS_HUB" env LOG_LEVEL=error "${HUB_ENGINE[@]}" "$HUB_WG" >"$WORK/wireguard-go.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [[ -S /var/run/wireguard/$HUB_WG.sock ]] && break; sleep 0.1; done
  [[ -S /var/run/wireguard/$HUB_WG.sock ]] || fail "${HUB_ENGINE[0]} did not start"
  in_hub wg set "$HUB_WG" private-key "$WORK/hub/hub.key" listen-port 51820 \
    peer "$(cat "$WORK/dev.pub")" allowed-ips "${HUB_PEER_IPS:-10.66.0.7/32}"
  in_hub ip addr add 10.66.0.1/16 dev "$HUB_WG"
  in_hub ip link set "$HUB_WG" up

  TUNNEL_ARGS=(--private-key "$(cat "$WORK/dev.key")" --peer-key "$(cat "$WORK/hub.pub")"
               --endpoint "$HUB_IP:51820" --addr 10.66.0.7/32 --allowed 10.66.0.0/16)
}

# setup_hub_wg, and the dev hub's relay on wss://HUB_IP:8443/relay.
setup_hub() {
  setup_hub_wg
  ip netns exec "$NS_HUB" "$devhub" --dir="$WORK/hub" --listen=127.0.0.1:8080 --tls-listen="$HUB_IP:8443" \
    --tls-names="$HUB_IP" --tokens="$TOKEN" --hub-endpoint="$HUB_IP:51820" --wg-endpoint=127.0.0.1:51820 \
    >"$WORK/devhub.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [[ -f $WORK/hub/ready.json ]] && break; sleep 0.1; done
  [[ -f $WORK/hub/ready.json ]] || fail "devhub did not start"

  RELAY_ARGS=(--relay-url "wss://$HUB_IP:8443/relay" --relay-token "$TOKEN" --relay-ca "$WORK/hub/ca.pem")
}

# A tunnel_probe in the device namespace, driven line by line.
start_probe() {  # probe arguments...
  coproc PROBE { exec ip netns exec "$NS_DEV" "$probe" tunnel "$@" 2>>"$WORK/probe.log"; }
  PIDS+=("$PROBE_PID")
}
say() {
  echo "$1" >&"${PROBE[1]}"
  read -r -t 40 reply <&"${PROBE[0]}" || fail "probe did not answer '$1'"
}
expect() { say "$1"; [[ $reply == "$2" ]] || fail "'$1' answered '$reply', want '$2'"; }
stop_probe() {
  exec {PROBE[1]}>&-
  wait "$PROBE_PID" || fail "probe exited with an error"
}
