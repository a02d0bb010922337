# Helpers for the agent scenarios: a hub namespace (the development hub and
# wireguard-go as the hub's WireGuard) joined by a veth pair to a device
# namespace where the real `nolvane` binary runs with its default paths.
#
# Source it after setting TAG (short, unique per scenario). The calling
# script is first re-run inside its own PID and mount namespaces with
# private /etc/nolvane, /var/log and /var/run/wireguard, so process
# discovery by name, the state and log files and the WireGuard sockets
# never meet the host's or another scenario's.
set -euo pipefail

if [ -z "${NOLVANE_E2E_INNER:-}" ]; then
  made_conf=0
  [ -d /etc/nolvane ] || { mkdir -p /etc/nolvane && made_conf=1; }
  mkdir -p /run/wireguard
  rc=0
  NOLVANE_E2E_INNER=1 unshare --pid --fork --mount-proc --mount --propagation private bash "$0" "$@" || rc=$?
  # The mount point only; a real agent's directory is never touched.
  ((made_conf)) && rmdir /etc/nolvane 2>/dev/null
  exit "$rc"
fi

umask 022
: "${NOLVANE_BUILD:?NOLVANE_BUILD must name the build directory}"
NOLVANE="$NOLVANE_BUILD/cmd/nolvane/nolvane"
DEVHUB="$NOLVANE_BUILD/tools/devhub/nolvane-devhub"
NS_HUB="${TAG}-hub"
NS_DEV="${TAG}-dev"
HUB_WG="${TAG}hw"
HUB_IP=172.31.0.1
DEV_IP=172.31.0.2
HUB_URL="https://$HUB_IP:8443"
CTL="http://127.0.0.1:8080"
TOKEN="tok-$TAG-secret"
IFACE=nolvane0
WORK=$(mktemp -d)
PIDS=()

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "--- $*"; }

cleanup() {
  local rc=$?
  if ((rc != 0)); then
    echo "== /var/log/nolvane.log"
    tail -n 60 /var/log/nolvane.log 2>/dev/null || true
    for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "== $f"; tail -n 30 "$f"; }; done
  fi
  # Every agent in this PID namespace, by pid; the namespace's end kills the rest.
  for pid in $(pgrep -x nolvane || true); do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in $(pgrep -x nolvane || true) "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$NS_DEV" 2>/dev/null || true
  ip netns del "$NS_HUB" 2>/dev/null || true
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT INT TERM

mount -t tmpfs -o mode=0755 tmpfs /etc/nolvane
mount -t tmpfs -o mode=0755 tmpfs /var/log
mount -t tmpfs -o mode=0700 tmpfs /run/wireguard

[ -x "$NOLVANE" ] || fail "missing $NOLVANE"
[ -x "$DEVHUB" ] || fail "missing $DEVHUB"
command -v wireguard-go >/dev/null || fail "wireguard-go is not installed (scripts/install-deps)"
command -v wg >/dev/null || fail "wg is not installed (scripts/install-deps)"

in_hub() { ip netns exec "$NS_HUB" "$@"; }
in_dev() { ip netns exec "$NS_DEV" "$@"; }
# The agent in the device namespace; extra environment as leading VAR=value words.
agent() { ip netns exec "$NS_DEV" env "$@"; }
nolvane() { ip netns exec "$NS_DEV" "$NOLVANE" "$@"; }

# Hub control (loopback only, so from inside the hub namespace).
hub_ctl() { in_hub curl -sS --max-time 5 -X POST "$CTL$1" -d "$2" >/dev/null; }

