#!/usr/bin/env bash
# iperf3 TCP throughput through a WireGuard tunnel between two network
# namespaces, with the same engine on both ends: our nolvane-wg, then a
# reference engine, alternating for several rounds. Prints per run the
# throughput, the CPU seconds per GB carried (both ends, and each end), the
# idle and peak RSS, then medians and the ratio.
# usage: wg_throughput.sh <nolvane-wg> <reference> [seconds] [rounds] [streams...]
#   reference: a wireguard-go-like program (serves the wg socket with -f), or
#   nolvane-wg:<path> for another build of ours (before/after in one run).
#   streams: iperf3 -P values, each measured in every round (default 1).
set -euo pipefail
umask 077
OURS_BIN=$1
REF=$2
SECS=${3:-10}
ROUNDS=${4:-3}
shift $(( $# < 4 ? $# : 4 ))
STREAMS=("${@:-1}")
REF_KIND=wggo REF_BIN=$REF
if [[ $REF == nolvane-wg:* ]]; then REF_KIND=ours REF_BIN=${REF#nolvane-wg:}; fi
REF_NAME=$(basename "$REF_BIN")
[ "$REF_KIND" = ours ] && REF_NAME="before"
NS_A=wgbench-a
NS_B=wgbench-b
WORK=$(mktemp -d)
PIDS=()

stop_all() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  PIDS=()
  ip netns del "$NS_A" 2>/dev/null || true
  ip netns del "$NS_B" 2>/dev/null || true
}
trap 'stop_all; rm -rf "$WORK"' EXIT INT TERM

for tool in "$REF_BIN" wg iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
wg genkey >"$WORK/a.key"; wg pubkey <"$WORK/a.key" >"$WORK/a.pub"
wg genkey >"$WORK/b.key"; wg pubkey <"$WORK/b.key" >"$WORK/b.pub"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kb_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
max() { echo $(( $1 > $2 ? $1 : $2 )); }

# run_one <ours|ref> <streams>: prints "gbps cpu_s_per_gb cpu_a cpu_b peak_kb idle_kb"
run_one() {
  local kind=$1 streams=$2 ifa=wgbencha ifb=wgbenchb
  ip netns add "$NS_A"
  ip netns add "$NS_B"
  ip link add wgbv-a netns "$NS_A" type veth peer name wgbv-b netns "$NS_B"
  ip -n "$NS_A" addr add 198.18.0.1/24 dev wgbv-a
  ip -n "$NS_B" addr add 198.18.0.2/24 dev wgbv-b
  for ns in "$NS_A" "$NS_B"; do ip -n "$ns" link set lo up; done
  ip -n "$NS_A" link set wgbv-a up
  ip -n "$NS_B" link set wgbv-b up
  for side in a b; do
    local ns=$NS_A ifn=$ifa
    [ "$side" = b ] && ns=$NS_B ifn=$ifb
    if [ "$kind" = ours ]; then
      ip netns exec "$ns" env LOG_LEVEL=error "$OURS_BIN" "$ifn" >"$WORK/$kind-$side.log" 2>&1 &
    elif [ "$REF_KIND" = ours ]; then
      ip netns exec "$ns" env LOG_LEVEL=error "$REF_BIN" "$ifn" >"$WORK/$kind-$side.log" 2>&1 &
    else
      ip netns exec "$ns" env LOG_LEVEL=error "$REF_BIN" -f "$ifn" >"$WORK/$kind-$side.log" 2>&1 &
    fi
    PIDS+=($!)
  done
  for ifn in $ifa $ifb; do
    for _ in $(seq 100); do [ -S "/var/run/wireguard/$ifn.sock" ] && break; sleep 0.1; done
  done
  ip netns exec "$NS_A" wg set $ifa private-key "$WORK/a.key" listen-port 52001 \
    peer "$(cat "$WORK/b.pub")" allowed-ips 10.88.0.2/32 endpoint 198.18.0.2:52002
  ip netns exec "$NS_B" wg set $ifb private-key "$WORK/b.key" listen-port 52002 \
    peer "$(cat "$WORK/a.pub")" allowed-ips 10.88.0.1/32
  ip -n "$NS_A" addr add 10.88.0.1/24 dev $ifa
  ip -n "$NS_B" addr add 10.88.0.2/24 dev $ifb
  ip -n "$NS_A" link set $ifa up
  ip -n "$NS_B" link set $ifb up
  ip netns exec "$NS_A" ping -c 3 -i 0.2 -W 2 10.88.0.2 >/dev/null
  ip netns exec "$NS_B" iperf3 -s -1 -B 10.88.0.2 >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  local idle; idle=$(max "$(kb_of "${PIDS[0]}" VmRSS)" "$(kb_of "${PIDS[1]}" VmRSS)")
  local a0 b0 a1 b1
  a0=$(cpu_ticks "${PIDS[0]}"); b0=$(cpu_ticks "${PIDS[1]}")
  timeout $((SECS + 30)) ip netns exec "$NS_A" iperf3 -c 10.88.0.2 -t "$SECS" -P "$streams" -J >"$WORK/iperf.json"
  a1=$(cpu_ticks "${PIDS[0]}"); b1=$(cpu_ticks "${PIDS[1]}")
  local peak; peak=$(max "$(kb_of "${PIDS[0]}" VmHWM)" "$(kb_of "${PIDS[1]}" VmHWM)")
  wait "$server" 2>/dev/null || true
  python3 - "$WORK/iperf.json" "$((a1 - a0))" "$((b1 - b0))" "$(getconf CLK_TCK)" "$peak" "$idle" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
s = d["end"]["sum_received"]
ta, tb, hz, peak, idle = map(int, sys.argv[2:7])
gb = s["bytes"] / 1e9
print(f'{s["bits_per_second"] / 1e9:.3f} {(ta + tb) / hz / gb:.2f} {ta / hz / gb:.2f} {tb / hz / gb:.2f} {peak} {idle}')
PY
  stop_all
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); ${SECS}s per run, $ROUNDS rounds, reference $REF_BIN"
declare -A results
for round in $(seq "$ROUNDS"); do
  for p in "${STREAMS[@]}"; do
    for kind in ours ref; do
      r=$(run_one $kind "$p")
      results[$kind-$p]+="$r;"
      read -r gbps cpu ca cb peak idle <<<"$r"
      name=nolvane-wg; [ $kind = ref ] && name=$REF_NAME
      awk -v n="$name" -v r="$round" -v p="$p" -v g="$gbps" -v c="$cpu" -v ca="$ca" -v cb="$cb" -v pk="$peak" \
        -v i="$idle" -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
        printf "%-21s -P %d round %d: %6.3f Gbit/s  %5.2f CPU s/GB (send %.2f + recv %.2f)  RSS idle %5.1f MB peak %6.1f MB  load %s\n",
          n, p, r, g, c, ca, cb, i / 1024, pk / 1024, l }'
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for p in "${STREAMS[@]}"; do
  python3 - "$p" "$REF_NAME" "${results[ours-$p]}" "${results[ref-$p]}" <<'PY'
import statistics, sys
def parse(s):
    return [list(map(float, r.split())) for r in s.strip(";").split(";")]
p, ref_name = sys.argv[1], sys.argv[2]
ours, ref = parse(sys.argv[3]), parse(sys.argv[4])
def col(rows, i): return [r[i] for r in rows]
print(f"-P {p}:")
for name, rows in (("nolvane-wg", ours), (ref_name, ref)):
    g = col(rows, 0)
    print(f"  {name:21s} median {statistics.median(g):.3f} Gbit/s (min {min(g):.3f}, max {max(g):.3f}), "
          f"median {statistics.median(col(rows, 1)):.2f} CPU s/GB both ends, "
          f"RSS idle max {max(col(rows, 5)) / 1024:.1f} MB, peak max {max(col(rows, 4)) / 1024:.1f} MB")
ratios = [o[0] / r[0] for o, r in zip(ours, ref)]
print(f"  throughput ratio nolvane-wg / {ref_name}: median {statistics.median(ratios):.2f} "
      f"(per round: {', '.join(f'{x:.2f}' for x in ratios)})")
PY
done
