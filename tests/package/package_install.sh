#!/usr/bin/env bash
# The Debian packages as a user gets them: built by scripts/package, linted,
# installed with apt, checked in place (programs, manual pages, unit, polkit
# action, completions, enablement, menu and autostart entries, icons),
# removed and purged, after which nothing of them is left. Runs as root and installs on this machine, so it refuses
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

for p in nolvane nolvane-desktop; do
  installed $p && fail "refusing: the $p package is installed on this machine"
done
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
  if installed nolvane || installed nolvane-desktop; then
    "${APT[@]}" purge nolvane-desktop nolvane >/dev/null 2>&1 || echo "WARN: purge after failure failed" >&2
  fi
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
desktop_deb=$(ls "$WORK"/dist/nolvane-desktop_*.deb)
[ -f "$desktop_deb" ] || fail "no nolvane-desktop_*.deb"
echo "$deb $desktop_deb"

note "control fields"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for want in libc6 iproute2 iptables libcurl4 libsystemd0 libssl3; do
  grep -qE "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends lacks $want"
done
desktop_depends=$(dpkg-deb -f "$desktop_deb" Depends)
echo "Depends of nolvane-desktop: $desktop_depends"
grep -qE "(^|, )nolvane \(>= $(dpkg-deb -f "$deb" Version)\)" <<<"$desktop_depends" ||
  fail "nolvane-desktop does not depend on this nolvane"
grep -qE "(^|, )pkexec(,|$)" <<<"$desktop_depends" || fail "nolvane-desktop does not depend on pkexec"
dpkg-deb -c "$deb" >"$WORK/contents"
grep -q ' \./usr/bin/nolvane$' "$WORK/contents" || fail "the agent is not in /usr/bin"
dpkg-deb -c "$desktop_deb" >"$WORK/desktop-contents"
grep -q ' \./usr/bin/nolvane-desktop$' "$WORK/desktop-contents" || fail "the desktop app is not in /usr/bin"
grep -q 'nolvane-desktop' "$WORK/contents" && fail "the agent package holds desktop files"
cat "$WORK/contents" "$WORK/desktop-contents" | grep -E '\./usr/(local|sbin)/' && fail "files outside the Debian paths"

