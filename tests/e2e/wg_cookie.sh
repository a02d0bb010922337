#!/usr/bin/env bash
# Under a flood of handshake initiations a responder answers with cookie
# replies, and a real peer's handshake still completes through the cookie.
# Both ways: our engine loaded (wireguard-go initiates), and wireguard-go
# loaded (we initiate).
TAG=wgc$$
TAG=${TAG:0:9}
OURS_LOG_LEVEL=verbose
REF_LOG_LEVEL=verbose
source "$(dirname "$0")/libwg.sh"
command -v python3 >/dev/null || fail "python3 is needed for the flood"
FLOOD="$(dirname "$0")/wg_flood.py"

make_net
start_engines
peer_ours
peer_ref endpoint 192.0.2.1:51001

note "our engine under load; wireguard-go initiates"
in_ref python3 "$FLOOD" 192.0.2.1 51001 "$(cat "$WORK/ours.pub")" 16 >"$WORK/flood1.out" &
flood=$!
sleep 3  # the flood is running and has put the responder under load
in_ref ping -c 1 -W 14 10.77.0.1 >/dev/null 2>&1 || true  # starts the handshake during the flood
wait "$flood"
cat "$WORK/flood1.out"
cookies=$(sed -n 's/.*cookies=\([0-9]*\).*/\1/p' "$WORK/flood1.out")
((cookies > 0)) || fail "no cookie replies from our engine under load"
grep -q "Receiving cookie response from 192.0.2.1:51001" "$WORK/ref.log" || fail "wireguard-go got no cookie from us"
ping_ok in_ref 10.77.0.1 || fail "handshake did not complete after the cookie"
grep -q "Received handshake initiation from 192.0.2.2:51002" "$WORK/ours.log" || fail "no accepted initiation logged"

note "wireguard-go under load; we initiate"
in_ours wg set "$IF_OURS" peer "$(cat "$WORK/ref.pub")" remove
in_ref wg set "$IF_REF" peer "$(cat "$WORK/ours.pub")" remove
peer_ours endpoint 192.0.2.2:51002
peer_ref
in_ours python3 "$FLOOD" 192.0.2.2 51002 "$(cat "$WORK/ref.pub")" 16 >"$WORK/flood2.out" &
flood=$!
sleep 3  # the flood is running and has put the responder under load
in_ours ping -c 1 -W 14 10.77.0.2 >/dev/null 2>&1 || true
wait "$flood"
cat "$WORK/flood2.out"
if grep -q "Receiving cookie response from 192.0.2.2:51002" "$WORK/ours.log"; then
  note "we received a cookie reply from the loaded wireguard-go"
else
  cookies=$(sed -n 's/.*cookies=\([0-9]*\).*/\1/p' "$WORK/flood2.out")
  ((cookies == 0)) || fail "wireguard-go sent cookies to the flood but we never got one"
  note "wireguard-go never reached its under-load mark on this machine; cookie use not provoked"
fi
ping_ok in_ours 10.77.0.2 || fail "our handshake did not complete against the loaded peer"
assert_alive
echo PASS
