#!/usr/bin/env bash
# The desktop app at rest: CPU (the app plus the agent runs it waits for)
# and resident memory over a period with the window shown, then one with it
# hidden, under Xvfb with Mesa's software renderer and a private session bus.
# The agent is a stand-in that prints a connected status, so the window
# refreshes (and the chart grows) every 4 s as with a live tunnel.
# usage: idle.sh <nolvane-desktop binary> [seconds per period, default 60]
set -uo pipefail
bin=${1:?usage: idle.sh <nolvane-desktop> [seconds]}
secs=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
closer=$here/../../tests/e2e/x_close.py
for tool in Xvfb dbus-daemon status-notifier-watcher xdotool xwininfo python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d /run/nolvane-desktop-idle.XXXXXX)
. "$here/../../tests/e2e/libdesktop.sh"
mkdir -p "$work/app" "$work/config"
cp "$bin" "$work/app/nolvane-desktop"
cat >"$work/app/nolvane" <<'EOF'
#!/bin/sh
n=$(($(date +%s) * 1000))
echo "{\"running\":true,\"connected\":true,\"version\":\"abc+2026-12-01-10-00\",\"account\":\"ada@example.org\",\"device\":\"laptop\",\"plan\":\"Pro\",\"addresses\":[\"10.77.0.5/32\",\"2001:db8:1400:12::5/128\"],\"rx_bytes\":$n,\"tx_bytes\":$((n / 3))}"
EOF
chmod 755 "$work/app/nolvane"

desktop_start 140 || exit 1
export XDG_CONFIG_HOME=$work/config
mkdir -m 700 "$work/config/nolvane" && echo tok-bench >"$work/config/nolvane/token"

"$work/app/nolvane-desktop" >/dev/null 2>"$work/app.err" &
app=$!
pids+=($app)
wait_for 20 xdotool search --name '^Nolvane$' >/dev/null || { echo "no window" >&2; exit 1; }
wid=$(xdotool search --name '^Nolvane$' | head -1)
sleep 5  # start-up settles: fonts, first refreshes

hz=$(getconf CLK_TCK)
# The app's CPU ticks including its reaped children (the agent runs).
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$app/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$app/status"; }
period() {
  local name=$1 t0 c0 c1 t1 peak=0 r i
  t0=$(date +%s.%N)
  c0=$(ticks)
  for ((i = 0; i < secs; i++)); do
    sleep 1
    r=$(rss)
    ((r > peak)) && peak=$r
  done
  c1=$(ticks)
  t1=$(date +%s.%N)
  awk -v n="$name" -v c=$((c1 - c0)) -v hz="$hz" -v t0="$t0" -v t1="$t1" -v rss="$(rss)" -v peak="$peak" \
    'BEGIN { printf "%-14s CPU %.2f%% of a core over %.0f s; RSS %.1f MB (peak %.1f MB)\n", n, 100 * c / hz / (t1 - t0), t1 - t0, rss / 1024, peak / 1024 }'
}
period "window shown"
python3 "$closer" "$wid"
wait_for 5 bash -c "xwininfo -id $wid | grep -q IsUnMapped" || { echo "window did not hide" >&2; exit 1; }
period "window hidden"
