#!/usr/bin/env bash
# A Tunnel over plain UDP against wireguard-go as the hub's WireGuard, each
# in its own network namespace: endpoint resolution from a hosts file (IPv6
# preferred, IPv4 when IPv6 has no route, a lookup that ends on its
# deadline), bringing the tunnel up, handshake, traffic both families,
# Stats growing, address sync, endpoint refresh, re-bind, teardown; and a
# bad key that leaves nothing behind.
set -euo pipefail

build=${NOLVANE_BUILD:?}
probe=$build/src/tunnel/tunnel_probe
[[ -x $probe ]] || { echo "FAIL: $probe not built"; exit 1; }
command -v wireguard-go >/dev/null || { echo "FAIL: wireguard-go missing (scripts/install-deps)"; exit 1; }
command -v ping >/dev/null || { echo "FAIL: ping missing (scripts/install-deps)"; exit 1; }

NS_HUB=tunnel_udp-hub
NS_DEV=tunnel_udp-dev
HUB_WG=tuuhw      # interface names are shared with /var/run/wireguard: keep them unique
DEV_IF=tuudev
WORK=$(mktemp -d /tmp/tunnel_udp.XXXXXX)
source "$(dirname "$0")/libscenario.sh"

cleanup() {
  local rc=$?
  stop_started
  ip netns del "$NS_DEV" 2>/dev/null || true
  ip netns del "$NS_HUB" 2>/dev/null || true
  rm -rf "/etc/netns/$NS_DEV"
  rm -f "/var/run/wireguard/$HUB_WG.sock" "/var/run/wireguard/$DEV_IF.sock"
  show_logs_on_failure "$rc"
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT INT TERM

in_hub() { ip netns exec "$NS_HUB" "$@"; }
in_dev() { ip netns exec "$NS_DEV" "$@"; }

ip netns del "$NS_DEV" 2>/dev/null || true
ip netns del "$NS_HUB" 2>/dev/null || true
ip netns add "$NS_HUB"
ip netns add "$NS_DEV"
ip link add tuud netns "$NS_DEV" type veth peer name tuuh netns "$NS_HUB"
in_hub ip addr add 172.30.5.1/24 dev tuuh
in_dev ip addr add 172.30.5.2/24 dev tuud
in_hub ip addr add fd30:5::1/64 dev tuuh nodad
in_dev ip addr add fd30:5::2/64 dev tuud nodad
for ns in "$NS_HUB" "$NS_DEV"; do ip -n "$ns" link set lo up; done
in_hub ip link set tuuh up
in_dev ip link set tuud up

# Names for the device side: hosts entries, and a resolver nobody answers.
mkdir -p "/etc/netns/$NS_DEV"
cat >"/etc/netns/$NS_DEV/hosts" <<'HOSTS'
127.0.0.1 localhost
fd30:5::1 hub.tunnel-udp.test
172.30.5.1 hub.tunnel-udp.test
2001:db8:99::1 hub6x.tunnel-udp.test
172.30.5.1 hub6x.tunnel-udp.test
HOSTS
printf 'nameserver 172.30.5.3\noptions timeout:5 attempts:2\n' >"/etc/netns/$NS_DEV/resolv.conf"

umask 077
wg genkey >"$WORK/hub.key"
wg pubkey <"$WORK/hub.key" >"$WORK/hub.pub"
wg genkey >"$WORK/dev.key"
wg pubkey <"$WORK/dev.key" >"$WORK/dev.pub"
umask 022

# A plain command (no shell function), so $! is wireguard-go's own pid.
ip netns exec "$NS_HUB" env LOG_LEVEL=error wireguard-go -f "$HUB_WG" >"$WORK/wireguard-go.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [[ -S /var/run/wireguard/$HUB_WG.sock ]] && break; sleep 0.1; done
[[ -S /var/run/wireguard/$HUB_WG.sock ]] || fail "wireguard-go did not start"
in_hub wg set "$HUB_WG" private-key "$WORK/hub.key" listen-port 51820 \
  peer "$(cat "$WORK/dev.pub")" allowed-ips 10.66.0.7/32,10.66.0.8/32,2001:db8:1400:5::7/128
in_hub ip addr add 10.66.0.1/16 dev "$HUB_WG"
in_hub ip addr add 2001:db8:1400::1/48 dev "$HUB_WG" nodad
in_hub ip link set "$HUB_WG" up

note "endpoint resolution in the device namespace"
resolve() { in_dev "$probe" resolve "$@" 2>"$WORK/resolve.log" | sed -E 's/ \([0-9]+ ms\)$//' || true; }
[[ $(resolve hub.tunnel-udp.test:51820) == "[fd30:5::1]:51820" ]] || fail "IPv6 not preferred: $(resolve hub.tunnel-udp.test:51820)"
[[ $(resolve hub6x.tunnel-udp.test:443) == "172.30.5.1:443" ]] || fail "no IPv4 fallback"
grep -qF "endpoint 2001:db8:99::1: v6 unreachable, trying v4" "$WORK/resolve.log" || fail "no v6-unreachable line"
[[ $(resolve '[fd30:5::1]:51820') == "[fd30:5::1]:51820" ]] || fail "IPv6 literal"
# The resolver at 172.30.5.3 never answers; getaddrinfo would sit out its own
# 2 x 5 s. The lookup must end on the 500 ms deadline instead.
out=$(in_dev "$probe" resolve nohost.tunnel-udp.test:51820 --timeout-ms 500 2>"$WORK/resolve.log" || true)
[[ $out =~ ^"error: lookup nohost.tunnel-udp.test: context deadline exceeded ("([0-9]+)" ms)"$ ]] || fail "lookup did not end on its deadline: $out"
((BASH_REMATCH[1] < 4000)) || fail "lookup outlived its deadline: $out"

note "tunnel up over UDP"
coproc PROBE { exec ip netns exec "$NS_DEV" "$probe" tunnel --name "$DEV_IF" \
  --private-key "$(cat "$WORK/dev.key")" --peer-key "$(cat "$WORK/hub.pub")" \
  --endpoint hub.tunnel-udp.test:51820 --addr 10.66.0.7/32 --addr 2001:db8:1400:5::7/128 \
  --allowed 10.66.0.0/16 --allowed 2001:db8:1400::/48 --loopback 2001:db8:1400:5::7/128 2>"$WORK/probe.log"; }
PIDS+=("$PROBE_PID")
say() {
  echo "$1" >&"${PROBE[1]}"
  read -r -t 40 reply <&"${PROBE[0]}" || fail "probe did not answer '$1'"
}
expect() { say "$1"; [[ $reply == "$2" ]] || fail "'$1' answered '$reply', want '$2'"; }

expect config "mtu=1420 keepalive=25"
expect stats "endpoint= rx=0 tx=0 handshake=0"
expect setendpoint "error: tunnel not up"
expect rebind "error: tunnel not up"
expect up ok
expect name "name=$DEV_IF"
say "handshake 10"
[[ $reply == ok* ]] || fail "no handshake: $reply"
in_dev wg show "$DEV_IF" latest-handshakes | grep -q "$(cat "$WORK/hub.pub")" || fail "wg show cannot read the tunnel"

in_dev ping -c 3 -i 0.3 -W 2 10.66.0.1 >/dev/null || fail "no IPv4 ping through the tunnel"
in_dev ping -6 -c 3 -i 0.3 -W 2 -I 2001:db8:1400:5::7 2001:db8:1400::1 >/dev/null || fail "no IPv6 ping through the tunnel"
say stats
[[ $reply =~ ^endpoint=\[fd30:5::1\]:51820\ rx=([0-9]+)\ tx=([0-9]+)\ handshake=([0-9]+)$ ]] || fail "stats: $reply"
rx1=${BASH_REMATCH[1]} tx1=${BASH_REMATCH[2]}
((rx1 > 0 && tx1 > 0 && BASH_REMATCH[3] > 0)) || fail "stats counters: $reply"
in_hub ping -c 3 -i 0.3 -W 2 10.66.0.7 >/dev/null || fail "hub cannot reach the device"
say stats
[[ $reply =~ rx=([0-9]+)\ tx=([0-9]+) ]] || fail "stats: $reply"
((BASH_REMATCH[1] > rx1 && BASH_REMATCH[2] > tx1)) || fail "counters did not grow: $rx1/$tx1 -> $reply"
in_hub wg show "$HUB_WG" endpoints | grep -q '\[fd30:5::2\]:' || fail "hub sees no IPv6 endpoint"

note "address sync"
expect "sync 2001:db8:1400:5::7/128 10.66.0.7/32" "changed=0 ok"
expect "sync 10.66.0.7/32 10.66.0.8/32" "changed=1 ok"
expect addresses "[10.66.0.7/32 2001:db8:1400:5::7/128 10.66.0.8/32]"
in_dev ip -o addr show dev "$DEV_IF" | grep -q '10.66.0.8/32' || fail "new address not on the interface"
in_dev ping -c 2 -i 0.3 -W 2 -I 10.66.0.8 10.66.0.1 >/dev/null || fail "no ping from the new address"

note "endpoint refresh and re-bind"
expect setendpoint ok
expect rebind ok
in_dev ping -c 3 -i 0.3 -W 2 10.66.0.1 >/dev/null || fail "no traffic after re-bind"

note "down"
expect down ok
in_dev ip link show "$DEV_IF" >/dev/null 2>&1 && fail "interface left after Down"
in_dev iptables -S INPUT | grep -q -- "-i $DEV_IF" && fail "firewall rule left after Down"
in_dev ip -6 rule show | grep -q 51820 && fail "policy rule left after Down"
in_dev ip -o addr show dev lo | grep -q 2001:db8:1400:5::7 && fail "loopback pin left after Down"
[[ -e /var/run/wireguard/$DEV_IF.sock ]] && fail "configuration socket left after Down"
exec {PROBE[1]}>&-
wait "$PROBE_PID" || fail "probe exited with an error"
# The tunnel itself logs nothing on this path (the engine's own lines,
# prefixed "nolvane-wg: ", are its business).
if grep -v '^nolvane-wg: ' "$WORK/probe.log" | grep -q .; then cat "$WORK/probe.log"; fail "the tunnel logged something"; fi

note "a key of 31 bytes leaves nothing behind"
short=$(head -c 31 /dev/urandom | base64)
out=$(echo up | in_dev "$probe" tunnel --name tuubad --private-key "$short" --peer-key "$(cat "$WORK/hub.pub")" \
  --endpoint 172.30.5.1:51820 --allowed 10.66.0.0/16 2>"$WORK/badkey.log")
[[ $out == "error: invalid private key: expected 32 bytes, got 31" ]] || fail "bad key: $out"
in_dev ip link show tuubad >/dev/null 2>&1 && fail "interface left after a bad key"

echo "tunnel_udp: ok"
