#!/usr/bin/env bash
# The Debian packages as a user gets them: built by scripts/package, linted,
# installed with apt, checked in place (program, manual page, unit, polkit
# action, completions, enablement), removed and purged, after which nothing
# of them is left. Runs as root and installs on this machine, so it refuses
# to run beside an existing agent install and purges even when a check fails.
# Without pipefail: `producer | grep -q` is judged by grep, not by the
# producer's SIGPIPE after an early match.
set -eu
: "${NOLVANE_SRC:?NOLVANE_SRC must name the source tree}"
: "${NOLVANE_BUILD:?NOLVANE_BUILD must name the build directory}"
source "$NOLVANE_SRC/tests/e2e/libscenario.sh"

WORK="$NOLVANE_BUILD/package-test"
APT=(apt-get -y -q -o DPkg::Lock::Timeout=300)
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qv '^not-installed$'; }
# Everything of ours that the file system could hold outside the source tree.
traces() {
  { find /etc /usr /var/lib /var/log /run/systemd -xdev -name '*nolvane*' 2>/dev/null || true; } | sort
}

installed nolvane && fail "refusing: the nolvane package is installed on this machine"
for f in /usr/bin/nolvane /etc/nolvane/state.json; do
  [ -e "$f" ] && fail "refusing: $f exists (an agent is installed on this machine)"
done
rm -rf "$WORK"
mkdir -p "$WORK"
# An agent run by some other test may have left a log; purge would take it.
saved_log=0
if [ -e /var/log/nolvane.log ]; then
  mv /var/log/nolvane.log "$WORK/host-nolvane.log"
  saved_log=1
fi
traces >"$NOLVANE_BUILD/package-traces.before"

cleanup() {
  local rc=$?
  if installed nolvane; then "${APT[@]}" purge nolvane >/dev/null 2>&1 || echo "WARN: purge after failure failed" >&2; fi
  ((saved_log)) && mv "$WORK/host-nolvane.log" /var/log/nolvane.log
  show_logs_on_failure "$rc"
  exit "$rc"
}
trap cleanup EXIT INT TERM

note "build the packages"
NOLVANE_PACKAGE_OUT="$WORK/dist" NOLVANE_PACKAGE_BUILD="$WORK/build" \
  bash "$NOLVANE_SRC/scripts/package" >"$WORK/package.log" 2>&1 || fail "scripts/package failed"
deb=$(ls "$WORK"/dist/nolvane_*.deb)
[ -f "$deb" ] || fail "no nolvane_*.deb"
echo "$deb"

note "control fields"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for want in libc6 iproute2 iptables procps; do
  grep -qE "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends lacks $want"
done
dpkg-deb -c "$deb" >"$WORK/contents"
grep -q ' \./usr/bin/nolvane$' "$WORK/contents" || fail "the agent is not in /usr/bin"
grep -qE '\./usr/(local|sbin)/' "$WORK/contents" && fail "files outside the Debian paths"

note "lintian"
lintian --fail-on error --display-info --no-tag-display-limit "$deb" >"$WORK/lintian.log" 2>&1 || {
  cat "$WORK/lintian.log"
  fail "lintian found errors"
}
grep -E '^[EWI]: ' "$WORK/lintian.log" || true
echo "lintian: $(grep -c '^E: ' "$WORK/lintian.log" || true) errors, $(grep -c '^W: ' "$WORK/lintian.log" || true) warnings"

