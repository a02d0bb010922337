#!/usr/bin/env bash
# What one `nolvane status --json` (asked every few seconds by the desktop
# app) and one `nolvane --version` cost, against /bin/true in the same run:
# median wall and CPU time, largest peak RSS, and the shared libraries the
# binary maps at start (`ldd | wc -l`). Status is measured with no agent
# running, then with a connected daemon. scripts/bench-status builds the
# Release binaries and the measuring tool, then runs this.
TAG=bstat
source "$(dirname "$0")/../../tests/e2e/libagent.sh"
RUNS=${RUNS:-200}
RUN_COST=${RUN_COST:?RUN_COST must name the run_cost tool}

note "shared libraries at start (ldd | wc -l)"
echo "/bin/true: $(ldd /bin/true | wc -l)   nolvane: $(ldd "$NOLVANE" | wc -l)"

note "no agent running, $RUNS runs each"
"$RUN_COST" "$RUNS" "/bin/true=/bin/true" "nolvane --version=$NOLVANE --version" \
  "status --json (no agent)=$NOLVANE status --json"

setup
nolvane --token="$TOKEN" --server="$HUB_URL" >/dev/null 2>&1 || fail "start failed"
wait_connected 30 || fail "the daemon did not connect"
[ "$("$NOLVANE" status --json | json_field running)" = true ] || fail "status does not see the daemon"

note "connected daemon, $RUNS runs each"
"$RUN_COST" "$RUNS" "/bin/true=/bin/true" "status --json (daemon)=$NOLVANE status --json"
nolvane stop >/dev/null 2>&1
