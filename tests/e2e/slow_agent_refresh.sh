#!/usr/bin/env bash
# The daemon's 5-minute bootstrap refresh: an answer whose addresses do not
# parse is logged and not stored; a real change reaches the interface and
# the state file, and traffic flows on the new address.
TAG=srefr
source "$(dirname "$0")/libagent.sh"
setup

out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
wait_connected 20 || fail "not connected"
cp /etc/nolvane/state.json "$WORK/state.before"

note "first refresh (5 minutes): an unparsable address list"
hub_ctl /_control/addresses "$(jq -cn --arg t "$TOKEN" '{token: $t, addresses: ["10.66.0.2/32", "bogus"]}')"
for _ in $(seq 340); do log_has "WARN: parse refreshed addresses" && break; sleep 1; done
grep -qF 'bootstrap refresh: addresses changed [2001:db8:1400:1::1/128 2001:db8:1400:ffff::1/128 10.66.0.2/32] -> [10.66.0.2/32 bogus]' \
  /var/log/nolvane.log || fail "change not logged"
grep -qF 'WARN: parse refreshed addresses: "bogus": ' /var/log/nolvane.log || fail "parse failure not logged"
cmp -s /etc/nolvane/state.json "$WORK/state.before" || fail "unparsable answer was stored"

note "second refresh (10 minutes): a new IPv4 address"
hub_ctl /_control/addresses "$(jq -cn --arg t "$TOKEN" \
  '{token: $t, addresses: ["2001:db8:1400:1::1/128", "2001:db8:1400:ffff::1/128", "10.66.0.77/32"]}')"
for _ in $(seq 340); do log_has "applied refreshed addresses to nolvane0" && break; sleep 1; done
log_has "applied refreshed addresses to nolvane0 — device now reachable on the new assignment" || fail "not applied"
jq -e '.bootstrap.addresses | index("10.66.0.77/32") != null' /etc/nolvane/state.json >/dev/null || fail "not stored"
grep -qF 10.66.0.77 <<<"$(in_dev ip -4 addr show dev "$IFACE")" || fail "address not on the interface"
ping_from_hub 10.66.0.77 || fail "no traffic to the new address"
echo PASS
