#!/usr/bin/env bash
# No token and no saved state: a running agent is stopped first, then the
# two lines and exit status 2.
TAG=anotk
source "$(dirname "$0")/libagent.sh"
setup

out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
pid=$(sed -n 's/^nolvane: detached as pid \([0-9]*\)$/\1/p' <<<"$out")
wait_connected 20 || fail "not connected"
rm /etc/nolvane/state.json

rc=0
out=$(agent -u NOLVANE_TOKEN "$NOLVANE" 2>&1) || rc=$?
echo "$out"
((rc == 2)) || fail "exit status $rc"
grep -qF "signalAndAwaitOtherNolvane: SIGTERM to pid(s) [$pid]" <<<"$out" || fail "running agent not stopped"
grep -qxF "nolvane: no token saved yet. On first run pass --token=<your_token>" <<<"$out" || fail "line 1"
grep -qxE "         get a token from https://[^ ]+/dashboard after adding a device\." <<<"$out" || fail "line 2"
wait_gone "$pid" 5 || fail "daemon still running"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "interface left"

note "a token from the environment and from standard input"
# The saved key went with the state: the device moves to the new one.
out=$(agent NOLVANE_TOKEN="$TOKEN" "$NOLVANE" --server="$HUB_URL" --force-rebind 2>&1) || fail "env token start: $out"
wait_connected 20 || fail "not connected with the environment's token"
out=$(echo "$TOKEN" | agent -u NOLVANE_TOKEN "$NOLVANE" --token=- --server="$HUB_URL" 2>&1) || fail "stdin token: $out"
pid=$(sed -n 's/^nolvane: detached as pid \([0-9]*\)$/\1/p' <<<"$out")
tr '\0' '\n' </proc/"$pid"/cmdline | grep -qx -- "--token=-" && fail "token flag passed to the daemon"
wait_connected 20 || fail "not connected with the token from standard input"
[ "$(jq -r .token /etc/nolvane/state.json)" = "$TOKEN" ] || fail "token not saved"
grep -qF -- "$TOKEN" /var/log/nolvane.log && fail "token in the log"
echo PASS
