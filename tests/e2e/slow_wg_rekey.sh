#!/usr/bin/env bash
# A session older than two minutes is replaced by a new handshake while
# traffic keeps flowing (our side initiates and rekeys).
TAG=wgk$$
TAG=${TAG:0:9}
source "$(dirname "$0")/libwg.sh"

make_net
start_engines
peer_ours endpoint 192.0.2.2:51002
peer_ref
ping_ok in_ours 10.77.0.2 || fail "first ping"
first=$(ours_show latest-handshakes)
((first > 0)) || fail "no handshake"
ip netns exec "$NS_OURS" ping -c 290 -i 0.5 -W 1 10.77.0.2 >"$WORK/flow.out" 2>&1 &
flow=$!
second=$first
for _ in $(seq 150); do
  second=$(ours_show latest-handshakes)
  ((second > first)) && break
  sleep 1
done
((second >= first + 115)) || fail "no rekey observed (handshakes at $first and $second)"
[ "$(ref_show latest-handshakes)" -ge "$second" ] || fail "the peer did not see the new handshake"
kill -INT "$flow" 2>/dev/null || true  # ping prints its totals on SIGINT
wait "$flow" 2>/dev/null || true
sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$WORK/flow.out")
received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$WORK/flow.out")
echo "pings: $received of $sent"
((sent > 200 && received >= sent - 3)) || fail "traffic lost across the rekey: $received of $sent"
assert_alive
echo PASS
