#!/usr/bin/env bash
# Checks the Debian package on a clean Debian 12: makes a minimal bookworm root
# with debootstrap, installs the package into it with apt, then, as an ordinary
# user of that root:
#   - `lumenframe --version` prints the package's version;
#   - the command of the installed menu entry starts the program under Xvfb,
#     its window appears, and its log is written to ~/.local/state/lumenframe/logs
#     (and to $XDG_STATE_HOME/lumenframe/logs when that is set), not to /usr/bin.
# The program runs in a network namespace of its own with only a loopback
# interface: nothing it does can reach a network.
#
# Usage (as root): scripts/check-install.sh [PACKAGE.deb]
#   default package: build/lumenframe_*.deb (make it with scripts/package.sh)
# Environment:
#   LUMEN_CHECK_DIR      work directory (default /tmp/lumenframe-check); the
#                        debootstrap tarball and the downloaded packages are
#                        kept there for the next run
#   LUMEN_DEBIAN_MIRROR  Debian mirror (default http://deb.debian.org/debian)
#   LUMEN_CHECK_KEEP=1   keep the root afterwards
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
deb="${1:-}"
if [ -z "$deb" ]; then
  deb="$(ls -t "$repo"/build/lumenframe_*.deb 2>/dev/null | head -1 || true)"
fi
[ -n "$deb" ] && [ -f "$deb" ] || { echo "check-install: no package; run scripts/package.sh first" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "check-install: needs root (debootstrap, chroot, namespaces)" >&2; exit 2; }

dir="${LUMEN_CHECK_DIR:-/tmp/lumenframe-check}"
mirror="${LUMEN_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
root="$dir/root"
tarball="$dir/bookworm-minbase.tgz"
user=ann
version="$(dpkg-deb -f "$deb" Version)"
mkdir -p "$dir"

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  for m in dev/pts dev proc var/cache/apt/archives; do
    mountpoint -q "$root/$m" && umount -l "$root/$m" || true
  done
  [ "${LUMEN_CHECK_KEEP:-0}" = 1 ] || rm -rf "$root"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

step "clean Debian 12 root in $root"
if [ ! -f "$tarball" ]; then
  debootstrap --variant=minbase --make-tarball="$tarball" bookworm "$dir/tarball-work" "$mirror"
fi
rm -rf "$root"
debootstrap --variant=minbase --unpack-tarball="$tarball" bookworm "$root" "$mirror" >"$dir/debootstrap.log" 2>&1 \
  || { tail -20 "$dir/debootstrap.log"; exit 1; }
# Downloaded packages are kept for the next run (the root itself is new).
mkdir -p "$dir/apt-archives/partial"
mount --bind "$dir/apt-archives" "$root/var/cache/apt/archives"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "deb $mirror bookworm main" >"$root/etc/apt/sources.list"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }
in_root apt-get update -qq

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get install -y -q "/tmp/$(basename "$deb")" >"$dir/apt-install.log" 2>&1 \
  || { tail -30 "$dir/apt-install.log"; exit 1; }
grep -E "^(Setting up|Unpacking) lumenframe" "$dir/apt-install.log" || true
echo "($(grep -c '^Setting up' "$dir/apt-install.log") packages set up)"
check "package installed" 'in_root dpkg-query -W -f="\${Status} \${Version}\n" lumenframe | grep -qx "install ok installed $version"'
check "dependencies satisfied (apt-get check)" 'in_root apt-get check >/dev/null'
for f in /usr/bin/lumenframe /usr/share/applications/lumenframe.desktop \
         /usr/share/icons/hicolor/scalable/apps/lumenframe.svg /usr/share/icons/hicolor/256x256/apps/lumenframe.png; do
  check "installed $f" '[ -f "$root$f" ]'
done
check "metadata installed" 'ls "$root"/usr/share/metainfo/*.metainfo.xml >/dev/null'

