#!/usr/bin/env bash
# browser-sharer.sh LAN_PEER: a browser shares, one of our viewers watches.
# Runs on a host of the sandbox LAN (through tests/in-lan.sh): chromium on
# this host sends a drawn picture and a tone, 440 Hz left and 880 Hz right
# (sharer.mjs, which answers the LAN protocol for it), and our viewer
# (lan_peer view, on another host, with a sound server of its own) must
# decode the picture and play each tone on its own channel.
# INTEROP_KEEP=FILE keeps our viewer's whole output there.
set -euo pipefail
lan_peer="$1"
here="$(cd "$(dirname "$0")" && pwd)"
tool="${LAN_SANDBOX_TOOL:-$here/../../../shared/tools/lan-sandbox}"
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "interop: playwright-core is missing; run scripts/install-deps.sh"; exit 1
fi
this_host="${LUMEN_LAN_HOST:-1}"
viewer_host=2
[ "$this_host" = 2 ] && viewer_host=1
ip="$("$tool" --name "$LAN_SANDBOX" ip "$this_host")"
pin=482913

work="$(mktemp -d)"
pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true # closing its input ends the browser's sharer
  if [ -n "$pid" ]; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  echo "--- the browser's sharer"; tail -25 "$work/out" || true
  [ -n "${INTEROP_KEEP:-}" ] && cp "$work/viewer" "$INTEROP_KEEP" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/in"
node "$here/sharer.mjs" "$ip" "$pin" <"$work/in" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/in"
for _ in $(seq 600); do
  grep -q '^READY' "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^READY' "$work/out" || { echo "interop: the browser's sharer did not start"; exit 1; }
echo "interop: the browser shares on $ip"

status=0
"$tool" --name "$LAN_SANDBOX" exec "$viewer_host" env LAN_PEER_SOUND=1 "$lan_peer" view "$ip" "$pin" 30 30000 \
  >"$work/viewer" 2>&1 3>&- || status=$?
echo "--- our viewer"; grep -E '^(exchange|timing|frames|sound|no sound)' "$work/viewer" || tail -5 "$work/viewer"
[ "$status" = 0 ] || { echo "interop: our viewer showed no picture (exit $status)"; exit 1; }

# Each tone on its own channel: heard at 0.05 of full scale or more, the
# other one below 0.01.
sound="$(grep -m1 '^sound' "$work/viewer" || true)"
[ -n "$sound" ] || { echo "interop: our viewer reported no sound"; exit 1; }
awk '{
  for (i = 2; i <= NF; i++) {
    if ($i == "left" || $i == "right") { side = $i; continue }
    split($i, kv, "="); level[side, kv[1]] = kv[2] + 0
  }
  ok = level["left", "440"] >= 0.05 && level["left", "880"] < 0.01 &&
       level["right", "880"] >= 0.05 && level["right", "440"] < 0.01
  print ok ? "interop: our viewer plays the browser'"'"'s tones, each on its channel" \
           : "interop: our viewer did not play the tones on their channels"
  exit ok ? 0 : 1
}' <<<"$sound"
