#!/usr/bin/env bash
# run.sh SHARE_HOST [LAN_PEER [SCRIPT]]: the browser interoperability test.
# Runs on a host of the sandbox LAN (through tests/in-lan.sh): a share session
# of our sharer runs on host 1 with the virtual desktop, and chromium on this
# host views it through the LAN protocol (SCRIPT, viewer.mjs by default). With
# LAN_PEER, one of our own viewers (lan_peer watch, on host 3) watches the
# same sharer at the same time, and must go on decoding while the browser
# watches.
#
# page.mjs (the page the sharer serves) gets more: the desktop shows four
# coloured quarters (the picture it checks), the sharer's count of viewers is
# checked to reach two while both watch, and it may stop the sharer itself by
# closing its descriptor 5 (the sharer's input).
set -euo pipefail
share_host="$1"
lan_peer="${2:-}"
script="${3:-viewer.mjs}"
here="$(cd "$(dirname "$0")" && pwd)"
tool="${LAN_SANDBOX_TOOL:-$here/../../../shared/tools/lan-sandbox}"
if [ -z "${DISPLAY:-}" ]; then
  echo "interop: no virtual desktop (DISPLAY); run through scripts/test.sh"; exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "interop: playwright-core is missing; run scripts/install-deps.sh"; exit 1
fi
sharer_host=1
[ "${LUMEN_LAN_HOST:-2}" = 1 ] && sharer_host=2

work="$(mktemp -d)"
pid=""
vpid=""
decoded() { sed -n 's/^decoded //p' "$work/viewer" 2>/dev/null | tail -1; }
cleanup() {
  if [ -n "$vpid" ]; then
    exec 4>&- 2>/dev/null || true        # closing its input ends our viewer
    for _ in $(seq 100); do kill -0 "$vpid" 2>/dev/null || break; sleep 0.1; done
    kill "$vpid" 2>/dev/null || true
    echo "--- our viewer"; grep -v '^decoded' "$work/viewer" | tail -5 || true; echo "decoded $(decoded)"
  fi
  exec 3>&- 2>/dev/null || true          # closing its input stops the session
  if [ -n "$pid" ]; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  echo "--- sharer output"; grep -v -e '^STATS' -e '正在广播' "$work/out" || true; tail -3 "$work/err" || true
  echo "--- sharer's last samples (send KiB/s, recv KiB/s, fps)"; grep '^STATS' "$work/out" | tail -4 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$script" = page.mjs ]; then
  # Red, green / blue, yellow quarters: what the browser must see.
  convert -size 960x540 xc:'#d02020' xc:'#20b040' +append \( -size 960x540 xc:'#2040d0' xc:'#f0e020' +append \) \
    -append "$work/quarters.png"
  display -window root "$work/quarters.png" || true # sets the background, then exits 1
fi

mkfifo "$work/in"
# Every host has a sound server of its own; the sharer's plays a 1 kHz tone,
# which the browser must receive with the picture.
sound="$here/../support/with-sound-server.sh"
"$tool" --name "$LAN_SANDBOX" exec "$sharer_host" env DISPLAY="$DISPLAY" "$sound" --tone 1000 "$share_host" \
  <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"

ready=""
for _ in $(seq 300); do
  ready="$(grep -m1 -E '^(READY|FAILED)' "$work/out" || true)"
  [ -n "$ready" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
case "$ready" in
  READY*) ;;
  *) echo "interop: the sharer did not start: ${ready:-no answer}"; exit 1 ;;
esac
read -r _ ip pin <<<"$ready"
echo "interop: sharer on $ip"

if [ -n "$lan_peer" ]; then
  mkfifo "$work/vin"
  # (Without the sharer's input: only this script and the browser hold that.)
  "$tool" --name "$LAN_SANDBOX" exec 3 "$sound" "$lan_peer" watch "$ip" "$pin" <"$work/vin" >"$work/viewer" 2>&1 3>&- &
  vpid=$!
  exec 4>"$work/vin"
  for _ in $(seq 600); do [ "$(decoded)" -ge 30 ] 2>/dev/null && break; sleep 0.1; done
  [ "$(decoded)" -ge 30 ] 2>/dev/null || { echo "interop: our viewer decoded nothing"; exit 1; }
  echo "interop: our viewer on host 3 decodes ($(decoded) frames)"
fi

if [ "$script" = page.mjs ]; then
  # The browser holds the sharer's input from now on: closing it stops the share.
  LUMEN_NATIVE_VIEWER_LOG="${lan_peer:+$work/viewer}" LUMEN_SHARER_LOG="$work/out" node "$here/page.mjs" "$ip" "$pin" 5>"$work/in" 3>&- &
  npid=$!
  exec 3>&-
  wait "$npid"
  grep -q '^VIEWERS 2$' "$work/out" || { echo "interop: the sharer never counted both viewers"; exit 1; }
  echo "interop: the sharer counted both viewers"
  grep -q '^STOPPED' "$work/out" || { echo "interop: the sharer did not stop"; exit 1; }
  exit 0
fi
"$sound" node "$here/$script" "$ip" "$pin"

if [ -n "$lan_peer" ]; then
  # Still watching after the browser did, and still decoding.
  grep -q '^left' "$work/viewer" && { echo "interop: our viewer stopped"; exit 1; }
  before="$(decoded)"
  for _ in $(seq 300); do [ "$(decoded)" -ge $((before + 30)) ] && break; sleep 0.1; done
  [ "$(decoded)" -ge $((before + 30)) ] || { echo "interop: our viewer stopped decoding ($before -> $(decoded))"; exit 1; }
  echo "interop: our viewer decoded on while the browser watched ($(decoded) frames)"
fi
# The sharer measured what it sent meanwhile.
sent="$(awk '$1=="STATS" && $2>0 && $4>0 {n++} END {print n+0}' "$work/out")"
echo "interop: $sent sharer samples with throughput and frames"
[ "$sent" -gt 0 ]
