#!/usr/bin/env bash
# A Tunnel over plain UDP against wireguard-go as the hub's WireGuard, each
# in its own network namespace: endpoint resolution from a hosts file (IPv6
# preferred, IPv4 when IPv6 has no route, a lookup that ends on its
# deadline), bringing the tunnel up, handshake, traffic both families,
# Stats growing, address sync, endpoint refresh, re-bind, teardown; and a
# bad key that leaves nothing behind.
TAG=tuu     # interface names are shared with /var/run/wireguard: keep them unique
SUBNET=5
HUB_PEER_IPS=10.66.0.7/32,10.66.0.8/32,2001:db8:1400:5::7/128
source "$(dirname "$0")/libtunnel.sh"

setup_hub_wg
in_hub ip addr add fd30:5::1/64 dev "${TAG}h" nodad
in_dev ip addr add fd30:5::2/64 dev "${TAG}d" nodad
in_hub ip addr add 2001:db8:1400::1/48 dev "$HUB_WG" nodad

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
start_probe --name "$DEV_IF" \
  --private-key "$(cat "$WORK/dev.key")" --peer-key "$(cat "$WORK/hub.pub")" \
  --endpoint hub.tunnel-udp.test:51820 --addr 10.66.0.7/32 --addr 2001:db8:1400:5::7/128 \
  --allowed 10.66.0.0/16 --allowed 2001:db8:1400::/48 --loopback 2001:db8:1400:5::7/128

expect config "mtu=1420 keepalive=25"
expect stats "endpoint= rx=0 tx=0 handshake=0"
expect setendpoint "error: tunnel not up"
expect rebind "error: tunnel not up"
expect up ok
expect name "name=$DEV_IF"
say "handshake 10"
[[ $reply == ok* ]] || fail "no handshake: $reply"
output_has "$(cat "$WORK/hub.pub")" in_dev wg show "$DEV_IF" latest-handshakes || fail "wg show cannot read the tunnel"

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
output_has '\[fd30:5::2\]:' in_hub wg show "$HUB_WG" endpoints || fail "hub sees no IPv6 endpoint"

note "address sync"
expect "sync 2001:db8:1400:5::7/128 10.66.0.7/32" "changed=0 ok"
expect "sync 10.66.0.7/32 10.66.0.8/32" "changed=1 ok"
expect addresses "[10.66.0.7/32 2001:db8:1400:5::7/128 10.66.0.8/32]"
output_has '10.66.0.8/32' in_dev ip -o addr show dev "$DEV_IF" || fail "new address not on the interface"
in_dev ping -c 2 -i 0.3 -W 2 -I 10.66.0.8 10.66.0.1 >/dev/null || fail "no ping from the new address"

note "endpoint refresh and re-bind"
expect setendpoint ok
expect rebind ok
in_dev ping -c 3 -i 0.3 -W 2 10.66.0.1 >/dev/null || fail "no traffic after re-bind"

note "down"
expect down ok
in_dev ip link show "$DEV_IF" >/dev/null 2>&1 && fail "interface left after Down"
output_has "-i $DEV_IF" in_dev iptables -S INPUT && fail "firewall rule left after Down"
output_has 51820 in_dev ip -6 rule show && fail "policy rule left after Down"
output_has 2001:db8:1400:5::7 in_dev ip -o addr show dev lo && fail "loopback pin left after Down"
[[ -e /var/run/wireguard/$DEV_IF.sock ]] && fail "configuration socket left after Down"
stop_probe
# The tunnel itself logs nothing on this path (the engine's own lines,
# prefixed "nolvane-wg: ", are its business).
if grep -qv '^nolvane-wg: ' "$WORK/probe.log"; then cat "$WORK/probe.log"; fail "the tunnel logged something"; fi

note "a key of 31 bytes leaves nothing behind"
short=$(head -c 31 /dev/urandom | base64)
out=$(echo up | in_dev "$probe" tunnel --name tuubad --private-key "$short" --peer-key "$(cat "$WORK/hub.pub")" \
  --endpoint 172.30.5.1:51820 --allowed 10.66.0.0/16 2>"$WORK/badkey.log")
[[ $out == "error: invalid private key: expected 32 bytes, got 31" ]] || fail "bad key: $out"
in_dev ip link show tuubad >/dev/null 2>&1 && fail "interface left after a bad key"

echo "tunnel_udp: ok"