note "install"
"${APT[@]}" install "$deb" >"$WORK/apt-install.log" 2>&1 || fail "apt-get install failed"
[ "$(command -v nolvane)" = /usr/bin/nolvane ] || fail "nolvane is not on PATH as /usr/bin/nolvane"
nolvane --version | grep -q '^nolvane ' || fail "nolvane --version"
[ "$(man -w nolvane)" = /usr/share/man/man8/nolvane.8.gz ] || fail "man -w nolvane: $(man -w nolvane 2>&1)"
warnings=$(MANWIDTH=80 man --warnings -l /usr/share/man/man8/nolvane.8.gz 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
for sub in start stop status logs update uninstall; do
  man -l /usr/share/man/man8/nolvane.8.gz 2>/dev/null | grep -qE "^ +$sub\$" || fail "the manual page lacks $sub"
done

note "a packaged agent leaves upgrades and removal to apt"
out=$(nolvane update 2>&1) && fail "update ran on a packaged agent: $out"
grep -qF "/usr/bin/nolvane belongs to the nolvane package: upgrade it with apt" <<<"$out" || fail "update: $out"
out=$(nolvane uninstall 2>&1) && fail "uninstall ran on a packaged agent: $out"
grep -qF 'remove it with `apt purge nolvane`' <<<"$out" || fail "uninstall: $out"
[ -x /usr/bin/nolvane ] || fail "uninstall removed the packaged program"

note "systemd unit"
unit=/lib/systemd/system/nolvane.service
systemd-analyze verify "$unit" >"$WORK/verify.log" 2>&1 || { cat "$WORK/verify.log"; fail "systemd-analyze verify"; }
[ -s "$WORK/verify.log" ] && { cat "$WORK/verify.log"; fail "systemd-analyze verify has remarks"; }
grep -qx 'ExecStart=/usr/bin/nolvane start --foreground' "$unit" || fail "unit runs something else"
[ "$(systemctl --root=/ is-enabled nolvane.service)" = enabled ] || fail "unit not enabled on install"
[ -L /etc/systemd/system/multi-user.target.wants/nolvane.service ] || fail "no multi-user.target.wants link"

note "polkit action"
policy=/usr/share/polkit-1/actions/org.nolvane.agent.policy
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "polkit policy is not valid"
[ "$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")" = /usr/bin/nolvane ] ||
  fail "polkit action does not name the installed agent"

note "desktop entries"
for entry in $(dpkg -L nolvane | grep '\.desktop$' || true); do
  desktop-file-validate "$entry" || fail "$entry"
done

note "shell completion"
bash_words() {  # the completions bash offers for the words given
  bash -c 'source /usr/share/bash-completion/bash_completion
    _completion_loader nolvane
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _nolvane nolvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$@"
}
[ "$(bash_words nolvane st | sort | tr '\n' ' ')" = "start status stop " ] || fail "bash: subcommands"
bash_words nolvane logs --f | grep -qx -- --follow || fail "bash: logs flags"
[ "$(bash_words nolvane start --transport '' | sort | tr '\n' ' ')" = "auto tcp udp " ] || fail "bash: transport values"
bash_words nolvane status --f | grep -q . && fail "bash: offers flags of another subcommand"
fish -c 'complete -C "nolvane up"' | grep -q '^update' || fail "fish: subcommands"
fish -c 'complete -C "nolvane update --"' | grep -q '^--insecure' || fail "fish: update flags"
zsh -n /usr/share/zsh/vendor-completions/_nolvane || fail "zsh completion does not parse"

note "remove keeps the configuration, purge leaves nothing"
mkdir -p /etc/nolvane
echo '{}' >/etc/nolvane/state.json
echo "a line" >/var/log/nolvane.log
echo "an old line" >/var/log/nolvane.log.1
"${APT[@]}" remove nolvane >"$WORK/apt-remove.log" 2>&1 || fail "apt-get remove failed"
[ -e /usr/bin/nolvane ] && fail "remove left the program"
[ -e /etc/nolvane/state.json ] || fail "remove lost the device's state"
[ -e /etc/logrotate.d/nolvane ] || fail "remove lost a conffile"
"${APT[@]}" purge nolvane >"$WORK/apt-purge.log" 2>&1 || fail "apt-get purge failed"
installed nolvane && fail "still known to dpkg after purge"
traces >"$NOLVANE_BUILD/package-traces.after"
diff -u "$NOLVANE_BUILD/package-traces.before" "$NOLVANE_BUILD/package-traces.after" || fail "purge left files behind"
rm -rf "$WORK/build"
echo PASS
