#!/usr/bin/env bash
# A host address change in the device namespace: the daemon notices within
# seconds, recovers the tunnel and keeps carrying traffic; a link-local
# address alone changes nothing.
TAG=anetc
source "$(dirname "$0")/libagent.sh"
setup

out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
wait_connected 20 || fail "not connected"

note "a link-local address is no network change"
in_dev ip addr add fe80::77/64 dev "${TAG}d" nodad
sleep 4
log_has "network change detected" && fail "link-local address counted as a change"

note "a new IPv4 address"
in_dev ip addr add 172.31.0.99/24 dev "${TAG}d"
for _ in $(seq 40); do log_has "recovering tunnel (network change)" && break; sleep 0.25; done
log_has "[nolvan] " || fail "no daemon lines"
grep -q '^\[nolvan\] .*network change detected — host interface addresses changed' /var/log/nolvane.log ||
  fail "change not detected"
log_has "recovering tunnel (network change): re-opening WG sockets + re-resolving hub" || fail "no recovery"
ping_ok 10.66.0.1 || fail "no traffic after recovery"
ping_from_hub 2001:db8:1400:1::1 || fail "no IPv6 traffic after recovery"

note "a change right after a recovery waits for the 8-second guard"
in_dev ip addr del 172.31.0.99/24 dev "${TAG}d"
sleep 1
n=$(grep -c "recovering tunnel (network change)" /var/log/nolvane.log)
for _ in $(seq 60); do
  (($(grep -c "recovering tunnel (network change)" /var/log/nolvane.log) > n)) && break
  sleep 0.25
done
(($(grep -c "recovering tunnel (network change)" /var/log/nolvane.log) > n)) || fail "second change never recovered"
(($(grep -c "network change detected" /var/log/nolvane.log) >= 3)) ||
  fail "a skipped recovery should leave the change to be seen again"
ping_ok 10.66.0.1 || fail "no traffic after the second recovery"
echo PASS
