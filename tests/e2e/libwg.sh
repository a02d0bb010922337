# Helpers for the WireGuard engine scenarios: two network namespaces joined
# by a veth pair, our nolvane-wg on one side ("ours") and Debian's
# wireguard-go on the other ("ref"), both configured with wg(8).
# Source it after setting TAG (short, unique per scenario: names of
# namespaces and interfaces derive from it, since the wg socket folder is
# shared by every namespace).
set -euo pipefail
umask 077

: "${NOLVANE_BUILD:?NOLVANE_BUILD must name the build directory}"
WG_BIN="$NOLVANE_BUILD/cmd/nolvane-wg/nolvane-wg"
NS_OURS="${TAG}-ours"
NS_REF="${TAG}-ref"
IF_OURS="${TAG}o"
IF_REF="${TAG}r"
WORK=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/libscenario.sh"

cleanup() {
  local rc=$?
  stop_started
  ip netns del "$NS_OURS" 2>/dev/null || true
  ip netns del "$NS_REF" 2>/dev/null || true
  show_logs_on_failure "$rc"
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT INT TERM

[ -x "$WG_BIN" ] || fail "missing $WG_BIN"
REF_WG=${REF_WG:-wireguard-go}  # the reference engine: a wireguard-go-like program
command -v "$REF_WG" >/dev/null || fail "$REF_WG is not installed (scripts/install-deps)"
command -v wg >/dev/null || fail "wg is not installed (scripts/install-deps)"

in_ours() { ip netns exec "$NS_OURS" "$@"; }
in_ref() { ip netns exec "$NS_REF" "$@"; }

# Namespaces, a veth pair with outer IPv4 192.0.2.1/.2 and IPv6 fd00:77::1/::2.
make_net() {
  ip netns del "$NS_OURS" 2>/dev/null || true
  ip netns del "$NS_REF" 2>/dev/null || true
  ip netns add "$NS_OURS"
  ip netns add "$NS_REF"
  ip link add "${TAG}a" netns "$NS_OURS" type veth peer name "${TAG}b" netns "$NS_REF"
  in_ours ip addr add 192.0.2.1/24 dev "${TAG}a"
  in_ref ip addr add 192.0.2.2/24 dev "${TAG}b"
  in_ours ip addr add fd00:77::1/64 dev "${TAG}a" nodad
  in_ref ip addr add fd00:77::2/64 dev "${TAG}b" nodad
  for ns in "$NS_OURS" "$NS_REF"; do ip -n "$ns" link set lo up; done
  in_ours ip link set "${TAG}a" up
  in_ref ip link set "${TAG}b" up
  for side in ours ref; do
    wg genkey >"$WORK/$side.key"
    wg pubkey <"$WORK/$side.key" >"$WORK/$side.pub"
  done
}

wait_for_socket() {
  local path=/var/run/wireguard/$1.sock
  for _ in $(seq 100); do [ -S "$path" ] && return 0; sleep 0.1; done
  fail "no socket $path"
}

# Starts both engines with inner addresses 10.77.0.1/24 + fd77::1/64 (ours)
# and 10.77.0.2/24 + fd77::2/64 (ref). Listen ports 51001 (ours) and 51002.
start_engines() {
  # Plain commands (no shell function) so $! is the engine's own pid.
  ip netns exec "$NS_OURS" env LOG_LEVEL="${OURS_LOG_LEVEL:-error}" "$WG_BIN" "$IF_OURS" >"$WORK/ours.log" 2>&1 &
  PIDS+=($!)
  ip netns exec "$NS_REF" env LOG_LEVEL="${REF_LOG_LEVEL:-error}" "$REF_WG" -f "$IF_REF" >"$WORK/ref.log" 2>&1 &
  PIDS+=($!)
  wait_for_socket "$IF_OURS"
  wait_for_socket "$IF_REF"
  in_ours wg set "$IF_OURS" private-key "$WORK/ours.key" listen-port 51001
  in_ref wg set "$IF_REF" private-key "$WORK/ref.key" listen-port 51002
  in_ours ip addr add 10.77.0.1/24 dev "$IF_OURS"
  in_ref ip addr add 10.77.0.2/24 dev "$IF_REF"
  in_ours ip addr add fd77::1/64 dev "$IF_OURS" nodad
  in_ref ip addr add fd77::2/64 dev "$IF_REF" nodad
  in_ours ip link set "$IF_OURS" up
  in_ref ip link set "$IF_REF" up
}

# peer_ours [wg set peer options...]: our side's peer is the reference.
peer_ours() { in_ours wg set "$IF_OURS" peer "$(cat "$WORK/ref.pub")" allowed-ips 10.77.0.2/32,fd77::2/128 "$@"; }
peer_ref() { in_ref wg set "$IF_REF" peer "$(cat "$WORK/ours.pub")" allowed-ips 10.77.0.1/32,fd77::1/128 "$@"; }

# wg show <field> value of the single peer.
ours_show() { in_ours wg show "$IF_OURS" "$1" | awk '{print $2}'; }
ref_show() { in_ref wg show "$IF_REF" "$1" | awk '{print $2}'; }

ping_ok() { # ping_ok <ns-func> <addr> [size]
  local fn=$1 addr=$2 size=${3:-56}
  "$fn" ping -c 3 -i 0.2 -W 2 -s "$size" -M do "$addr" >"$WORK/ping.out" 2>&1 ||
    { cat "$WORK/ping.out"; return 1; }
}

assert_alive() {
  for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null || fail "process $pid died"; done
}
