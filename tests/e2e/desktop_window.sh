#!/usr/bin/env bash
# The real desktop app under Xvfb, with a private session bus and a tray
# watcher: a stand-in agent beside the app prints the status the test picks
# and records its calls, a stand-in pkexec on PATH records its arguments and
# standard input. Screenshots of each window state are kept in
# $NOLVANE_BUILD/artefacts/desktop.
set -uo pipefail
build=${NOLVANE_BUILD:?}
src=${NOLVANE_SRC:?}
art=$build/artefacts/desktop
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "== $*"; }
for tool in Xvfb dbus-daemon status-notifier-watcher busctl xdotool import convert xwininfo jq python3; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps)"
done

# pkexec only runs an agent in folders that only root can change.
work=$(mktemp -d /run/nolvane-desktop-e2e.XXXXXX)
. "$here/libdesktop.sh"
mkdir -p "$art" "$work/app" "$work/bin" "$work/config"
rm -f "$art"/*.png

note "stand-ins and a private desktop"
cp "$build/cmd/nolvane-desktop/nolvane-desktop" "$work/app/"
cat >"$work/app/nolvane" <<'EOF'
#!/bin/bash
d=$NOLVANE_E2E_DIR
echo "$(date +%s.%N) begin $*" >>"$d/agent.calls"
rc=0
if [ "$1" = status ]; then
  n=$(($(cat "$d/count" 2>/dev/null || echo 0) + 1))
  # Growing counters whose rate changes from one refresh to the next.
  sed "s/@RX@/$((n * n * 20000))/; s/@TX@/$((n * 30000 + n * n * 2000))/" "$d/status.json"
  sleep 0.2
  rc=$(cat "$d/status.rc")
  echo "$n" >"$d/count.new" && mv "$d/count.new" "$d/count"
fi
echo "$(date +%s.%N) end $*" >>"$d/agent.calls"
exit "$rc"
EOF
cat >"$work/bin/pkexec" <<'EOF'
#!/bin/bash
in=""
for a in "$@"; do [ "$a" = --token=- ] && in=$(cat; echo x); done
printf '%s\t%s\t%q\n' "$(date +%s.%N)" "$*" "${in%x}" >>"$NOLVANE_E2E_DIR/pkexec.log"
EOF
chmod 755 "$work/app/nolvane" "$work/bin/pkexec"
touch "$work/pkexec.log" "$work/agent.calls"
echo 0 >"$work/count"
echo 0 >"$work/status.rc"
echo '{"running":true,"connected":false}' >"$work/status.json"
agent=$work/app/nolvane

desktop_start 90 || fail "no private desktop"
export NOLVANE_E2E_DIR=$work XDG_CONFIG_HOME=$work/config PATH=$work/bin:$PATH

count() { cat "$work/count"; }
count_at_least() { [ "$(count)" -ge "$1" ]; }
# Waits for the refresh after the one running now and for its frame.
next_refresh() {
  local want=$(($(count) + ${1:-1} + 1))
  wait_for 15 count_at_least "$want" || fail "no status refresh (${2:-})"
  sleep 0.7
}
shot() { import -window "$wid" "$art/$1.png" || fail "screenshot $1"; }
# The pill's fill under its caption's left end.
pixel() { convert "$art/$1.png" -format "%[pixel:p{$2,$3}]" info:; }
pill_is_green() { [ "$(pixel "$1" 30 70)" = "srgb(34,197,94)" ]; }
# The token card's "Save & Connect" button, filled with the accent yellow.
save_button_shown() { [ "$(pixel "$1" 300 188)" = "srgb(250,204,21)" ]; }
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.4; }
menu() { busctl --user call "$item" /MenuBar com.canonical.dbusmenu "$@"; }
# At least $1 pkexec runs recorded.
pkexec_ran() { [ "$(wc -l <"$work/pkexec.log")" -ge "$1" ]; }
mapped() { xwininfo -id "$wid" | grep -q "Map State: IsViewable"; }
unmapped() { xwininfo -id "$wid" | grep -q "Map State: IsUnMapped"; }

note "start: NOT SET UP"
"$work/app/nolvane-desktop" >"$work/app.out" 2>"$work/app.err" &
app=$!
pids+=($app)
wait_for 20 xdotool search --name '^Nolvane$' >/dev/null || fail "no window"
wid=$(xdotool search --name '^Nolvane$' | head -1)
item=org.kde.StatusNotifierItem-$app-1
next_refresh 0 "first"
shot not-set-up
save_button_shown not-set-up || fail "no token card while not set up"
pill_is_green not-set-up && fail "pill green while not set up"

note "tray registered, menu layout"
registered() {
  busctl --user --json=short get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems | jq -e --arg n "$item" '.data | index($n) != null' >/dev/null
}
wait_for 10 registered || fail "tray item not registered"
layout=$(busctl --user --json=short call -- "$item" /MenuBar com.canonical.dbusmenu GetLayout iias 0 -1 0) || fail "GetLayout"
items=$(jq -c '[.data[1][2][].data | {id: .[0], label: .[1].label.data, type: .[1].type.data}]' <<<"$layout")
want='[{"id":1,"label":"Open Nolvane","type":null},{"id":2,"label":"Connect","type":null},{"id":3,"label":"Disconnect","type":null},{"id":4,"label":null,"type":"separator"},{"id":5,"label":"Quit","type":null}]'
[ "$items" = "$want" ] || fail "menu layout: $items"
[ "$(menu AboutToShowGroup ai 2 0 99)" = "aiai 0 1 99" ] || fail "AboutToShowGroup"
menu AboutToShow i 0 >/dev/null || fail "AboutToShow"
busctl --user --json=short get-property "$item" /StatusNotifierItem org.kde.StatusNotifierItem IconPixmap |
  jq -e '.data | length > 0 and (.[0][0] * .[0][1] * 4 == (.[0][2] | length))' >/dev/null || fail "IconPixmap"

note "typing a token, Save & Connect"
click 180 157
xdotool type --delay 20 " tok-e2e_123 "
sleep 0.3
shot token-typed
click 260 188
wait_for 10 pkexec_ran 1 || fail "no pkexec after Save & Connect"
tokfile=$work/config/nolvane/token
[ "$(stat -c %a "$tokfile")" = 600 ] || fail "token file mode $(stat -c %a "$tokfile")"
[ "$(cat "$tokfile")" = tok-e2e_123 ] || fail "token file: $(cat "$tokfile")"
printf -v want '%s\t%s' "$agent start --token=-" "\$'tok-e2e_123\\n'"
[ "$(cut -f2- "$work/pkexec.log")" = "$want" ] || fail "pkexec: $(cat "$work/pkexec.log")"

note "DISCONNECTED"
next_refresh 0 "after connect"
shot disconnected
save_button_shown disconnected && fail "token card while disconnected with a token"
pill_is_green disconnected && fail "pill green while disconnected"

note "tray Connect and Disconnect"
: >"$work/pkexec.log"
menu Event isvu 2 clicked s "" 0 || fail "Event Connect"
wait_for 10 pkexec_ran 1 || fail "tray Connect ran nothing"
menu EventGroup 'a(isvu)' 1 3 clicked s "" 0 >/dev/null || fail "EventGroup Disconnect"
wait_for 10 pkexec_ran 2 || fail "tray Disconnect ran nothing"
printf -v want '%s\t%s\n%s\t%s' "$agent start --token=-" "\$'tok-e2e_123\\n'" "$agent stop" "''"
[ "$(cut -f2- "$work/pkexec.log")" = "$want" ] || fail "pkexec: $(cat "$work/pkexec.log")"

note "the token-editing view, then Cancel"
next_refresh 0 "after tray clicks"
click 180 309
next_refresh 0 "after Change token"
shot token-editing
save_button_shown token-editing || fail "Change token did not open the token card"
click 96 188
next_refresh 0 "after Cancel"
shot after-cancel
save_button_shown after-cancel && fail "Cancel left the token card"
[ "$(cat "$tokfile")" = tok-e2e_123 ] || fail "Cancel changed the token"

note "CONNECTED, polled every 4 s without overlap"
cat >"$work/status.json" <<'EOF'
{"running":true,"connected":true,"version":"abc+2026-12-01-10-00","account":"ada@example.org","device":"laptop","plan":"Pro","addresses":["10.77.0.5/32","2001:db8:1400:12::5/128","2001:db8:1400:ffff::12:5/128"],"rx_bytes":@RX@,"tx_bytes":@TX@}
EOF
next_refresh 0 "connected"
t0=$(date +%s.%N)
sleep 17
t1=$(date +%s.%N)
shot connected
pill_is_green connected || fail "pill not green while connected"
awk -v t0="$t0" -v t1="$t1" '
  $3 != "status" { next }
  $2 == "begin" { if (open) { print "overlap at " $1; bad = 1 } open = 1; if ($1 >= t0 && $1 <= t1) b[n++] = $1 }
  $2 == "end" { open = 0 }
  END {
    if (n < 4) { print "only " n " refreshes in " t1 - t0 " s"; bad = 1 }
    for (i = 1; i < n; i++) if (b[i] - b[i-1] < 3.5 || b[i] - b[i-1] > 4.6) { print "gap " b[i] - b[i-1]; bad = 1 }
    exit bad
  }' "$work/agent.calls" || fail "status polling"
: >"$work/pkexec.log"
menu Event isvu 2 clicked s "" 0 || fail "Event Connect while connected"
wait_for 10 pkexec_ran 1 || fail "tray Connect while connected ran nothing"
[ "$(cut -f2 "$work/pkexec.log")" = "$agent stop" ] || fail "Connect while connected: $(cat "$work/pkexec.log")"

note "STATUS UNKNOWN"
echo 1 >"$work/status.rc"
next_refresh 0 "failing status"
shot status-unknown
pill_is_green status-unknown && fail "pill green with the status unknown"

note "closing hides; Open Nolvane shows"
python3 "$here/x_close.py" "$wid" || fail "close request"
wait_for 5 unmapped || fail "window not hidden on close"
sleep 1
kill -0 "$app" 2>/dev/null || fail "app ended on close"
registered || fail "tray gone after close"
menu Event isvu 1 clicked s "" 0 || fail "Event Open"
wait_for 5 mapped || fail "Open Nolvane did not show the window"

note "a second start shows the first one's window"
python3 "$here/x_close.py" "$wid" || fail "close request"
wait_for 5 unmapped || fail "window not hidden on close"
timeout 20 "$work/app/nolvane-desktop" >"$work/second.out" 2>&1
rc=$?
((rc == 0)) || fail "second start exit $rc: $(cat "$work/second.out")"
wait_for 5 mapped || fail "second start did not show the window"
[ "$(xdotool search --name '^Nolvane$' | wc -l)" = 1 ] || fail "a second window"

note "Quit"
menu Event isvu 5 clicked s "" 0 || fail "Event Quit"
wait_for 15 bash -c "! kill -0 $app 2>/dev/null" || fail "Quit did not end the app"
wait "$app"
rc=$?
((rc == 0)) || fail "app exit $rc: $(cat "$work/app.err")"
[ -s "$work/app.err" ] && fail "app wrote to stderr: $(cat "$work/app.err")"

note "no tray watcher: the first close says how to get the window back"
kill "$watcher"
wait_for 5 bash -c "! busctl --user status org.kde.StatusNotifierWatcher >/dev/null 2>&1" || fail "watcher still there"
"$work/app/nolvane-desktop" >"$work/app.out" 2>"$work/app.err" &
app=$!
pids+=($app)
wait_for 20 xdotool search --name '^Nolvane$' >/dev/null || fail "no window without a watcher"
wid=$(xdotool search --name '^Nolvane$' | head -1)
for round in 1 2; do
  python3 "$here/x_close.py" "$wid" || fail "close request"
  wait_for 5 unmapped || fail "window not hidden on close ($round)"
  sleep 0.5
  kill -0 "$app" 2>/dev/null || fail "app ended on close without a tray"
  timeout 20 "$work/app/nolvane-desktop" >"$work/second.out" 2>&1 || fail "second start without a tray"
  wait_for 5 mapped || fail "second start did not show the window ($round)"
done
hint="nolvane-desktop: the window is closed but Nolvane keeps running; there is no tray here, so run
nolvane-desktop again to open the window."
[ "$(cat "$work/app.err")" = "$hint" ] || fail "stderr after two closes: $(cat "$work/app.err")"
kill -TERM "$app"
wait "$app"
rc=$?
((rc == 0)) || fail "SIGTERM exit $rc"
echo "screenshots in $art"
echo PASS
