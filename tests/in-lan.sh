#!/usr/bin/env bash
# in-lan.sh HOST CMD...: runs CMD on host HOST of the sandbox LAN named by
# $LAN_SANDBOX (scripts/test.sh creates it). Exits 77 (skipped) without one.
set -euo pipefail
host="$1"; shift
tool="${LAN_SANDBOX_TOOL:-$(cd "$(dirname "$0")/../.." && pwd)/shared/tools/lan-sandbox}"
if [ -z "${LAN_SANDBOX:-}" ] || [ ! -x "$tool" ]; then
  echo "in-lan: no sandbox LAN (run through scripts/test.sh); skipped"
  exit 77
fi
exec "$tool" --name "$LAN_SANDBOX" exec "$host" env LUMEN_LAN_HOST="$host" "$@"
