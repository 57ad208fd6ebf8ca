#!/usr/bin/env bash
# with-sound-server.sh [--tone HZ] CMD...: runs CMD with a private PulseAudio
# of its own (its own runtime directory and socket, a null sink "lumen_out"
# as the only output), so that nothing touches the machine's own audio. With
# --tone, a sine tone of HZ plays into the sink all the while. PULSE_SERVER
# points CMD at the server; the server goes when CMD ends, with CMD's status.
set -euo pipefail
tone=""
if [ "${1:-}" = --tone ]; then tone="$2"; shift 2; fi
dir="$(mktemp -d /tmp/lumen-pulse-XXXXXX)"
HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-level=error --log-target=stderr \
  -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
  -L "module-null-sink sink_name=lumen_out rate=48000 channels=2" &
server=$!
player=""
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER="unix:$dir/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
if [ -n "$tone" ]; then
  gst-launch-1.0 -q audiotestsrc is-live=true freq="$tone" volume=0.4 ! audio/x-raw,rate=48000,channels=2 \
    ! pulsesink device=lumen_out >/dev/null 2>&1 &
  player=$!
fi
set +e
"$@"
status=$?
exit "$status"