make_net() {
  ip netns add "$NS_HUB"
  ip netns add "$NS_DEV"
  ip link add "${TAG}d" netns "$NS_DEV" type veth peer name "${TAG}h" netns "$NS_HUB"
  in_hub ip addr add "$HUB_IP/24" dev "${TAG}h"
  in_dev ip addr add "$DEV_IP/24" dev "${TAG}d"
  in_hub ip addr add fd31::1/64 dev "${TAG}h" nodad
  in_dev ip addr add fd31::2/64 dev "${TAG}d" nodad
  for ns in "$NS_HUB" "$NS_DEV"; do ip -n "$ns" link set lo up; done
  in_hub ip link set "${TAG}h" up
  in_dev ip link set "${TAG}d" up
  # Output read whole first: under pipefail, `ip | grep -q` fails when grep
  # exits at its match before ip's next line.
  for _ in $(seq 50); do grep -q 'state UP' <<<"$(in_dev ip link show "${TAG}d")" && return 0; sleep 0.1; done
  fail "veth did not come up"
}

# wireguard-go as the hub's WireGuard with the pools' first addresses, and
# the development hub announcing it; extra devhub flags as arguments.
start_hub() {
  mkdir -p "$WORK/hub"
  (umask 077 && wg genkey >"$WORK/hub/hub.key")
  in_hub env LOG_LEVEL=error wireguard-go -f "$HUB_WG" >"$WORK/wireguard-go.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -S "/run/wireguard/$HUB_WG.sock" ] && break; sleep 0.1; done
  [ -S "/run/wireguard/$HUB_WG.sock" ] || fail "wireguard-go did not start"
  in_hub wg set "$HUB_WG" private-key "$WORK/hub/hub.key" listen-port 51820
  in_hub ip addr add 10.66.0.1/16 dev "$HUB_WG"
  in_hub ip addr add 2001:db8:1400::1/48 dev "$HUB_WG" nodad
  in_hub ip link set "$HUB_WG" up
  in_hub "$DEVHUB" --dir="$WORK/hub" --listen=127.0.0.1:8080 --tls-listen="$HUB_IP:8443" \
    --tls-names="$HUB_IP" --tokens="$TOKEN" --hub-endpoint="$HUB_IP:51820" \
    --wg-interface="$HUB_WG" "$@" >"$WORK/devhub.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -f "$WORK/hub/ready.json" ] && break; sleep 0.1; done
  [ -f "$WORK/hub/ready.json" ] || fail "devhub did not start"
  # The agent trusts the hub through the system trust store, as in real use:
  # this mount namespace's copy of it gains the hub's test CA.
  cat /etc/ssl/certs/ca-certificates.crt "$WORK/hub/ca.pem" >"$WORK/trust.pem"
  mount --bind "$WORK/trust.pem" /etc/ssl/certs/ca-certificates.crt
}

setup() {
  make_net
  start_hub "$@"
}

# Waits up to $1 seconds for `status --json` to show a handshake.
wait_connected() {
  local budget=${1:-20}
  for _ in $(seq $((budget * 4))); do
    if nolvane status --json 2>/dev/null | grep -q '"last_handshake"'; then return 0; fi
    sleep 0.25
  done
  return 1
}

json_field() { python3 -c 'import json,sys; d=json.load(sys.stdin); v=d.get(sys.argv[1]); print(json.dumps(v) if not isinstance(v,str) else v)' "$1"; }

ping_ok() { in_dev ping -c 2 -W 2 -i 0.3 "$1" >/dev/null 2>&1; }
ping_from_hub() { in_hub ping -c 2 -W 2 -i 0.3 "$1" >/dev/null 2>&1; }

wait_gone() {  # pid budget-seconds
  for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

daemon_pid() { pgrep -x nolvane | head -n1; }

# Addresses, rules, routes and firewall rules of the device namespace; the
# kernel's own link-local entries come and go with the veth and are left out.
host_snapshot() {
  {
    in_dev ip -o addr show | awk '!/ scope link/ {print $2, $3, $4}'
    in_dev ip -4 rule show
    in_dev ip -6 rule show
    in_dev ip -4 route show table all
    in_dev ip -6 route show table all
    in_dev iptables -S
    in_dev ip6tables -S
  } | sed -e '/fe80/d' -e 's/ *$//' -e '/^$/d'
}

log_has() { grep -qF -- "$1" /var/log/nolvane.log; }
