#!/usr/bin/env bash
# What start touches before it knows anything: the stale-interface clean-up
# deletes only a TUN device of the tunnel's name, and the log file is never
# followed through a link planted in /var/log.
TAG=ahsaf
source "$(dirname "$0")/libagent.sh"
ip netns add "$NS_DEV"
in_dev ip link set lo up

# start without a token runs the clean-up and the log set-up, then exits 2.
start_no_token() {
  rc=0
  out=$(nolvane start --conf-dir="$WORK/conf" 2>&1) || rc=$?
  ((rc == 2)) || fail "exit status $rc: $out"
}

for kind in veth tap bridge ifb; do
  note "a $kind interface named $IFACE survives"
  case $kind in
    veth) in_dev ip link add "$IFACE" type veth peer name "${TAG}p" ;;
    tap) in_dev ip tuntap add dev "$IFACE" mode tap ;;
    *) in_dev ip link add "$IFACE" type "$kind" ;;
  esac
  start_no_token
  grep -qF "awaitTunDeviceCleared($IFACE): not a TUN device ($kind) — leaving it alone" <<<"$out" ||
    fail "no line for $kind: $out"
  in_dev ip link show "$IFACE" >/dev/null 2>&1 || fail "$kind interface deleted"
  in_dev ip link del "$IFACE"
done

note "a TUN device of that name is removed"
in_dev ip tuntap add dev "$IFACE" mode tun
start_no_token
grep -qF "awaitTunDeviceCleared($IFACE): removed stale netdev" <<<"$out" || fail "no removal line: $out"
in_dev ip link show "$IFACE" >/dev/null 2>&1 && fail "TUN device left"

note "a symbolic link or a hard link as the log file"
printf 'root:secret\n' >/etc/nolvane/victim
chmod 600 /etc/nolvane/victim
for how in symlink hardlink; do
  rm -f /var/log/nolvane.log
  if [ "$how" = symlink ]; then
    ln -s /etc/nolvane/victim /var/log/nolvane.log
  else
    # Same file system for a hard link: the victim sits in /var/log itself.
    cp -p /etc/nolvane/victim /var/log/victim
    ln /var/log/victim /var/log/nolvane.log
  fi
  start_no_token
  grep -qF "WARN: log file not used: open /var/log/nolvane.log: refusing" <<<"$out" || fail "$how not refused: $out"
  for f in /etc/nolvane/victim /var/log/victim; do
    [ -e "$f" ] || continue
    [ "$(cat "$f")" = "root:secret" ] || fail "$how: $f written"
    [ "$(stat -c %a "$f")" = 600 ] || fail "$how: mode of $f changed"
  done
done
echo PASS
