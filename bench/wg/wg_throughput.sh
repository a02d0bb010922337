#!/usr/bin/env bash
# iperf3 TCP throughput through a WireGuard tunnel between two network
# namespaces, with the same engine on both ends: our nolvane-wg, then
# wireguard-go, alternating for several rounds. Prints per run throughput,
# engine CPU seconds per GB carried, peak and idle RSS, then the ratio.
# usage: wg_throughput.sh <nolvane-wg binary> [seconds per run] [rounds]
set -euo pipefail
umask 077
OURS_BIN=$1
SECS=${2:-10}
ROUNDS=${3:-3}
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

for tool in wireguard-go wg iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
wg genkey >"$WORK/a.key"; wg pubkey <"$WORK/a.key" >"$WORK/a.pub"
wg genkey >"$WORK/b.key"; wg pubkey <"$WORK/b.key" >"$WORK/b.pub"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kb_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# run_one <engine: ours|wggo>: prints "gbps cpu_s_per_gb peak_rss_kb idle_rss_kb"
run_one() {
  local kind=$1 ifa=wgbencha ifb=wgbenchb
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
    else
      ip netns exec "$ns" env LOG_LEVEL=error wireguard-go -f "$ifn" >"$WORK/$kind-$side.log" 2>&1 &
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
  local idle=$(( $(kb_of "${PIDS[0]}" VmRSS) > $(kb_of "${PIDS[1]}" VmRSS) ? $(kb_of "${PIDS[0]}" VmRSS) : $(kb_of "${PIDS[1]}" VmRSS) ))
  local c0=$(( $(cpu_ticks "${PIDS[0]}") + $(cpu_ticks "${PIDS[1]}") ))
  timeout $((SECS + 30)) ip netns exec "$NS_A" iperf3 -c 10.88.0.2 -t "$SECS" -J >"$WORK/iperf.json"
  local c1=$(( $(cpu_ticks "${PIDS[0]}") + $(cpu_ticks "${PIDS[1]}") ))
  local peak=$(( $(kb_of "${PIDS[0]}" VmHWM) > $(kb_of "${PIDS[1]}" VmHWM) ? $(kb_of "${PIDS[0]}" VmHWM) : $(kb_of "${PIDS[1]}" VmHWM) ))
  wait "$server" 2>/dev/null || true
  python3 - "$WORK/iperf.json" "$((c1 - c0))" "$(getconf CLK_TCK)" "$peak" "$idle" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
s = d["end"]["sum_received"]
ticks, hz, peak, idle = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
gb = s["bytes"] / 1e9
print(f'{s["bits_per_second"] / 1e9:.3f} {ticks / hz / gb:.1f} {peak} {idle}')
PY
  stop_all
}

declare -A results
for round in $(seq "$ROUNDS"); do
  for kind in ours wggo; do
    r=$(run_one $kind)
    results[$kind]+="$r;"
    read -r gbps cpu peak idle <<<"$r"
    awk -v n="$([ $kind = ours ] && echo nolvane-wg || echo wireguard-go)" -v r="$round" -v g="$gbps" \
      -v c="$cpu" -v p="$peak" -v i="$idle" 'BEGIN {
        printf "%-12s round %d: %6.3f Gbit/s  %6.1f CPU s/GB  peak RSS %6.1f MB  idle RSS %5.1f MB\n", n, r, g, c, p / 1024, i / 1024 }' 
  done
done
python3 - "${results[ours]}" "${results[wggo]}" <<'PY'
import statistics, sys
def parse(s):
    return [list(map(float, r.split())) for r in s.strip(";").split(";")]
ours, ref = parse(sys.argv[1]), parse(sys.argv[2])
def col(rows, i): return [r[i] for r in rows]
for name, rows in (("nolvane-wg", ours), ("wireguard-go", ref)):
    g = col(rows, 0)
    print(f"{name:12s} median {statistics.median(g):.3f} Gbit/s (min {min(g):.3f}, max {max(g):.3f}), "
          f"median {statistics.median(col(rows, 1)):.1f} CPU s/GB, peak RSS max {max(col(rows, 2)) / 1024:.1f} MB")
ratios = [o[0] / r[0] for o, r in zip(ours, ref)]
print(f"throughput ratio nolvane-wg / wireguard-go: median {statistics.median(ratios):.2f} "
      f"(per round: {', '.join(f'{x:.2f}' for x in ratios)})")
PY
