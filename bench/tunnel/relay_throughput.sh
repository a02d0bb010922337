#!/usr/bin/env bash
# Throughput of one TCP stream through a Tunnel over plain UDP and over the
# WebSocket relay (TLS), in the same run, device to hub and hub to device, against the hub's WireGuard named
# by HUB_WG_CMD (default Debian's wireguard-go, which is itself the limit;
# scripts/bench-relay passes a faster one); prints both and their ratio.
# Run by scripts/bench-relay; with NOLVANE_PROFILE_DIR set, each measurement
# is also recorded system-wide with perf (call graphs) into that directory.
TAG=tunbench
SUBNET=7
SECONDS_PER_RUN=${SECONDS_PER_RUN:-8}
read -ra HUB_ENGINE <<<"${HUB_WG_CMD:-wireguard-go -f}"
source "$(dirname "$0")/../../tests/e2e/libtunnel.sh"
command -v iperf3 >/dev/null || fail "iperf3 missing (scripts/install-deps)"

setup_hub
ip netns exec "$NS_HUB" iperf3 -s -B 10.66.0.1 >"$WORK/iperf3-server.log" 2>&1 &
PIDS+=($!)
sleep 0.5

measure() {  # label, iperf3 direction flag (- or -R), extra probe arguments...: sets mbps (received)
  local label=$1 dir=$2; shift 2
  local rev=()
  [ "$dir" = -R ] && rev=(-R)
  start_probe --name "$DEV_IF" "${TUNNEL_ARGS[@]}" "$@"
  expect up ok
  say "handshake 10"
  [[ $reply == ok* ]] || fail "$label: no handshake"
  local prof=
  if [ -n "${NOLVANE_PROFILE_DIR:-}" ]; then
    # The whole machine (probe, dev hub, hub engine, kernel) while iperf3 runs.
    perf record -a -g -F 999 -o "$NOLVANE_PROFILE_DIR/$label.data" -- sleep "$SECONDS_PER_RUN" >/dev/null 2>&1 &
    prof=$!
  fi
  in_dev iperf3 -c 10.66.0.1 "${rev[@]}" -t "$SECONDS_PER_RUN" -J >"$WORK/$label.json" || fail "$label: iperf3 failed"
  [ -z "$prof" ] || wait "$prof" || true
  expect down ok
  stop_probe
  mbps=$(python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' \
    "$WORK/$label.json")
  [ -z "$prof" ] || echo "$mbps $SECONDS_PER_RUN" >"$NOLVANE_PROFILE_DIR/$label.rate"
}

results=()
for dir in - -R; do
  name=up; [ "$dir" = -R ] && name=down
  measure "udp-$name" "$dir"
  udp=$mbps load_udp=$(cut -d' ' -f1 /proc/loadavg)
  measure "relay-$name" "$dir" "${RELAY_ARGS[@]}"
  relay=$mbps load_relay=$(cut -d' ' -f1 /proc/loadavg)
  results+=("$name" "$udp" "$load_udp" "$relay" "$load_relay")
done
echo "tunnel throughput, one TCP stream, ${SECONDS_PER_RUN}s each, hub WireGuard: ${HUB_ENGINE[*]}, build $NOLVANE_BUILD:"
for ((i = 0; i < ${#results[@]}; i += 5)); do
  dirname="device -> hub"; [ "${results[i]}" = down ] && dirname="hub -> device"
  echo " $dirname:"
  echo "  plain UDP        ${results[i+1]} Mbit/s (load ${results[i+2]})"
  echo "  relay (wss/TLS)  ${results[i+3]} Mbit/s (load ${results[i+4]})"
  python3 -c 'import sys; print("  relay / UDP      %.2f" % (float(sys.argv[2]) / float(sys.argv[1])))' "${results[i+1]}" "${results[i+3]}"
done
