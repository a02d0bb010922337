#!/usr/bin/env bash
# SIGINT or SIGTERM while the hub has not answered the enrolment: start ends
# at once, quietly, with status 0, and leaves no state behind. Meanwhile the
# token given on the command line is not readable from the process list.
TAG=aintr
source "$(dirname "$0")/libagent.sh"
setup

hub_ctl /_control/faults '{"delay_ms": 30000}'
for sig in INT TERM; do
  note "SIG$sig during a pending enrolment"
  seen=$(in_hub curl -sS --max-time 5 "$CTL/_control/last-bootstrap" | jq .count)
  ip netns exec "$NS_DEV" "$NOLVANE" --token="$TOKEN" --server="$HUB_URL" >"$WORK/start.out" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do  # until the request is at the hub, at most 10s
    [ "$(in_hub curl -sS --max-time 5 "$CTL/_control/last-bootstrap" | jq .count)" -gt "$seen" ] && break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null || fail "start ended before the signal: $(cat "$WORK/start.out")"
  # What every local user sees in the process list: no token.
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--token=" || fail "not the agent: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  grep -qF -- "$TOKEN" "/proc/$pid/cmdline" && fail "token readable in /proc/$pid/cmdline"
  kill -"$sig" "$pid"
  # The hub holds its answer for 30s; the agent must be gone long before.
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "start still running 5s after SIG$sig"
  rc=0
  wait "$pid" || rc=$?
  cat "$WORK/start.out"
  ((rc == 0)) || fail "exit status $rc after SIG$sig"
  grep -q "nolvane: " "$WORK/start.out" && fail "an error was reported after SIG$sig"
  [ -e /etc/nolvane/state.json ] && fail "state saved after an interrupted enrolment"
done
grep -qF -- "$TOKEN" /var/log/nolvane.log && fail "token in the log"
echo PASS
