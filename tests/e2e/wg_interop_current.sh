#!/usr/bin/env bash
# The interop scenario against today's upstream wireguard-go with its Linux
# offloads (TUN and UDP segmentation, mmsg batching), when a build of it is
# at hand: NOLVANE_WG_ANCHOR, or shared/anchors/wireguard-go-offload beside
# the checkout. Skipped (77) otherwise.
src=${NOLVANE_SRC:-$(dirname "$0")/../..}
anchor=${NOLVANE_WG_ANCHOR:-}
for d in .. ../.. ../../..; do
  [ -z "$anchor" ] && [ -x "$src/$d/shared/anchors/wireguard-go-offload" ] &&
    anchor=$(realpath "$src/$d/shared/anchors/wireguard-go-offload")
done
[ -n "$anchor" ] && [ -x "$anchor" ] || { echo "SKIP: no offloading wireguard-go build"; exit 77; }
# That build sends outer IPv6 to a wrong address: to reach [fd00:77::1] it
# asks neighbour discovery for fd00:77:: (seen with tcpdump in its
# namespace; `wg show` reports the endpoint right), so nothing arrives.
# Debian's build covers outer IPv6 in wg_interop; here the responder part
# runs over outer IPv4.
REF_OUTER=4 REF_WG=$anchor exec bash "$(dirname "$0")/wg_interop.sh"
