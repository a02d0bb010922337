#!/usr/bin/env bash
# UDP to the hub dropped: --transport=udp explains and leaves nothing
# running; auto falls back to the WebSocket relay and carries traffic.
TAG=audpb
source "$(dirname "$0")/libagent.sh"
setup --relay-endpoint="wss://$HUB_IP:8443/relay"
in_dev iptables -A OUTPUT -p udp -d "$HUB_IP" --dport 51820 -j DROP

note "--transport=udp"
rc=0
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" --transport=udp 2>&1) || rc=$?
echo "$out"
((rc == 1)) || fail "exit status $rc"
grep -qxF "nolvane: bootstrap succeeded but no WireGuard handshake" <<<"$out" || fail "no help text"
grep -qxF "         The agent has NOT been backgrounded — nothing is running." <<<"$out" || fail "no help end"
grep -qF "nolvane: preflight failed: no handshake within 10s" <<<"$out" || fail "no error line"
grep -qF "UDP unreachable" <<<"$out" && fail "udp fell back"
[ -z "$(pgrep -x nolvane)" ] || fail "something is running"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "trial interface left"
[ "$(jq -r .transport /etc/nolvane/state.json)" = udp ] || fail "state transport"

note "auto falls back to the relay"
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "auto start failed: $out"
echo "$out"
grep -qxF "nolvane: UDP unreachable — attempting TCP relay fallback (up to 10s)..." <<<"$out" || fail "no fallback"
grep -qF "preflight: UDP failed (no handshake within 10s) — trying TCP relay at wss://$HUB_IP:8443/relay" <<<"$out" ||
  fail "no fallback log line"
grep -qF "(transport=tcp)." <<<"$out" || fail "not tcp"
[ "$(jq -r .transport /etc/nolvane/state.json)" = tcp ] || fail "state transport"
wait_connected 20 || fail "not connected over the relay"
s=$(nolvane status --json)
echo "$s"
[ "$(jq -r .endpoint <<<"$s")" = wsrelay ] || fail "endpoint not wsrelay"
[ "$(jq -r .transport <<<"$s")" = tcp ] || fail "transport not tcp"
ping_ok 10.66.0.1 || fail "IPv4 over the relay"
ping_ok 2001:db8:1400::1 || fail "IPv6 over the relay"
ping_from_hub 10.66.0.2 || fail "hub -> device over the relay"

note "--transport=tcp verifies the relay"
nolvane stop >/dev/null 2>&1
out=$(nolvane start --server="$HUB_URL" --transport=tcp 2>&1) || fail "tcp start failed: $out"
grep -qxF "nolvane: forced TCP transport — verifying relay reachability (up to 10s)..." <<<"$out" || fail "no tcp text"
wait_connected 20 || fail "not connected with --transport=tcp"

note "no permission for a TUN device: no relay fallback, the failure is shown"
nolvane stop >/dev/null 2>&1
mkdir -p "$WORK/nobody"
chown nobody "$WORK/nobody"
chmod 755 "$WORK"
rc=0
out=$(ip netns exec "$NS_DEV" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$NOLVANE" --token="$TOKEN" --server="$HUB_URL" --conf-dir="$WORK/nobody/conf" --force-rebind 2>&1) || rc=$?
echo "$out"
((rc == 1)) || fail "exit status $rc"
grep -qF "UDP unreachable" <<<"$out" && fail "fell back to the relay without a TUN device"
grep -qxF "         2. TUN/TAP support broken in this environment." <<<"$out" || fail "no TUN hint"
grep -qE " nolvane: preflight failed: .*(operation not permitted|permission denied)" <<<"$out" || fail "no permission error"
echo PASS
