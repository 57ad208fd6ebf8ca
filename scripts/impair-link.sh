#!/usr/bin/env bash
# impair-link.sh [--dev DEV] [--loss PCT] [--rate RATE] [--block-udp PORT] | --cut | --clear
# Impairs what this network namespace sends out of eth0 (or DEV), as a weak Wi-Fi link
# would: --loss drops that share of the UDP datagrams sent (an nftables rule
# in an output chain; PCT may have one decimal, e.g. 2 or 0.5), --rate caps
# the rate (tc's token bucket, e.g. 4mbit, with 64 KiB of burst and at most
# 100 ms of queue, as a real access point holds). --block-udp drops the UDP
# datagrams that arrive for that port, as a network that carries no
# broadcasts would. --cut drops everything in and out of DEV (the link is
# gone, the interface stays up). --clear removes all of it.
# Run it inside a sandbox LAN host, never in the machine's own namespace:
#   lan-sandbox --name LAN exec 1 scripts/impair-link.sh --loss 2
# In the LAN's bridge namespace, --dev names a host's port: --rate then caps
# what reaches that one host (--loss applies to what the namespace itself
# sends, so not to what the bridge forwards).
set -euo pipefail
loss=""; rate=""; block=""; cut=0; clear=0; dev=eth0
while [ $# -gt 0 ]; do
  case "$1" in
    --dev) dev="$2"; shift 2 ;;
    --loss) loss="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --block-udp) block="$2"; shift 2 ;;
    --cut) cut=1; shift ;;
    --clear) clear=1; shift ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
# Only inside a named network namespace (a sandbox host): the machine's own
# links are never touched.
if [ -z "$(ip netns identify $$ 2>/dev/null)" ]; then
  echo "impair-link.sh: run inside a sandbox LAN host" >&2
  exit 2
fi
nft delete table inet lumen_impair 2>/dev/null || true
tc qdisc del dev "$dev" root 2>/dev/null || true
[ "$clear" = 1 ] && exit 0
if [ -n "$loss$block" ] || [ "$cut" = 1 ]; then
  nft add table inet lumen_impair
  nft add chain inet lumen_impair out '{ type filter hook output priority 0; }'
  nft add chain inet lumen_impair in '{ type filter hook input priority 0; }'
fi
if [ -n "$loss" ]; then
  per_mille=$(awk -v p="$loss" 'BEGIN { printf "%d", p * 10 + 0.5 }')
  nft add rule inet lumen_impair out meta l4proto udp numgen random mod 1000 '<' "$per_mille" drop
fi
if [ -n "$block" ]; then
  nft add rule inet lumen_impair in iifname "$dev" udp dport "$block" drop
fi
if [ "$cut" = 1 ]; then
  nft add rule inet lumen_impair out oifname "$dev" drop
  nft add rule inet lumen_impair in iifname "$dev" drop
fi
if [ -n "$rate" ]; then
  tc qdisc add dev "$dev" root tbf rate "$rate" burst 64kb latency 100ms
fi
