#!/usr/bin/env bash
# SIGTERM to the daemon: the status file goes before the interface, and
# every address, route, rule and firewall entry the tunnel added is gone.
TAG=aterm
source "$(dirname "$0")/libagent.sh"
setup

host_snapshot >"$WORK/before"

out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
pid=$(sed -n 's/^nolvane: detached as pid \([0-9]*\)$/\1/p' <<<"$out")
wait_connected 20 || fail "not connected"
host_snapshot >"$WORK/running"
diff -q "$WORK/before" "$WORK/running" >/dev/null && fail "the tunnel changed nothing on the host"

note "SIGTERM; watching the order of removal"
kill -TERM "$pid"
order=""
for _ in $(seq 1000); do
  file=0 link=0
  [ -e /etc/nolvane/status.json ] && file=1
  in_dev ip link show "$IFACE" >/dev/null 2>&1 && link=1
  ((file == 1 && link == 0)) && order=bad
  ((file == 0 && link == 0)) && break
  sleep 0.01
done
[ "$order" = bad ] && fail "status file outlived the interface"
wait_gone "$pid" 10 || fail "daemon still running after SIGTERM"
[ -e /etc/nolvane/status.json ] && fail "status file left"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "interface left"
host_snapshot >"$WORK/after"
diff -u "$WORK/before" "$WORK/after" || fail "host configuration not restored"
[ -e /etc/nolvane/state.json ] || fail "state lost"
echo PASS
