#!/usr/bin/env bash
# Makes the Debian package from an existing build tree (as scripts/package.sh
# does, into a directory of its own) and checks what it holds: the file list,
# the desktop entry and the AppStream metadata as their validators see them,
# the icon in both forms, the control fields with the run-time dependencies,
# and the packaged program's version.
# Usage: package_test.sh BUILD_DIR VERSION
set -uo pipefail
build="$1"
version="$2"
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli rsvg-convert identify compare; do
  command -v "$tool" >/dev/null || { echo "FAIL $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"; echo "FAIL cpack"; exit 1
fi
arch="$(dpkg --print-architecture)"
deb="$work/out/lumenframe_${version}_${arch}.deb"
check "package named lumenframe_${version}_${arch}.deb" '[ -f "$deb" ]'
[ -f "$deb" ] || { ls "$work/out"; exit 1; }

# --- file list: exactly the program and its desktop integration, all under /usr
dpkg-deb -c "$deb" >"$work/listing"
awk '$1 !~ /^d/ {print $6}' "$work/listing" | sort >"$work/files"
cat >"$work/expected" <<'LIST'
./usr/bin/lumenframe
./usr/share/applications/lumenframe.desktop
./usr/share/icons/hicolor/256x256/apps/lumenframe.png
./usr/share/icons/hicolor/scalable/apps/lumenframe.svg
./usr/share/metainfo/org.lumenframe.Lumenframe.metainfo.xml
LIST
check "file list" 'diff -u "$work/expected" "$work/files"'
check "program is executable by everyone" 'grep -q "^-rwxr-xr-x root/root .* ./usr/bin/lumenframe$" "$work/listing"'

dpkg-deb -x "$deb" "$work/root"
r="$work/root/usr"

# --- the program: stripped, runs without a display and reports the package's version
check "program is stripped" 'file "$r/bin/lumenframe" | grep -q ", stripped"'
check "lumenframe --version prints $version" \
  '[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$r/bin/lumenframe" --version)" = "lumenframe $version" ]'

# --- desktop entry
desktop="$r/share/applications/lumenframe.desktop"
check "desktop entry passes desktop-file-validate" 'desktop-file-validate "$desktop"'
check "desktop entry starts the installed program" 'grep -qx "Exec=lumenframe" "$desktop" && grep -qx "Type=Application" "$desktop"'
check "desktop entry names the installed icon" 'grep -qx "Icon=lumenframe" "$desktop"'
check "desktop entry does not run in a terminal" 'grep -qx "Terminal=false" "$desktop"'

# --- AppStream metadata
meta="$r/share/metainfo/org.lumenframe.Lumenframe.metainfo.xml"
check "metadata passes appstreamcli validate --no-net" 'appstreamcli validate --no-net "$meta" >"$work/as.log" 2>&1 || { cat "$work/as.log"; false; }'
check "metadata launches the desktop entry" 'grep -q "<launchable type=\"desktop-id\">lumenframe.desktop</launchable>" "$meta"'
check "metadata release is $version" 'grep -q "<release version=\"$version\"" "$meta"'

# --- icon: the PNG is 256 x 256 and is the SVG rendered at that size
png="$r/share/icons/hicolor/256x256/apps/lumenframe.png"
svg="$r/share/icons/hicolor/scalable/apps/lumenframe.svg"
check "PNG icon is 256x256" '[ "$(identify -format "%wx%h" "$png")" = "256x256" ]'
rsvg-convert -w 256 -h 256 "$svg" -o "$work/render.png"
check "SVG icon renders at 256x256" '[ "$(identify -format "%wx%h" "$work/render.png")" = "256x256" ]'
# Re-render after changing the SVG: rsvg-convert -w 256 -h 256 data/icons/lumenframe.svg -o data/icons/lumenframe-256.png
differing="$(compare -metric AE -fuzz 5% "$png" "$work/render.png" null: 2>&1)"
check "PNG icon matches the SVG ($differing pixels differ)" '[ "${differing%%.*}" -lt 50 ] 2>/dev/null'

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
check "Package and Version" '[ "$(field Package)" = lumenframe ] && [ "$(field Version)" = "$version" ]'
check "Architecture $arch" '[ "$(field Architecture)" = "$arch" ]'
depends="$(field Depends)"
echo "Depends: $depends"
has_dep() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
# From the libraries the program links (dpkg-shlibdeps) ...
for p in libc6 libstdc++6 libqt6core6 libqt6widgets6 libqt6network6 libqcoro6core0 \
         libgstreamer1.0-0 libgstreamer-plugins-bad1.0-0; do
  check "Depends on $p (shared library)" 'has_dep "$p"'
done
check "shared-library dependencies carry versions" 'grep -q "libqt6core6 (>= " <<<"$depends"'
# ... and what it loads at run time.
for p in gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly \
         gstreamer1.0-libav gstreamer1.0-nice gstreamer1.0-x gstreamer1.0-pipewire qt6-qpa-plugins; do
  check "Depends on $p (loaded at run time)" 'has_dep "$p"'
done
check "Maintainer set" '[ -n "$(field Maintainer)" ]'
exit $fail
