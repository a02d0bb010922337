#!/usr/bin/env bash
# Hub answers the agent must not trust: control bytes in texts are stripped
# from status, routes and resolvers outside the pools are refused, and an
# address list that does not parse fails the start; nothing crashes.
TAG=abadh
source "$(dirname "$0")/libagent.sh"
setup

hubkey=$(wg pubkey <"$WORK/hub/hub.key")
answer() {  # name addresses-json routes-json dns-json
  jq -cn --arg key "$hubkey" --arg ep "$HUB_IP:51820" --arg name "$1" --argjson addrs "$2" \
    --argjson routes "$3" --argjson dns "$4" \
    '{device_id: "7", name: $name, hub_endpoint: $ep, hub_public_key: $key, addresses: $addrs,
      allowed_ips: ["10.66.0.0/16", "2001:db8:1400::/48"], routes: $routes, dns: $dns,
      persistent_keepalive: 25, plan: "Pro\u001b[5m", plan_code: "pro"}'
}
set_body() { hub_ctl /_control/faults "$(jq -cn --arg b "$1" '{body: $b}')"; }

note "control bytes, off-pool routes and resolvers"
set_body "$(answer $'evil\e[31m\nname\x7f' '["2001:db8:1400:1::1/128", "\t10.66.0.2/32\n"]' \
  '["10.66.0.0/16", "2001:db8:1400::/48", "192.168.77.0/24"]' '["10.66.0.1", "9.9.9.9"]')"
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
wait_connected 20 || fail "not connected"
s=$(nolvane status --json)
echo "$s"
[ "$(jq -r .device <<<"$s")" = "evil[31mname" ] || fail "name not cleaned: $(jq .device <<<"$s")"
[ "$(jq -r .plan <<<"$s")" = "Pro[5m" ] || fail "plan not cleaned"
jq -e '.addresses == ["2001:db8:1400:1::1/128", "10.66.0.2/32"]' <<<"$s" >/dev/null || fail "addresses not cleaned"
h=$(nolvane status)
echo "$h"
LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' <<<"$h" && fail "control bytes in human status"
grep -qxF 'device:   "evil[31mname" (id 7)' <<<"$h" || fail "device line"
grep -qF "ip route add 192.168.77.0/24: skipped" /var/log/nolvane.log || fail "off-pool route not refused"
grep -q 192.168.77.0 <<<"$(in_dev ip route show)" && fail "off-pool route installed"
grep -qF "dns: ignoring 1 hub-supplied resolver(s) outside nolvane pools" /var/log/nolvane.log || fail "resolver not refused"
ping_ok 10.66.0.1 || fail "no traffic"
nolvane stop >/dev/null 2>&1

note "an address list that does not parse"
cp /etc/nolvane/state.json "$WORK/state.before"
set_body "$(answer box '["10.66.0.2/32", "bogus\u0007"]' '[]' '[]')"
rc=0
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || rc=$?
echo "$out"
((rc == 1)) || fail "exit status $rc"
grep -qF 'nolvane: preflight failed: build config: addresses: "bogus\a": ' <<<"$out" || fail "no build config error"
[ -z "$(pgrep -x nolvane)" ] || fail "something is running"
jq -e .private_key /etc/nolvane/state.json >/dev/null || fail "state lost"
[ "$(jq -r .private_key /etc/nolvane/state.json)" = "$(jq -r .private_key "$WORK/state.before")" ] || fail "key lost"

note "answers that are not records"
for body in '' '{"addresses": 5}' '[1,2]' '{"device_id": 1.5}'; do
  set_body "$body"
  rc=0
  out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || rc=$?
  ((rc == 1)) || fail "exit status $rc for $body"
  grep -qF "nolvane: hub attach: decode: " <<<"$out" || fail "no decode error for $body: $out"
done
[ "$(jq -r .private_key /etc/nolvane/state.json)" = "$(jq -r .private_key "$WORK/state.before")" ] || fail "key lost"

note "a refusing hub and a silent hub"
hub_ctl /_control/faults '{"status": 403, "body": "token revoked"}'
rc=0
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || rc=$?
((rc == 1)) && grep -qF "nolvane: hub attach: HTTP 403: token revoked" <<<"$out" || fail "refusal: $out"
hub_ctl /_control/faults '{"delay_ms": 20000}'
rc=0
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || rc=$?
echo "$out"
((rc == 1)) && grep -qF "nolvane: hub attach: " <<<"$out" || fail "silent hub: $out"
echo PASS
