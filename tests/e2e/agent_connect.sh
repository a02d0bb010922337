#!/usr/bin/env bash
# First start with a token: preflight, detached daemon, status in both
# forms, traffic through the tunnel both ways over IPv4 and IPv6, then stop.
TAG=acon
source "$(dirname "$0")/libagent.sh"
setup

note "first start with a token"
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
echo "$out"
grep -qF "nolvane: preflight OK — first handshake received from hub (transport=udp)." <<<"$out" || fail "no preflight OK"
grep -qF "nolvane: tunnel starting in background." <<<"$out" || fail "no background text"
pid=$(sed -n 's/^nolvane: detached as pid \([0-9]*\)$/\1/p' <<<"$out")
[ -n "$pid" ] && kill -0 "$pid" || fail "no daemon running"
[ "$(cat /proc/"$pid"/comm)" = nolvane ] || fail "daemon is named $(cat /proc/"$pid"/comm)"
[ "$(readlink /proc/"$pid"/exe)" = "$(readlink -f "$NOLVANE")" ] || fail "daemon runs $(readlink /proc/"$pid"/exe)"
tr '\0' '\n' </proc/"$pid"/cmdline | grep -qF -- "$TOKEN" && fail "token visible in the daemon's arguments"
tr '\0' '\n' </proc/"$pid"/environ | grep -qx NOLVANE_DAEMONIZED=1 || fail "daemon marker missing"
grep -qF -- "$TOKEN" /var/log/nolvane.log && fail "token written to the log"

wait_connected 20 || fail "no handshake in status"
note "status --json"
s1=$(nolvane status --json)
echo "$s1"
[ "$(jq -r .running <<<"$s1")" = true ] || fail "not running"
[ "$(jq -r .connected <<<"$s1")" = true ] || fail "not connected"
[ "$(jq -r .pid <<<"$s1")" = "$pid" ] || fail "pid"
[ "$(jq -r .transport <<<"$s1")" = udp ] || fail "transport"
[ "$(jq -r .endpoint <<<"$s1")" = "$HUB_IP:51820" ] || fail "endpoint"
jq -e '.addresses | index("10.66.0.2/32") != null and index("2001:db8:1400:1::1/128") != null' <<<"$s1" >/dev/null ||
  fail "addresses"
jq -e 'has("updated_at") | not' <<<"$s1" >/dev/null || fail "updated_at in the command's answer"

note "traffic both ways, IPv4 and IPv6"
ping_ok 10.66.0.1 || fail "device -> hub IPv4"
ping_ok 2001:db8:1400::1 || fail "device -> hub IPv6"
ping_from_hub 10.66.0.2 || fail "hub -> device IPv4"
ping_from_hub 2001:db8:1400:1::1 || fail "hub -> device IPv6"
sleep 2.5
s2=$(nolvane status --json)
(($(jq .rx_bytes <<<"$s2") > $(jq '.rx_bytes // 0' <<<"$s1"))) || fail "rx_bytes did not grow"
(($(jq .tx_bytes <<<"$s2") > $(jq '.tx_bytes // 0' <<<"$s1"))) || fail "tx_bytes did not grow"

note "files and modes"
[ "$(stat -c %a /etc/nolvane)" = 711 ] || fail "conf dir mode $(stat -c %a /etc/nolvane)"
[ "$(stat -c %a /etc/nolvane/state.json)" = 600 ] || fail "state mode"
[ "$(stat -c %a /etc/nolvane/status.json)" = 644 ] || fail "status mode"
[ "$(stat -c %a /var/log/nolvane.log)" = 644 ] || fail "log mode"
[ "$(jq -r .transport /etc/nolvane/state.json)" = udp ] || fail "state transport"
grep -qF '=== `nolvane start` invoked' /var/log/nolvane.log || fail "no start banner"
grep -q '^\[nolvan\] .*tunnel up on nolvane0 — device reachable on assigned addresses' /var/log/nolvane.log ||
  fail "no daemon tunnel-up line"

note "human status"
h=$(nolvane status)
echo "$h"
grep -qx "agent:    running (pid $pid)" <<<"$h" || fail "agent line"
grep -qx "endpoint: $HUB_IP:51820" <<<"$h" || fail "endpoint line"
grep -qx "  - 10.66.0.2/32" <<<"$h" || fail "address line"

note "stop"
out=$(nolvane stop 2>&1)
echo "$out"
grep -qF "signaled nolvane agent pid(s) [$pid] to stop" <<<"$out" || fail "stop did not signal $pid"
grep -qF "nolvane: stopped" <<<"$out" || fail "no stopped line"
wait_gone "$pid" 10 || fail "daemon still running"
[ -e /etc/nolvane/status.json ] && fail "status file left"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "interface left"
[ "$(nolvane status)" = "agent:    not running" ] || fail "status after stop"
out=$(nolvane stop 2>&1)
[ "$(grep -c . <<<"$out")" = 1 ] && grep -qF "nolvane: stopped" <<<"$out" || fail "idle stop: $out"
echo PASS
