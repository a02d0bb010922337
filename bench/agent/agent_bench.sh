#!/usr/bin/env bash
# Agent figures in namespaces of their own (scripts/bench-agent builds the
# Release binaries and runs this):
#   - `nolvane start` until it returns (preflight handshake + detach), and
#     until the detached daemon's own handshake shows in the status file;
#     median of RUNS runs
#   - `status --json`: wall time (median) and peak RSS
#   - the idle daemon: RSS, and CPU time over IDLE seconds scaled to an hour
TAG=bench
source "$(dirname "$0")/../../tests/e2e/libagent.sh"
RUNS=${RUNS:-7}
IDLE=${IDLE:-60}
setup

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

note "start -> detached daemon with handshake, $RUNS runs"
: >"$WORK/start" && : >"$WORK/ready"
for i in $(seq "$RUNS"); do
  t0=$(now_ms)
  nolvane --token="$TOKEN" --server="$HUB_URL" >/dev/null 2>&1 || fail "start $i failed"
  t1=$(now_ms)
  for _ in $(seq 2000); do
    grep -q '"last_handshake"' /etc/nolvane/status.json 2>/dev/null && break
    sleep 0.01
  done
  t2=$(now_ms)
  grep -q '"last_handshake"' /etc/nolvane/status.json || fail "run $i: no daemon handshake"
  echo $((t1 - t0)) >>"$WORK/start"
  echo $((t2 - t0)) >>"$WORK/ready"
  [ "$i" = "$RUNS" ] || nolvane stop >/dev/null 2>&1
done
echo "start returns (preflight + detach): median $(median <"$WORK/start") ms  [$(tr '\n' ' ' <"$WORK/start")]"
echo "daemon handshake visible:           median $(median <"$WORK/ready") ms  [$(tr '\n' ' ' <"$WORK/ready")]"

note "status --json, 20 runs"
: >"$WORK/status"
for _ in $(seq 20); do
  in_dev /usr/bin/time -f "%e %M" -o "$WORK/one" "$NOLVANE" status --json >/dev/null
  cat "$WORK/one" >>"$WORK/status"
done
echo "status --json wall: median $(awk '{print $1 * 1000}' "$WORK/status" | median) ms;" \
  "peak RSS: max $(awk '{print $2}' "$WORK/status" | sort -n | tail -1) KiB"

note "idle daemon over ${IDLE}s"
pid=$(daemon_pid)
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' /proc/"$pid"/stat; }
c0=$(cpu)
sleep "$IDLE"
c1=$(cpu)
rss=$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)
hwm=$(awk '/^VmHWM/ {print $2}' /proc/"$pid"/status)
echo "daemon RSS: ${rss} KiB (peak ${hwm} KiB)"
echo "daemon CPU: $(awk -v d=$((c1 - c0)) -v t="$ticks" -v s="$IDLE" 'BEGIN {printf "%.2f s per hour idle (%.3f%% of one core)", d / t * 3600 / s, d / t / s * 100}')"
nolvane stop >/dev/null 2>&1
