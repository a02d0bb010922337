#!/usr/bin/env bash
# Self-update of a connected agent from the development hub: a release whose
# hash does not match changes nothing; a good one is installed over the
# program file, and the running daemon is replaced by one started from the
# new file, which reconnects. The agent keeps its state in a directory of its
# own (--conf-dir), which the restarted daemon must keep using.
TAG=aupd
source "$(dirname "$0")/libagent.sh"
SIGN="$NOLVANE_BUILD/cmd/nolvane-sign/nolvane-sign"
[ -x "$SIGN" ] || fail "missing $SIGN"

# The agent runs from a copy, since update replaces its own program file.
mkdir -p "$WORK/bin" "$WORK/releases"
cp "$NOLVANE" "$WORK/bin/nolvane"
NOLVANE="$WORK/bin/nolvane"
CONF="$WORK/conf"
nolvane() { ip netns exec "$NS_DEV" "$NOLVANE" "$@" --conf-dir="$CONF"; }
setup --releases="$WORK/releases"

# The release: the same agent with bytes appended, so its hash differs.
release="$WORK/releases/nolvane-linux-amd64"
cp "$NOLVANE" "$release"
printf 'release %s\n' "$TAG" >>"$release"
"$SIGN" keygen "$WORK/release.key" >"$WORK/release.pub" 2>/dev/null || fail "keygen"
"$SIGN" manifest --version="e2e0000+$(date -u +%Y-%m-%d-%H-%M)" "$WORK/releases/manifest.json" "$release" \
  2>/dev/null || fail "manifest"
"$SIGN" sign "$WORK/release.key" "$WORK/releases/manifest.json" 2>/dev/null || fail "sign"
new_sha=$(sha256sum "$release" | cut -c1-64)
old_sha=$(sha256sum "$NOLVANE" | cut -c1-64)
downloads() { in_hub curl -sS --max-time 5 "$CTL/_control/releases" | jq .downloads; }

note "connect"
out=$(nolvane --token="$TOKEN" --server="$HUB_URL" 2>&1) || fail "start failed: $out"
old=$(sed -n 's/^nolvane: detached as pid \([0-9]*\)$/\1/p' <<<"$out")
[ -n "$old" ] || fail "no daemon pid in: $out"
wait_connected 20 || fail "not connected"

# The build's own key decides what a plain update does with our release.
build_key=$(sed -n 's/^NOLVANE_SIGNING_PUBKEY:[A-Z]*=//p' "$NOLVANE_BUILD/CMakeCache.txt")
before=$(downloads)
if [ -z "$build_key" ]; then
  note "no signing key built in: refused without --insecure, before any download"
  out=$(nolvane update --server="$HUB_URL" 2>&1) && fail "update without a key succeeded: $out"
  grep -qF "nolvane update: this binary has no signing pubkey baked in — refusing to self-update without signature verification" <<<"$out" ||
    fail "wrong refusal: $out"
else
  note "a signing key built in: our release is signed by another key and refused"
  out=$(nolvane update --server="$HUB_URL" 2>&1) && fail "update signed by another key succeeded: $out"
  grep -qF "manifest signature did NOT verify — possible hub compromise; refusing: ed25519.Verify rejected" <<<"$out" ||
    fail "wrong refusal: $out"
fi
[ "$(downloads)" = "$before" ] || fail "a release file was downloaded"

note "a release whose hash does not match changes nothing"
hub_ctl /_control/releases '{"wrong_binary": true}'
out=$(nolvane update --server="$HUB_URL/" --insecure 2>&1) && fail "mismatching release installed: $out"
echo "$out"
grep -qF "nolvane update: --insecure given — SKIPPING manifest signature check." <<<"$out" || fail "no warning"
grep -qF "nolvane update: sha256 mismatch — downloaded " <<<"$out" || fail "no mismatch error"
grep -qF "but manifest expected ${new_sha:0:12}; aborting install" <<<"$out" || fail "expected hash not named"
[ -e "$NOLVANE.new" ] && fail "download left behind"
[ "$(sha256sum "$NOLVANE" | cut -c1-64)" = "$old_sha" ] || fail "program file changed"
kill -0 "$old" || fail "daemon stopped by a refused update"

note "the release installs and the daemon restarts on it"
hub_ctl /_control/releases '{}'
out=$(nolvane update --server="$HUB_URL" --insecure 2>&1) || fail "update failed: $out"
echo "$out"
grep -qF "nolvane update: stopping running daemon pid(s) [$old] to apply new code…" <<<"$out" || fail "no stop line"
new=$(sed -n 's/^nolvane update: restarted daemon as pid \([0-9]*\) (new code now active)$/\1/p' <<<"$out")
[ -n "$new" ] || fail "no restart line"
grep -qxF "nolvane: installed to $NOLVANE (sha256 ${new_sha:0:12}… verified against manifest)" <<<"$out" ||
  fail "no installed line"
[ "$(sha256sum "$NOLVANE" | cut -c1-64)" = "$new_sha" ] || fail "program file is not the release"
[ "$(stat -c %a "$NOLVANE")" = 755 ] || fail "program mode $(stat -c %a "$NOLVANE")"
[ -e "$NOLVANE.new" ] && fail "download left behind"
wait_gone "$old" 5 || fail "old daemon still running"
kill -0 "$new" || fail "new daemon not running"
[ "$(readlink /proc/"$new"/exe)" = "$NOLVANE" ] || fail "new daemon runs $(readlink /proc/"$new"/exe)"
[ "$(tr '\0' ' ' </proc/"$new"/cmdline)" = "$NOLVANE start --conf-dir=$CONF " ] ||
  fail "new daemon's arguments: $(tr '\0' ' ' </proc/"$new"/cmdline)"
tr '\0' '\n' </proc/"$new"/environ | grep -qx NOLVANE_DAEMONIZED=1 || fail "daemon marker missing"
[ "$(pgrep -x nolvane | wc -l)" = 1 ] || fail "agents running: $(pgrep -x nolvane | tr '\n' ' ')"

note "the new daemon reconnects"
wait_connected 30 || fail "not reconnected after the update"
[ "$(nolvane status --json | jq -r .pid)" = "$new" ] || fail "status names another daemon"
[ -f "$CONF/state.json" ] && [ ! -e /etc/nolvane/state.json ] || fail "the daemon left its state directory"
ping_ok 10.66.0.1 || fail "no traffic through the tunnel after the update"

note "up to date now"
out=$(nolvane update --server="$HUB_URL" --insecure 2>&1) || fail "second update failed: $out"
grep -qxF "nolvane: already up to date (sha256 match) — nothing changed" <<<"$out" || fail "not up to date: $out"
kill -0 "$new" || fail "daemon stopped by an update that changed nothing"
echo PASS
