#!/usr/bin/env bash
# media-server.sh: runs a media server on this host (a host of the sandbox
# LAN) for the publishing tests: Janus with only its VideoRoom plugin, its
# HTTP API on 8088 and WebSockets on 8188, and a room 1234 for screen
# content (H.264, up to 8 Mbit/s), with the WHIP server in front of it on
# 7080. Prints "READY" once both answer; stops both when standard input
# closes (or on a signal).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
server="$here/server"
[ -f "$server/server.js" ] && [ -f "$server/whip-janus.js" ] && [ -d "$here/node_modules/express" ] || {
  echo "media-server: the WHIP server is not installed (scripts/install-deps.sh)" >&2; exit 77; }
command -v janus >/dev/null || { echo "media-server: janus is not installed (scripts/install-deps.sh)" >&2; exit 77; }
lib="$(dirname "$(ls -d /usr/lib/*/janus/plugins/libjanus_videoroom.so | head -1)")/.."
lib="$(cd "$lib" && pwd)"

work="$(mktemp -d /tmp/lumen-media-server.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

cat > "$work/janus.jcfg" <<CFG
general: {
	configs_folder = "$work"
	plugins_folder = "$lib/plugins"
	transports_folder = "$lib/transports"
	events_folder = "$lib/events"
	loggers_folder = "$lib/loggers"
	debug_level = ${JANUS_DEBUG_LEVEL:-3}
}
media: {
	rtp_port_range = "20000-40000"
}
nat: {
	ice_enforce_list = "eth0"
	ignore_mdns = true
}
plugins: {
	disable = "libjanus_audiobridge.so,libjanus_duktape.so,libjanus_echotest.so,libjanus_lua.so,libjanus_nosip.so,libjanus_recordplay.so,libjanus_sip.so,libjanus_streaming.so,libjanus_textroom.so,libjanus_videocall.so,libjanus_voicemail.so"
}
transports: {
	disable = "libjanus_mqtt.so,libjanus_nanomsg.so,libjanus_pfunix.so,libjanus_rabbitmq.so"
}
events: {
	broadcast = false
}
CFG
cat > "$work/janus.transport.http.jcfg" <<CFG
general: {
	base_path = "/janus"
	http = true
	port = 8088
	https = false
}
admin: {
	admin_http = false
}
CFG
cat > "$work/janus.transport.websockets.jcfg" <<CFG
general: {
	ws = true
	ws_port = 8188
	wss = false
}
admin: {
	admin_ws = false
}
CFG
cat > "$work/janus.plugin.videoroom.jcfg" <<CFG
general: {
}
room-1234: {
	description = "Screen share"
	publishers = 6
	bitrate = 8000000
	bitrate_cap = true
	fir_freq = 10
	videocodec = "h264"
	audiocodec = "opus"
}
CFG

janus -C "$work/janus.jcfg" -F "$work" -o > "$work/janus.log" 2>&1 &
pids+=($!)
up() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 100); do up 8188 && up 8088 && break; sleep 0.1; done
up 8188 || { echo "media-server: Janus did not start" >&2; tail -20 "$work/janus.log" >&2; exit 1; }

mkdir -p "$work/whip"
cp "$server/server.js" "$server/whip-janus.js" "$work/whip/"
cp "$here/config.js" "$work/whip/config.js"
(cd "$work/whip" && NODE_PATH="$here/node_modules" exec node server.js) > "$work/whip.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do up 7080 && break; sleep 0.1; done
up 7080 || { echo "media-server: the WHIP server did not start" >&2; tail -20 "$work/whip.log" >&2; exit 1; }
echo READY
# Until standard input closes.
cat > /dev/null || true
