# The common ground of every scenario library: failure and progress lines,
# the processes a scenario started (PIDS, ended by pid), and the logs in
# $WORK shown when the scenario failed.
PIDS=()

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "--- $*"; }

# SIGTERM to every started process, SIGKILL to those still there after 5 s.
stop_started() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}

# The tail of each log in $WORK, when the exit status $1 is a failure.
show_logs_on_failure() {
  (($1 != 0)) || return 0
  local f
  for f in "$WORK"/*.log; do [[ -f $f ]] && { echo "== $f"; tail -n 40 "$f"; }; done
  return 0
}

# Whether the output of a command has a line matching a grep pattern. The
# output is read whole before grep looks at it: under pipefail,
# `cmd | grep -q` fails whenever grep stops at its match before cmd's next
# write (ip writes line by line), failing a check at random or hiding a
# fault behind `&& fail`.
output_has() {  # pattern, command...
  local pattern=$1 out
  shift
  out=$("$@") || return 1
  grep -q -- "$pattern" <<<"$out"
}
