# A private desktop for the desktop app's test and benchmark: Xvfb on a free
# display, a session bus and a tray watcher, all ended (by pid) and the work
# folder removed on exit.
# Source it with $work set to a fresh folder; then call desktop_start.
pids=()
desktop_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap desktop_cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local secs=$1 i
  shift
  for ((i = 0; i < secs * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# desktop_start <first display number>: exports DISPLAY and
# DBUS_SESSION_BUS_ADDRESS, sets $watcher to the watcher's pid; logs in $work.
desktop_start() {
  local n display=
  for n in $(seq "$1" $(($1 + 40))); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { display=:$n; break; }
  done
  [ -n "$display" ] || { echo "no free display number" >&2; return 1; }
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  dbus-daemon --session --nofork --address="unix:path=$work/bus" >"$work/dbus.log" 2>&1 &
  pids+=($!)
  export DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
  wait_for 10 test -S "$work/bus" || { echo "no session bus" >&2; return 1; }
  wait_for 10 xwininfo -root >/dev/null 2>&1 || { echo "no X display" >&2; return 1; }
  status-notifier-watcher >"$work/watcher.log" 2>&1 &
  watcher=$!
  pids+=($watcher)
  wait_for 10 busctl --user status org.kde.StatusNotifierWatcher >/dev/null 2>&1 || { echo "no watcher" >&2; return 1; }
}
