#!/usr/bin/env bash
# Roaming: when either side's address or port changes, the other side's
# endpoint follows the next authenticated packet and traffic continues.
TAG=wgr$$
TAG=${TAG:0:9}
source "$(dirname "$0")/libwg.sh"

make_net
start_engines
peer_ours endpoint 192.0.2.2:51002
peer_ref
ping_ok in_ours 10.77.0.2 || fail "first ping"
[ "$(ref_show endpoints)" = "192.0.2.1:51001" ] || fail "ref sees $(ref_show endpoints)"

note "our port changes"
in_ours wg set "$IF_OURS" listen-port 51011
[ "$(in_ours wg show "$IF_OURS" listen-port)" = 51011 ] || fail "listen port not applied"
ping_ok in_ours 10.77.0.2 || fail "ping after our port changed"
[ "$(ref_show endpoints)" = "192.0.2.1:51011" ] || fail "ref did not follow our port: $(ref_show endpoints)"

note "our address changes"
in_ours ip addr del 192.0.2.1/24 dev "${TAG}a"
in_ours ip addr add 192.0.2.11/24 dev "${TAG}a"
ping_ok in_ours 10.77.0.2 || fail "ping after our address changed"
[ "$(ref_show endpoints)" = "192.0.2.11:51011" ] || fail "ref did not follow our address: $(ref_show endpoints)"

note "their port changes"
in_ref wg set "$IF_REF" listen-port 51022
ping_ok in_ref 10.77.0.1 || fail "ping after their port changed"
[ "$(ours_show endpoints)" = "192.0.2.2:51022" ] || fail "we did not follow their port: $(ours_show endpoints)"
ping_ok in_ours 10.77.0.2 || fail "ping back to their new port"

note "re-bind while traffic flows"
in_ours ping -c 40 -i 0.05 -W 1 10.77.0.2 >"$WORK/flow.out" 2>&1 &
flow=$!
sleep 0.5
in_ours wg set "$IF_OURS" listen-port 51033
wait "$flow" || true
received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$WORK/flow.out")
((received >= 30)) || fail "only $received of 40 pings crossed a re-bind"
[ "$(ref_show endpoints)" = "192.0.2.11:51033" ] || fail "ref did not follow the re-bind: $(ref_show endpoints)"
assert_alive
echo PASS
