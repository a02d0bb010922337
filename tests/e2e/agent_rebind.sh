#!/usr/bin/env bash
# A device bound to another key: with no terminal the start explains and
# fails; asked on a terminal and answered y, or with --force-rebind, it
# moves the device here and connects.
TAG=arebi
source "$(dirname "$0")/libagent.sh"
setup

out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
wait_connected 20 || fail "not connected"
nolvane stop >/dev/null 2>&1
# A reinstall: the key is gone, the token is the same.
rm /etc/nolvane/state.json

note "409 without a terminal"
rc=0
out=$(setsid -w ip netns exec "$NS_DEV" "$NOLVANE" --token="$TOKEN" --server="$HUB_URL" 2>&1 </dev/null) || rc=$?
echo "$out"
((rc == 1)) || fail "exit status $rc"
grep -qxF "nolvane: device is already bound to a different key, and no TTY is available" <<<"$out" || fail "line 1"
grep -qxF "         for the confirmation prompt. Re-run nolvane with --force-rebind to replace." <<<"$out" || fail "line 2"
grep -qE "nolvane: hub rejected device attach: HTTP 409: .* \(re-run with --force-rebind to replace, or rotate token in the dashboard\)$" <<<"$out" ||
  fail "no rejection message"
[ -z "$(pgrep -x nolvane)" ] || fail "something is running"

note "409 on a terminal, answered y: re-bound and connected"
rc=0
out=$(python3 "$(dirname "$0")/pty_answer.py" "Re-bind now? Type y and press Enter (anything else cancels): " $'y\n' -- \
  ip netns exec "$NS_DEV" "$NOLVANE" --token="$TOKEN" --server="$HUB_URL") || rc=$?
echo "$out"
((rc == 0)) || fail "exit status $rc"
grep -qF "nolvane: this device is already registered under a different WireGuard key." <<<"$out" || fail "no question"
grep -qF "nolvane: re-binding device to this machine (this can take a few seconds)..." <<<"$out" || fail "no re-bind line"
grep -qF "nolvane: detached as pid" <<<"$out" || fail "not detached"
wait_connected 20 || fail "not connected after the answer"
ping_ok 10.66.0.1 || fail "no traffic after the answer"
[ "$(in_hub wg show "$HUB_WG" peers | wc -l)" = 1 ] || fail "hub still has the old peer"
nolvane stop >/dev/null 2>&1
rm /etc/nolvane/state.json

note "--force-rebind"
out=$(setsid -w ip netns exec "$NS_DEV" "$NOLVANE" --token="$TOKEN" --server="$HUB_URL" --force-rebind 2>&1 </dev/null) ||
  fail "forced start failed: $out"
grep -qF "nolvane: detached as pid" <<<"$out" || fail "not detached"
wait_connected 20 || fail "not connected after re-bind"
ping_ok 10.66.0.1 || fail "no traffic after re-bind"
# The hub dropped the old key: only the new one is its peer.
[ "$(in_hub wg show "$HUB_WG" peers | wc -l)" = 1 ] || fail "hub still has the old peer"
echo PASS
