#!/usr/bin/env bash
# uninstall with a custom configuration directory: the running agent is
# stopped, that directory, the log file and the program file are removed,
# and the default directory is left alone.
TAG=auninst
source "$(dirname "$0")/libagent.sh"
setup

# A copy of the agent, since uninstall removes the program it runs from.
cp "$NOLVANE" "$WORK/nolvane"
NOLVANE="$WORK/nolvane"
echo keep >/etc/nolvane/unrelated
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" --conf-dir="$WORK/conf" 2>&1) || fail "start failed: $out"
pid=$(sed -n 's/^nolvane: detached as pid \([0-9]*\)$/\1/p' <<<"$out")
for _ in $(seq 80); do [ -f "$WORK/conf/status.json" ] && break; sleep 0.25; done
[ -f "$WORK/conf/status.json" ] || fail "no status file in the custom directory"

out=$(nolvane uninstall --conf-dir="$WORK/conf" 2>&1) || fail "uninstall failed: $out"
echo "$out"
grep -qF "signaled nolvane agent pid(s) [$pid] to stop" <<<"$out" || fail "agent not stopped"
grep -qF "removed $WORK/conf" <<<"$out" || fail "conf dir line"
grep -qF "removed $WORK/nolvane" <<<"$out" || fail "program line"
grep -qF "nolvane: uninstalled" <<<"$out" || fail "no final line"
wait_gone "$pid" 10 || fail "daemon still running"
[ -e "$WORK/conf" ] && fail "conf dir left"
[ -e "$WORK/nolvane" ] && fail "program left"
[ -e /var/log/nolvane.log ] && fail "log left"
[ "$(cat /etc/nolvane/unrelated)" = keep ] || fail "default directory touched"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "interface left"
echo PASS
