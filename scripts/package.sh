#!/usr/bin/env bash
# Installs what is missing, builds, and makes the Debian package
# build/lumenframe_<version>_<arch>.deb (install it with
# `sudo apt-get install ./build/lumenframe_*.deb`).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
cd "$root/build"
cpack -G DEB
