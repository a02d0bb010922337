#!/usr/bin/env bash
# Our engine against wireguard-go: handshakes in both roles, IPv4 and IPv6
# inner traffic both ways, full-size packets, and wg show on our socket.
TAG=wgi$$
TAG=${TAG:0:9}
source "$(dirname "$0")/libwg.sh"

make_net
start_engines

note "we initiate (over outer IPv4)"
peer_ours endpoint 192.0.2.2:51002
peer_ref
ping_ok in_ours 10.77.0.2 || fail "IPv4 ping from ours"
ping_ok in_ours fd77::2 || fail "IPv6 ping from ours"
ping_ok in_ref 10.77.0.1 || fail "IPv4 ping from ref"
ping_ok in_ref fd77::1 || fail "IPv6 ping from ref"
note "full-size packets at MTU 1420 (1392 + 28 IPv4, 1372 + 48 IPv6)"
ping_ok in_ours 10.77.0.2 1392 || fail "full-size IPv4 from ours"
ping_ok in_ref 10.77.0.1 1392 || fail "full-size IPv4 from ref"
ping_ok in_ours fd77::2 1372 || fail "full-size IPv6 from ours"
ping_ok in_ref fd77::1 1372 || fail "full-size IPv6 from ref"

note "bulk TCP both ways, intact (IPv4 and IPv6 inner)"
TCPCHECK="$(dirname "$0")/wg_tcpcheck.py"
for addr in 10.77.0.2 fd77::2; do
  ip netns exec "$NS_REF" timeout 60 python3 "$TCPCHECK" serve "$addr" 5001 &
  server=$!
  sleep 0.5
  in_ours timeout 60 python3 "$TCPCHECK" send "$addr" 5001 $((16 << 20)) || fail "TCP transfer via $addr"
  wait "$server" || fail "TCP server via $addr"
done

note "wg show on our socket"
show=$(in_ours wg show "$IF_OURS")
echo "$show"
grep -q "endpoint: 192.0.2.2:51002" <<<"$show" || fail "endpoint missing"
grep -q "latest handshake: .*second" <<<"$show" || fail "handshake time missing"
grep -qE "transfer: [0-9.]+ [KMG]?i?B received, [0-9.]+ [KMG]?i?B sent" <<<"$show" || fail "transfer missing"
rx=$(in_ours wg show "$IF_OURS" transfer | awk '{print $2}')
tx=$(in_ours wg show "$IF_OURS" transfer | awk '{print $3}')
((rx > 1000 && tx > 1000)) || fail "transfer counters rx=$rx tx=$tx"
dump=$(in_ours wg showconf "$IF_OURS")
grep -q "ListenPort = 51001" <<<"$dump" || fail "showconf: $dump"

# REF_OUTER=4: the reference cannot send over outer IPv6 (see wg_interop_current.sh).
if [ "${REF_OUTER:-6}" = 4 ]; then
  outer=4 ours_at=192.0.2.1:51001 ref_at=192.0.2.2:51002
else
  outer=6 ours_at="[fd00:77::1]:51001" ref_at="[fd00:77::2]:51002"
fi
note "they initiate (fresh peers, over outer IPv$outer)"
in_ours wg set "$IF_OURS" peer "$(cat "$WORK/ref.pub")" remove
in_ref wg set "$IF_REF" peer "$(cat "$WORK/ours.pub")" remove
peer_ours
peer_ref endpoint "$ours_at"
ping_ok in_ref fd77::1 || fail "IPv6 ping from ref as initiator"
ping_ok in_ref 10.77.0.1 || fail "IPv4 ping from ref as initiator"
ping_ok in_ours 10.77.0.2 || fail "IPv4 ping back to the initiator"
[ "$(ours_show endpoints)" = "$ref_at" ] || fail "learned endpoint: $(ours_show endpoints)"
hs=$(ours_show latest-handshakes)
((hs > 0)) || fail "responder has no handshake time"

note "wrong preshared key: no session"
in_ours wg set "$IF_OURS" peer "$(cat "$WORK/ref.pub")" remove
in_ref wg set "$IF_REF" peer "$(cat "$WORK/ours.pub")" remove
wg genpsk >"$WORK/psk1"
wg genpsk >"$WORK/psk2"
peer_ours endpoint 192.0.2.2:51002 preshared-key "$WORK/psk1"
peer_ref preshared-key "$WORK/psk2"
if in_ours ping -c 2 -W 1 10.77.0.2 >/dev/null 2>&1; then fail "ping worked with mismatched PSKs"; fi
in_ref wg set "$IF_REF" peer "$(cat "$WORK/ours.pub")" preshared-key "$WORK/psk1"
for _ in $(seq 20); do ping_ok in_ours 10.77.0.2 >/dev/null && break; sleep 0.5; done
ping_ok in_ours 10.77.0.2 || fail "ping with matching PSKs"

note "a second engine on the same interface name is refused"
if ip netns exec "$NS_REF" "$WG_BIN" "$IF_OURS" >"$WORK/second.log" 2>&1; then fail "second engine started"; fi
grep -q "in use" "$WORK/second.log" || fail "unclear refusal: $(cat "$WORK/second.log")"
assert_alive
note "SIGTERM closes cleanly"
kill -TERM "${PIDS[0]}"
for _ in $(seq 50); do kill -0 "${PIDS[0]}" 2>/dev/null || break; sleep 0.1; done
kill -0 "${PIDS[0]}" 2>/dev/null && fail "nolvane-wg still running after SIGTERM"
wait "${PIDS[0]}" || fail "nolvane-wg exit status $?"
[ -e "/var/run/wireguard/$IF_OURS.sock" ] && fail "socket left behind"
in_ours ip link show "$IF_OURS" >/dev/null 2>&1 && fail "interface left behind"
note "the interface deleted from outside ends the engine"
ip netns exec "$NS_OURS" "$WG_BIN" "${TAG}x" >"$WORK/gone.log" 2>&1 &
gone=$!
PIDS+=($gone)
wait_for_socket "${TAG}x"
in_ours ip link del "${TAG}x"
for _ in $(seq 50); do kill -0 "$gone" 2>/dev/null || break; sleep 0.1; done
kill -0 "$gone" 2>/dev/null && fail "nolvane-wg still running without its interface"
[ -e "/var/run/wireguard/${TAG}x.sock" ] && fail "socket left behind after the interface vanished"
echo PASS
