#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# Tests that use the network run on a private sandbox LAN of their own (network
# namespaces on a bridge that leads nowhere); screen capture uses a virtual
# X desktop. Both are removed when the run ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
# The coroutine form that GCC 12 gets wrong (src/utils/async.h) must not
# creep back in, nor platform code outside its files (docs/platforms.md).
"$root/scripts/check-rules.sh"

tools="${LUMEN_SHARED_TOOLS:-$root/../shared/tools}"
export LAN_SANDBOX_TOOL="$tools/lan-sandbox"
# A LAN name of this run's own (LUMEN_LAN_NAME overrides it, e.g. to use the
# name a developer was given on a shared machine).
export LAN_SANDBOX="${LUMEN_LAN_NAME:-lt$$}"
display=""
cleanup() {
  "$LAN_SANDBOX_TOOL" --name "$LAN_SANDBOX" down >/dev/null 2>&1 || true
  [ -n "$display" ] && "$tools/desktop" down "$display" >/dev/null 2>&1 || true
}
trap cleanup EXIT
# Ten hosts: the several-viewers tests put a sharer and nine viewers on it.
"$LAN_SANDBOX_TOOL" --name "$LAN_SANDBOX" up 10 >/dev/null
display="$("$tools/desktop" up 1920x1080 | sed -n 's/^DISPLAY=//p')"
export DISPLAY="$display"

cd "$root/build"
log="$(mktemp)"
trap 'cleanup; rm -f "$log"' EXIT
set +e
ctest --output-on-failure --timeout 600 "$@" | tee "$log"
rc=${PIPESTATUS[0]}
set -e
# The assertions that failed, gathered at the end, where a long log is read.
if [ "$rc" -ne 0 ]; then
  echo "test.sh: what failed:" >&2
  { grep -A6 ': Failure$' "$log" | head -240; grep '^\[  FAILED  \]' "$log" | head -40; } >&2 || true
fi
# Here the sandbox LAN and the virtual desktop are up, so no test has a reason
# to skip: a skip means a test lost what it needs, and a line in a long log
# would go unread, so the run fails (LUMEN_ALLOW_SKIPS=1 only warns, e.g. on a
# machine without xdotool).
if grep -q '^The following tests did not run:' "$log"; then
  echo "test.sh: some tests were skipped (listed above); every test must run here" >&2
  if [ "${LUMEN_ALLOW_SKIPS:-0}" != 1 ] && [ "$rc" -eq 0 ]; then
    rc=1
  fi
fi
exit "$rc"