# Tools for the start check only (not needed by the program).
in_root apt-get install -y -q --no-install-recommends xvfb xauth x11-utils >"$dir/apt-tools.log" 2>&1 \
  || { tail -20 "$dir/apt-tools.log"; exit 1; }

step "as the ordinary user '$user'"
in_root useradd -m -s /bin/sh "$user"
as_user() { chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" USER="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
out="$(as_user lumenframe --version 2>&1)"
echo "\$ lumenframe --version"; echo "$out"
check "lumenframe --version prints the version" '[ "$out" = "lumenframe $version" ]'

# The menu entry's command, as a desktop shell would run it.
exec_line="$(sed -n 's/^Exec=//p' "$root/usr/share/applications/lumenframe.desktop" | head -1)"
echo "menu entry: Exec=$exec_line"

# One start under Xvfb in a network namespace of its own; $1: extra environment.
start_once() {
  local name="$1"; shift
  unshare --net --fork sh -c '
    ip link set lo up 2>/dev/null || true
    root="$1"; user="$2"; shift 2
    chroot "$root" Xvfb :42 -nolisten tcp -screen 0 1600x1000x24 >/dev/null 2>&1 &
    x=$!
    for i in $(seq 50); do [ -S "$root/tmp/.X11-unix/X42" ] && break; sleep 0.2; done
    chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" USER="$user" PATH=/usr/bin:/bin \
      LANG=C.UTF-8 DISPLAY=:42 "$@" >"$root/tmp/console-$user.txt" 2>&1 &
    p=$!
    shown=""
    for i in $(seq 100); do
      if chroot "$root" env DISPLAY=:42 xwininfo -root -tree 2>/dev/null | grep -q "\"Lumenframe\""; then shown=1; break; fi
      sleep 0.2
    done
    sleep 1
    [ -n "$shown" ] && echo WINDOW_SHOWN
    kill $p 2>/dev/null; wait $p 2>/dev/null
    kill $x 2>/dev/null; wait $x 2>/dev/null
  ' sh "$root" "$user" "$@" >"$dir/start-$name.txt" 2>&1
  cp "$root/tmp/console-$user.txt" "$dir/console-$name.txt" 2>/dev/null || true
}

step "start from the menu entry's command (log in the default state directory)"
start_once default $exec_line
check "window appeared" 'grep -q WINDOW_SHOWN "$dir/start-default.txt"'
log="$root/home/$user/.local/state/lumenframe/logs/app_logs.txt"
echo "console:"; sed -n '1,6p' "$dir/console-default.txt"
check "log at ~/.local/state/lumenframe/logs/app_logs.txt" '[ -f "$log" ]'
check "log begins with BOM and header" '[ "$(head -c 3 "$log" | od -An -tx1 | tr -d " ")" = efbbbf ] && head -1 "$log" | grep -q -- "--- Log Initialized at "'
check "log has the start lines" 'grep -q "\[main\] 启动Lumenframe" "$log" && grep -q "\[main\] Corvalink PC端" "$log"'
check "log file belongs to the user" '[ "$(stat -c %u "$log")" = "$(in_root id -u "$user")" ]'
check "nothing written beside the program" '[ ! -e "$root/usr/bin/logs" ]'
echo "log:"; sed -n '1,4p' "$log"

step "start with XDG_STATE_HOME set"
start_once xdg env XDG_STATE_HOME="/home/$user/state" $exec_line
log2="$root/home/$user/state/lumenframe/logs/app_logs.txt"
check "window appeared" 'grep -q WINDOW_SHOWN "$dir/start-xdg.txt"'
check "log at \$XDG_STATE_HOME/lumenframe/logs/app_logs.txt" '[ -f "$log2" ] && grep -q "\[main\] 启动Lumenframe" "$log2"'

[ $fail = 0 ] && echo "check-install: all checks passed" || echo "check-install: FAILED"
exit $fail
