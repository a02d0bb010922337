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
REF_WG=$anchor exec bash "$(dirname "$0")/wg_interop.sh"
