#!/usr/bin/env bash
# Installs everything Lumenframe and its tests need on Debian 12 (bookworm).
# Idempotent: packages already present are left alone, so it is safe to rerun.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # Qt 6 (widgets, network, http server) and coroutines on its event loop
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev libqt6httpserver6 qt6-qpa-plugins
  qcoro-qt6-dev
  # GStreamer with webrtcbin, libnice, codecs and X11 capture
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libx11-dev libxrandr-dev libxcomposite-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-nice gstreamer1.0-x
  # the screen capture's vectorised RGB to I420 conversion
  libyuv-dev
  # the QR code of the browser page's address in the share view
  libqrencode-dev
  # the H.264 decoder's libavcodec headers (the library itself comes with gstreamer1.0-libav)
  libavcodec-dev
  # Wayland desktops: screen capture through the desktop portal and PipeWire
  gstreamer1.0-pipewire
  # wire formats and tests (zbar-tools reads the share view's QR code back)
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest zbar-tools
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # sound with the picture: Pulse capture and playback and Opus come with
  # plugins-good and plugins-base; tests run a private PulseAudio per
  # sandbox host and play and record tones with its tools
  pulseaudio pulseaudio-utils
  # virtual desktop and sandbox LAN for tests and manual runs
  xvfb xauth openbox xdotool x11-utils imagemagick iproute2 procps
  # impaired links on the sandbox LAN (loss by an nftables rule, rate by tc)
  nftables
  fonts-noto-cjk fonts-dejavu-core
  # the desktop portal path in tests: a private session bus with PipeWire, and
  # a headless Wayland desktop with the real portal where it can run
  dbus pipewire pipewire-bin wireplumber python3-dbus python3-gi
  sway swaybg xdg-desktop-portal xdg-desktop-portal-wlr qt6-wayland
  # interoperability tests drive Debian's chromium through playwright-core
  chromium
  # the publishing tests' media server (tests only: the program does not use it)
  janus
  # the Debian package (scripts/package.sh) and the checks of its contents
  dpkg-dev file desktop-file-utils appstream librsvg2-bin
)

# Node.js with npm: this machine's own Node.js may already bring npm; take
# Debian's only when there is none (Debian's npm conflicts with other builds).
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all system packages present"
fi

# playwright-core for the browser interoperability test (no browser download:
# it drives /usr/bin/chromium).
here="$(cd "$(dirname "$0")/.." && pwd)"
interop="$here/tests/interop"
if [ -f "$interop/package.json" ]; then
  wanted="$(node -p 'require(process.argv[1]).dependencies["playwright-core"]' "$interop/package.json")"
  have="$(node -p 'require(process.argv[1]).version' "$interop/node_modules/playwright-core/package.json" 2>/dev/null || true)"
  if [ "$wanted" != "$have" ]; then
    (cd "$interop" && npm install --no-audit --no-fund --silent)
  fi
fi

# Janus comes for the tests only, which run it themselves on a sandbox host:
# the system service its package sets up must not listen on this machine.
if [ -d /run/systemd/system ] && systemctl is-enabled --quiet janus.service 2>/dev/null; then
  $SUDO systemctl disable --now janus.service >/dev/null 2>&1 || true
fi

# The publishing tests' WHIP server in front of Janus: its two files come from
# Debian's simple-whip-server package, which itself does not install beside
# a newer Node.js than Debian's, and its modules from npm.
media="$here/tests/services/media_server"
if [ ! -f "$media/server/server.js" ] || [ ! -f "$media/server/whip-janus.js" ]; then
  tmp="$(mktemp -d)"
  chmod 755 "$tmp"
  if ! (cd "$tmp" && apt-get download simple-whip-server >/dev/null 2>&1); then
    $SUDO apt-get update -qq
    (cd "$tmp" && apt-get download simple-whip-server >/dev/null 2>&1)
  fi
  dpkg-deb -x "$tmp"/simple-whip-server_*.deb "$tmp/x"
  mkdir -p "$media/server"
  cp "$tmp/x/usr/share/simple-whip-server/src/server.js" "$tmp/x/usr/share/simple-whip-server/src/whip-janus.js" "$media/server/"
  rm -rf "$tmp"
fi
if [ ! -d "$media/node_modules/express" ] || [ ! -d "$media/node_modules/websocket" ]; then
  (cd "$media" && npm install --no-audit --no-fund --silent)
fi
