#!/usr/bin/env bash
# portal-session.sh CMD...: runs CMD as in a Wayland desktop session, on a
# private D-Bus session bus with a PipeWire daemon and WirePlumber of its own.
# CMD starts the portal and the PipeWire video nodes it needs; the stand-in
# for the desktop portal is found beside the sandbox LAN tool
# (LUMEN_STANDIN_PORTAL). Exits 77 (skipped) when any of it is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" != "--inside" ]; then
  skip() { echo "portal-session: $1; skipped"; exit 77; }
  for t in dbus-run-session pipewire wireplumber pw-cli gst-launch-1.0 gst-inspect-1.0; do
    command -v "$t" >/dev/null 2>&1 || skip "$t is missing"
  done
  gst-inspect-1.0 pipewiresrc >/dev/null 2>&1 || skip "pipewiresrc (gstreamer1.0-pipewire) is missing"
  /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || skip "python3-dbus or python3-gi is missing"
  standin="$(dirname "${LAN_SANDBOX_TOOL:-/nonexistent/x}")/standin-portal"
  [ -x "$standin" ] || skip "no portal stand-in beside the sandbox LAN tool"
  runtime="$(mktemp -d /tmp/lumen-portal-XXXXXX)"
  trap 'rm -rf "$runtime"' EXIT
  chmod 700 "$runtime"
  export XDG_RUNTIME_DIR="$runtime" XDG_SESSION_TYPE=wayland LUMEN_STANDIN_PORTAL="$standin"
  unset WAYLAND_DISPLAY
  # A bus of its own that starts no services: only what the test runs is on it.
  cat >"$runtime/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
</busconfig>
CONF
  rc=0
  dbus-run-session --config-file="$runtime/bus.conf" -- "$0" --inside "$@" || rc=$?
  exit $rc
fi
shift

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
pipewire >"$XDG_RUNTIME_DIR/pipewire.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$XDG_RUNTIME_DIR/wireplumber.log" 2>&1 & pids+=($!)
rc=0
"$@" || rc=$?
if [ $rc -ne 0 ]; then
  echo "portal-session: the command failed ($rc); the last lines of the session's daemons:"
  tail -n 5 "$XDG_RUNTIME_DIR"/*.log || true
fi
exit $rc
