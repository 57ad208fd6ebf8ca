#!/usr/bin/env bash
# Installs what is missing, builds, and starts Lumenframe.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
exec "$root/build/lumenframe"