note "every library a program loads itself is in its package's Depends"
# dlopen'ed libraries are not in a program's ELF dependencies, so
# dpkg-shlibdeps cannot see them. Our code names each in a .note.dlopen ELF
# note; code from static libraries passes the name as a constant string.
# Each must belong to a package that Depends names.
loaded_sonames() {  # program file: the library names of its notes and constant strings
  local bin=$1 tmp=$2
  objcopy -O binary --only-section=.note.dlopen "$bin" "$tmp/notes" || return 2
  python3 - "$tmp/notes" <<'PY' || return 2
import json, struct, sys
data, at = open(sys.argv[1], "rb").read(), 0
while at + 12 <= len(data):
    name_size, desc_size, kind = struct.unpack_from("<III", data, at)
    at += 12
    name = data[at:at + name_size]
    at += (name_size + 3) // 4 * 4
    desc = data[at:at + desc_size]
    at += (desc_size + 3) // 4 * 4
    if name == b"FDO\0" and kind == 0x407c0c0a:
        for entry in json.loads(desc.rstrip(b"\0")):
            print("\n".join(entry["soname"]))
PY
  objcopy -O binary --only-section=.rodata "$bin" "$tmp/rodata" || return 2
  strings -a "$tmp/rodata" | grep -xE 'lib[[:alnum:]_+.-]+\.so(\.[0-9]+)+' || true
}
package_of() {  # soname -> the installed package that holds it
  local ma dir
  ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  for dir in /usr/lib/$ma /lib/$ma /usr/lib /lib; do
    dpkg-query -S "$dir/$1" 2>/dev/null | sed -n '1s/[:,].*//p' | grep . && return 0
  done
  return 1
}
loaded_libraries_in_depends() {  # deb: prints what is missing, fails if anything is
  local deb=$1 dir names sonames so pkg bad=0
  dir=$(mktemp -d "$WORK/unpacked.XXXX")
  dpkg-deb -x "$deb" "$dir" || return 2
  names=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//')
  for bin in "$dir"/usr/bin/*; do
    sonames=$(loaded_sonames "$bin" "$dir") || return 2
    for so in $(sort -u <<<"$sonames"); do
      echo "$(basename "$bin") loads $so"
      if ! pkg=$(package_of "$so"); then
        echo "no installed package holds $so"; bad=1
      elif ! grep -qx "$pkg" <<<"$names"; then
        echo "$(basename "$deb"): Depends lacks $pkg, which holds $so"; bad=1
      fi
    done
  done
  rm -rf "$dir"
  return $bad
}
for d in "$deb" "$desktop_deb"; do
  loaded_libraries_in_depends "$d" || fail "$(basename "$d"): a library loaded at run time is not in Depends"
done
loaded=$(loaded_libraries_in_depends "$deb")
for so in libcurl.so.4 libsystemd.so.0 libssl.so.3; do
  grep -qx "nolvane loads $so" <<<"$loaded" || fail "the agent no longer names $so"
done
# The check itself: the agent's package without libcurl4 must fail it.
mkdir -p "$WORK/lacking"
dpkg-deb -R "$deb" "$WORK/lacking/root"
sed -i -E '/^Depends:/s/, libcurl4( \([^)]*\))?//' "$WORK/lacking/root/DEBIAN/control"
dpkg-deb -b "$WORK/lacking/root" "$WORK/lacking/nolvane.deb" >/dev/null
out=$(loaded_libraries_in_depends "$WORK/lacking/nolvane.deb") && fail "a Depends without libcurl4 passed: $out"
grep -q 'Depends lacks libcurl4' <<<"$out" || fail "the missing libcurl4 was not named: $out"
rm -rf "$WORK/lacking"

note "lintian"
lintian --fail-on error --display-info --no-tag-display-limit "$deb" "$desktop_deb" >"$WORK/lintian.log" 2>&1 || {
  cat "$WORK/lintian.log"
  fail "lintian found errors"
}
grep -E '^[EWI]: ' "$WORK/lintian.log" || true
echo "lintian: $(grep -c '^E: ' "$WORK/lintian.log" || true) errors, $(grep -c '^W: ' "$WORK/lintian.log" || true) warnings"

note "install"
# Recommends (notification and opener tools) are apt's business and would be
# fetched from the network; Depends must resolve from what is installed.
"${APT[@]}" install --no-install-recommends "$deb" "$desktop_deb" >"$WORK/apt-install.log" 2>&1 ||
  fail "apt-get install failed"
[ "$(command -v nolvane)" = /usr/bin/nolvane ] || fail "nolvane is not on PATH as /usr/bin/nolvane"
nolvane --version | grep -q '^nolvane ' || fail "nolvane --version"
[ "$(man -w nolvane)" = /usr/share/man/man8/nolvane.8.gz ] || fail "man -w nolvane: $(man -w nolvane 2>&1)"
warnings=$(MANWIDTH=80 man --warnings -l /usr/share/man/man8/nolvane.8.gz 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
for sub in start stop status logs update uninstall; do
  man -l /usr/share/man/man8/nolvane.8.gz 2>/dev/null | grep -qE "^ +$sub\$" || fail "the manual page lacks $sub"
done

[ "$(man -w nolvane-desktop)" = /usr/share/man/man1/nolvane-desktop.1.gz ] ||
  fail "man -w nolvane-desktop: $(man -w nolvane-desktop 2>&1)"
warnings=$(MANWIDTH=80 man --warnings -l /usr/share/man/man1/nolvane-desktop.1.gz 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the desktop manual page renders with warnings: $warnings"
[ "$(command -v nolvane-desktop)" = /usr/bin/nolvane-desktop ] || fail "nolvane-desktop is not on PATH"
ldd /usr/bin/nolvane-desktop | grep 'not found' && fail "nolvane-desktop lacks libraries"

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

note "menu and autostart entries, icons"
entries=$(dpkg -L nolvane nolvane-desktop | grep '\.desktop$' | sort)
[ "$entries" = "/etc/xdg/autostart/nolvane-desktop.desktop
/usr/share/applications/nolvane-desktop.desktop" ] || fail "desktop entries: $entries"
for entry in $entries; do
  desktop-file-validate "$entry" || fail "$entry"
  grep -qx 'Exec=nolvane-desktop' "$entry" || fail "$entry runs something else"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -e "/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "$entry names icon $icon, which is not installed"
done
for size in 16 22 24 32 48 64 128 256 512; do
  png=/usr/share/icons/hicolor/${size}x${size}/apps/nolvane.png
  [ -f "$png" ] || fail "no $png"
  # PNG width and height: big-endian words at bytes 16 and 20.
  [ "$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')" = "${size}x${size}" ] ||
    fail "$png is not ${size}x${size}"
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
# The app depends on the agent, so it goes too, keeping its conffile.
[ "$(dpkg-query -W -f='${db:Status-Status}' nolvane-desktop)" = config-files ] ||
  fail "removing nolvane did not remove nolvane-desktop"
for f in /usr/bin/nolvane /usr/bin/nolvane-desktop /usr/share/applications/nolvane-desktop.desktop; do
  [ -e "$f" ] && fail "remove left $f"
done
[ -e /etc/nolvane/state.json ] || fail "remove lost the device's state"
for f in /etc/logrotate.d/nolvane /etc/xdg/autostart/nolvane-desktop.desktop; do
  [ -e "$f" ] || fail "remove lost the conffile $f"
done
"${APT[@]}" purge nolvane-desktop nolvane >"$WORK/apt-purge.log" 2>&1 || fail "apt-get purge failed"
installed nolvane && fail "nolvane still known to dpkg after purge"
installed nolvane-desktop && fail "nolvane-desktop still known to dpkg after purge"
traces >"$NOLVANE_BUILD/package-traces.after"
diff -u "$NOLVANE_BUILD/package-traces.before" "$NOLVANE_BUILD/package-traces.after" || fail "purge left files behind"
rm -rf "$WORK/build"
echo PASS
