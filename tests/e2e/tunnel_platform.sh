#!/usr/bin/env bash
# Host network configuration for real, inside a private network namespace:
# addresses, local and host routes, policy routing (table 51820), firewall
# accept rules, loopback pins and resolvers; repeat runs stay quiet and add
# nothing; teardown removes everything, duplicates included. The tools run
# through recording wrappers so the exact argument vectors can be compared.
set -euo pipefail

build=${NOLVANE_BUILD:?}
probe=$build/src/tunnel/tunnel_probe
[[ -x $probe ]] || { echo "FAIL: $probe not built"; exit 1; }
grep -q '^NOLVANE_V6_POOL:STRING=2001:db8:1400::/48$' "$build/CMakeCache.txt" &&
  grep -q '^NOLVANE_V6_LINK_PREFIX:STRING=2001:db8:1400:ffff::/80$' "$build/CMakeCache.txt" ||
  { echo "FAIL: this scenario expects the default IPv6 pool settings"; exit 1; }

ns=tunnel_platform_$$
work=$(mktemp -d /tmp/tunnel_platform.XXXXXX)
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
for i in tpl0 tpl1 tpl2; do ip -n "$ns" tuntap add "$i" mode tun; done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # name, want, got
  if [[ "$2" != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' || true
  fi
}
nsx() { ip netns exec "$ns" "$@"; }

# Recording wrappers: every tool run is appended to $work/commands.
mkbin() {  # dir, tools to wrap (absent tools stay absent from PATH)
  local dir=$1; shift
  mkdir -p "$dir"
  for t in "$@"; do
    cat >"$dir/$t" <<WRAP
#!/bin/bash
echo "$t \$*" >>"$work/commands"
exec $(command -v "$t") "\$@"
WRAP
    chmod +x "$dir/$t"
  done
  # resolvectl would reach the host's resolver service; record only.
  printf '#!/bin/bash\necho "resolvectl $*" >>"%s/commands"\n' "$work" >"$dir/resolvectl"
  chmod +x "$dir/resolvectl"
}
mkufw() {  # dir, status line
  printf '#!/bin/bash\necho "ufw $*" >>"%s/commands"\n[[ $1 == status ]] && echo "%s"\nexit 0\n' "$work" "$2" >"$1/ufw"
  chmod +x "$1/ufw"
}
mkbin "$work/bin" ip iptables ip6tables
mkufw "$work/bin" "Status: inactive"
mkbin "$work/bin-noip6t" ip iptables
mkbin "$work/bin-ufw" ip iptables ip6tables
mkufw "$work/bin-ufw" "Status: active"

run_probe() {  # bin dir, mode, args...: sets out, log, cmds
  local bin=$1; shift
  : >"$work/commands"
  out=$(nsx env PATH="$bin" "$probe" "$@" 2>"$work/log") || true
  log=$(sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##' "$work/log")
  cmds=$(cat "$work/commands")
}

skip() { echo "ip route add $1: skipped — outside nolvane pools (refusing off-pool hub route)"; }

A=(--mtu 1380
   --addr 10.66.0.7/32 --addr 2001:db8:1400:5::7/128 --addr 2001:db8:1400:ffff::7/128
   --addr 2001:db8:1400:6::1/64 --addr 10.66.3.4/24
   --route 10.66.128.0/17 --route 10.0.0.0/8 --route ::/0 --route 2001:db8:1400::/48 --route 0.0.0.0/0
   --dns 10.66.0.1 --dns 192.0.2.53
   --loopback 2001:db8:1400:5::7/128 --loopback 2001:db8:1400:6::1/64)

echo "== configure: customer IPv6, off-pool routes and resolver, ufw inactive"
run_probe "$work/bin" configure tpl0 "${A[@]}"
expect_eq "configure result" "ok" "$out"
want_log="$(skip 10.0.0.0/8)
$(skip ::/0)
$(skip 0.0.0.0/0)
dns: ignoring 1 hub-supplied resolver(s) outside nolvane pools"
expect_eq "configure log" "$want_log" "$log"
expect_eq "configure commands" "ip link set tpl0 mtu 1380 up
ip addr add 10.66.0.7/32 dev tpl0
ip addr add 2001:db8:1400:5::7/128 dev tpl0
ip addr add 2001:db8:1400:ffff::7/128 dev tpl0
ip addr add 2001:db8:1400:6::1/64 dev tpl0
ip -6 route add local 2001:db8:1400:6::1/64 dev tpl0
ip addr add 10.66.3.4/24 dev tpl0
ip -4 route add local 10.66.3.0/24 dev tpl0
ip route add 10.66.128.0/17 dev tpl0
ip route add 2001:db8:1400::/48 dev tpl0
ip -6 route replace default dev tpl0 table 51820
ip -6 rule list from 2001:db8:1400:5::7/128 table 51820
ip -6 rule add from 2001:db8:1400:5::7/128 table 51820
ip -6 rule list from 2001:db8:1400:6::1/64 table 51820
ip -6 rule add from 2001:db8:1400:6::1/64 table 51820
ufw status
iptables -C INPUT -i tpl0 -j ACCEPT
iptables -I INPUT -i tpl0 -j ACCEPT
ip6tables -C INPUT -i tpl0 -j ACCEPT
ip6tables -I INPUT -i tpl0 -j ACCEPT
ip addr add 2001:db8:1400:5::7/128 dev lo
ip addr add 2001:db8:1400:6::1/128 dev lo
resolvectl dns tpl0 10.66.0.1" "$cmds"

state() {  # what the kernel holds for tpl0, in a stable form
  {
    nsx ip -o link show tpl0 | grep -o 'mtu [0-9]*'
    nsx ip -o link show tpl0 | grep -o '<[^>]*>' | tr -d '<>' | tr ',' '\n' | grep -x UP
    nsx ip -o addr show dev tpl0 | awk '{print "addr", $4}' | sort
    nsx ip -o addr show dev lo | awk '{print "lo", $4}' | sort
    nsx ip -4 route show dev tpl0 | sed 's/^/route4 /' | sort
    nsx ip -6 route show dev tpl0 | sed 's/^/route6 /' | grep -v 'fe80::' | sort
    nsx ip -4 route show table local dev tpl0 | sed 's/^/local4 /' | sort
    nsx ip -6 route show table local dev tpl0 | sed 's/^/local6 /' | grep -v 'fe80::\|multicast' | sort
    nsx ip -6 route show table 51820 | sed 's/^/t51820 /'
    nsx ip -6 rule show | grep 51820 | sed 's/^[0-9]*:\s*/rule /'
    nsx iptables -S INPUT | grep -- '-i tpl0' | sed 's/^/v4fw /'
    nsx ip6tables -S INPUT | grep -- '-i tpl0' | sed 's/^/v6fw /'
  } || true
}
state1=$(state)
for want in "mtu 1380" "UP" "addr 10.66.0.7/32" "addr 2001:db8:1400:5::7/128" "addr 2001:db8:1400:ffff::7/128" \
  "addr 2001:db8:1400:6::1/64" "addr 10.66.3.4/24" "lo 2001:db8:1400:5::7/128" "lo 2001:db8:1400:6::1/128" \
  "v4fw -A INPUT -i tpl0 -j ACCEPT" \
  "v6fw -A INPUT -i tpl0 -j ACCEPT" "rule from 2001:db8:1400:5::7 lookup 51820" \
  "rule from 2001:db8:1400:6::1/64 lookup 51820"; do
  grep -qxF -- "$want" <<<"$state1" || fail "state lacks '$want'"
done
# (routes on a TUN without a reader carry "linkdown"; match their start)
grep -q '^route4 10.66.128.0/17 ' <<<"$state1" || fail "no host route 10.66.128.0/17"
grep -q '^route6 2001:db8:1400::/48 ' <<<"$state1" || fail "no host route 2001:db8:1400::/48"
grep -q '^local4 local 10.66.3.0/24 ' <<<"$state1" || fail "no local route 10.66.3.0/24"
grep -q '^t51820 default dev tpl0 ' <<<"$state1" || fail "no default route in table 51820"
grep -q '^local6 local 2001:db8:1400:6::/64 ' <<<"$state1" || fail "no local route 2001:db8:1400:6::/64"
if grep -qE '^route[46] (10\.0\.0\.0/8|0\.0\.0\.0/0|default)' <<<"$state1"; then fail "off-pool route installed"; fi

echo "== configure again: nothing new"
run_probe "$work/bin" configure tpl0 "${A[@]}"
expect_eq "second configure result" "ok" "$out"
expect_eq "second configure log (only the skip and resolver lines again)" "$want_log" "$log"
if grep -qE ' -I INPUT| rule add' <<<"$cmds"; then fail "second configure inserted a rule:"$'\n'"$cmds"; fi
expect_eq "state after second configure" "$state1" "$(state)"

echo "== teardown after duplicate rules"
for t in iptables ip6tables; do nsx $t -I INPUT -i tpl0 -j ACCEPT; nsx $t -I INPUT -i tpl0 -j ACCEPT; done
nsx ip -6 rule add from 2001:db8:1400:5::7/128 table 51820
[[ $(nsx iptables -S INPUT | grep -c -- '-i tpl0 -j ACCEPT') == 3 ]] || fail "setup: three iptables rules"
run_probe "$work/bin" teardown tpl0 "${A[@]}"
expect_eq "teardown result" "ok" "$out"
expect_eq "teardown log" "" "$log"
expect_eq "teardown commands" "ip -6 rule del from 2001:db8:1400:5::7/128 table 51820
ip -6 rule del from 2001:db8:1400:5::7/128 table 51820
ip -6 rule del from 2001:db8:1400:5::7/128 table 51820
ip -6 rule del from 2001:db8:1400:6::1/64 table 51820
ip -6 rule del from 2001:db8:1400:6::1/64 table 51820
ip -6 route flush table 51820
ufw status
iptables -D INPUT -i tpl0 -j ACCEPT
iptables -D INPUT -i tpl0 -j ACCEPT
iptables -D INPUT -i tpl0 -j ACCEPT
iptables -D INPUT -i tpl0 -j ACCEPT
ip6tables -D INPUT -i tpl0 -j ACCEPT
ip6tables -D INPUT -i tpl0 -j ACCEPT
ip6tables -D INPUT -i tpl0 -j ACCEPT
ip6tables -D INPUT -i tpl0 -j ACCEPT
ip addr del 2001:db8:1400:5::7/128 dev lo
ip addr del 2001:db8:1400:6::1/128 dev lo
ip link delete tpl0" "$cmds"
nsx ip link show tpl0 >/dev/null 2>&1 && fail "tpl0 still there"
[[ -z $(nsx iptables -S INPUT | grep -- '-i tpl0') ]] || fail "iptables accept rule left"
[[ -z $(nsx ip6tables -S INPUT | grep -- '-i tpl0') ]] || fail "ip6tables accept rule left"
[[ -z $(nsx ip -6 rule show | grep 51820) ]] || fail "policy rule left"
[[ -z $(nsx ip -6 route show table 51820) ]] || fail "table 51820 not empty"
[[ -z $(nsx ip -o addr show dev lo | grep 2001:db8:1400) ]] || fail "loopback pin left"

echo "== allowed IPs as routes, no customer IPv6, ip6tables missing"
B=(--mtu 1420 --addr 10.66.0.8/32 --addr 2001:db8:1400:ffff::8/128 --allowed 10.66.0.0/16 --allowed ::/0 --dns 192.0.2.53)
run_probe "$work/bin-noip6t" configure tpl1 "${B[@]}"
expect_eq "configure B result" "ok" "$out"
expect_eq "configure B log" "$(skip ::/0)
ip6tables -I INPUT -i tpl1 -j ACCEPT: exec: \"ip6tables\": no such file or directory ()
dns: ignoring 1 hub-supplied resolver(s) outside nolvane pools" "$log"
expect_eq "configure B commands" "ip link set tpl1 mtu 1420 up
ip addr add 10.66.0.8/32 dev tpl1
ip addr add 2001:db8:1400:ffff::8/128 dev tpl1
ip route add 10.66.0.0/16 dev tpl1
iptables -C INPUT -i tpl1 -j ACCEPT
iptables -I INPUT -i tpl1 -j ACCEPT" "$cmds"
run_probe "$work/bin-noip6t" teardown tpl1 "${B[@]}"
expect_eq "teardown B commands" "iptables -D INPUT -i tpl1 -j ACCEPT
iptables -D INPUT -i tpl1 -j ACCEPT
ip link delete tpl1" "$cmds"

echo "== ufw active"
run_probe "$work/bin-ufw" configure tpl2 --mtu 1420 --addr 10.66.0.9/32
expect_eq "configure ufw result" "ok" "$out"
expect_eq "configure ufw commands" "ip link set tpl2 mtu 1420 up
ip addr add 10.66.0.9/32 dev tpl2
ufw status
ufw allow in on tpl2" "$cmds"
run_probe "$work/bin-ufw" teardown tpl2 --addr 10.66.0.9/32
expect_eq "teardown ufw commands" "ufw status
ufw delete allow in on tpl2
ip link delete tpl2" "$cmds"

echo "== link step fails: nothing else runs"
run_probe "$work/bin" configure "" --addr 10.66.0.9/32 --dns 10.66.0.1
expect_eq "empty name result" "error: ip link set  up: exit status 255 (Error: argument \"\" is wrong: \"dev\" not a valid ifname)" "$out"
expect_eq "empty name commands" "ip link set  mtu 0 up" "$cmds"
expect_eq "empty name log" "" "$log"

if ((failures)); then
  echo "tunnel_platform: $failures failure(s)"
  exit 1
fi
echo "tunnel_platform: ok"
