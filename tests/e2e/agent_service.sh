#!/usr/bin/env bash
# The agent as nolvane.service runs it: `start --foreground` with systemd's
# notification socket. READY=1 comes only once a handshake went through,
# STATUS= lines tell the state, WATCHDOG=1 comes at half the watchdog
# timeout and STOPPING=1 on SIGTERM. While the unit is active, a start by
# hand refuses.
TAG=asvc
source "$(dirname "$0")/libagent.sh"
setup

note "a start by hand refuses while the unit is active or starting"
mkdir -p "$WORK/fakebin"
cat >"$WORK/fakebin/systemctl" <<'SH'
#!/bin/sh
[ "$*" = "is-active nolvane.service" ] && { echo "${UNIT_STATE:-active}"; [ "${UNIT_STATE:-active}" = active ]; exit; }
exit 1
SH
chmod +x "$WORK/fakebin/systemctl"
for form in "" "--foreground"; do
  for state in active activating; do
    rc=0
    out=$(agent PATH="$WORK/fakebin:$PATH" UNIT_STATE=$state "$NOLVANE" start $form --token="$TOKEN" \
      --server="$HUB_URL" 2>&1) || rc=$?
    ((rc == 1)) || fail "start $form beside a unit that is $state: exit $rc, want 1: $out"
    grep -qF "nolvane.service is $state: systemd runs this agent" <<<"$out" || fail "no clear refusal: $out"
    grep -qF "never both" <<<"$out" || fail "refusal does not say why: $out"
  done
done
[ -e /etc/nolvane/state.json ] && fail "a refused start enrolled the device"
[ -z "$(pgrep -x nolvane || true)" ] || fail "a refused start left an agent running"
# An inactive unit is no obstacle (checked by the run below with the fake).

# systemd's side of the protocol: every datagram with its arrival time.
NOTIFY="$WORK/notify.sock"
python3 - "$NOTIFY" >"$WORK/notify.log" 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(1.0)
end = time.monotonic() + 240
while time.monotonic() < end:
    try:
        data = s.recv(4096)
    except socket.timeout:
        continue
    for line in data.decode(errors="replace").split("\n"):
        print(f"{time.monotonic():.3f} {line}", flush=True)
PY
PIDS+=($!)
for _ in $(seq 50); do [ -S "$NOTIFY" ] && break; sleep 0.1; done
[ -S "$NOTIFY" ] || fail "notification listener did not start"
mark() { python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(sys.argv[2].encode(), sys.argv[1])' "$NOTIFY" "$1"; }
seen() { grep -qF -- " $1" "$WORK/notify.log"; }
wait_seen() {  # text budget-seconds
  for _ in $(seq $(($2 * 10))); do seen "$1" && return 0; sleep 0.1; done
  return 1
}

note "no handshake while the hub's WireGuard port is blocked: no READY"
in_hub iptables -I INPUT -p udp --dport 51820 -j DROP
WATCHDOG_USEC=4000000
# Not through a shell function: $! must be the agent itself.
ip netns exec "$NS_DEV" env PATH="$WORK/fakebin:$PATH" UNIT_STATE=inactive NOTIFY_SOCKET="$NOTIFY" \
  WATCHDOG_USEC=$WATCHDOG_USEC "$NOLVANE" start --foreground --token="$TOKEN" --server="$HUB_URL" --transport=udp >"$WORK/agent.log" 2>&1 &
pid=$!
PIDS+=($pid)
wait_seen "STATUS=waiting for a first handshake over UDP" 20 || fail "no STATUS line for the reachability check"
sleep 2
seen "READY=1" && fail "READY=1 before any handshake"
mark "TEST=unblocked"
in_hub iptables -D INPUT -p udp --dport 51820 -j DROP

wait_seen "READY=1" 30 || fail "no READY=1 after the hub became reachable"
awk '/ TEST=unblocked$/ {u = NR} / READY=1$/ && !r {r = NR} END {exit !(u && r > u)}' "$WORK/notify.log" ||
  fail "READY=1 came before the handshake could happen"
[ "$(grep -c ' READY=1$' "$WORK/notify.log")" = 1 ] || fail "READY=1 sent more than once"
grep -A1 ' READY=1$' "$WORK/notify.log" | grep -q "STATUS=connected on $IFACE over udp: " ||
  fail "READY=1 without the connected status"
# The agent's own record agrees: a handshake is there.
wait_connected 5 || fail "READY=1 but status shows no handshake"
ping_ok 10.66.0.1 || fail "no ping through the tunnel after READY=1"

note "WATCHDOG=1 every $((WATCHDOG_USEC / 2000)) ms"
start=$(awk '/ READY=1$/ {print $1; exit}' "$WORK/notify.log")
sleep 11
# Every gap under the timeout systemd enforces, none under half the period
# (no flood), and at least as many as 10 s allow.
awk -v from="$start" -v limit="$WATCHDOG_USEC" '
  / WATCHDOG=1$/ && $1 >= from {
    if (last) { gap = ($1 - last) * 1e6; if (gap > max) max = gap; if (!min || gap < min) min = gap }
    last = $1; n++
  }
  END {
    printf "watchdog: %d in window, gaps %.0f..%.0f us\n", n, min, max
    exit !(n >= 4 && max < limit && min > limit / 4)
  }' "$WORK/notify.log" || fail "watchdog pets off the configured rate"

note "SIGTERM: STOPPING=1, clean exit"
kill -TERM "$pid"
wait_gone "$pid" 10 || fail "agent still running after SIGTERM"
rc=0
wait "$pid" || rc=$?
((rc == 0)) || fail "agent exited $rc after SIGTERM"
seen "STOPPING=1" || fail "no STOPPING=1"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "interface left"
echo PASS
