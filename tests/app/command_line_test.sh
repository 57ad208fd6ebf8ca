#!/usr/bin/env bash
# The program's command line as a terminal, a script or a package check sees
# it: --help and --version work without any display, a wrong option prints
# the help on standard error and exits with status 2, and no log is written
# by any of these.
# Usage: command_line_test.sh LUMENFRAME_BINARY
set -uo pipefail
bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$bin" "$work/lumenframe"
fail=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

# No display of any kind, no platform chosen, a home that cannot be written.
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=/nonexistent XDG_STATE_HOME= \
    timeout 20 "$work/lumenframe" "$@" >"$work/out" 2>"$work/err"
  echo $? >"$work/rc"
}
rc() { cat "$work/rc"; }

run --version
check "--version exits 0 ($(rc))" '[ "$(rc)" = 0 ]'
check "--version prints 'lumenframe <version>' ($(cat "$work/out"))" \
  'grep -Eqx "lumenframe [0-9]+(\.[0-9]+)+" "$work/out" && [ "$(wc -l <"$work/out")" = 1 ]'
check "--version: nothing on standard error" '[ ! -s "$work/err" ]'

for opt in --help -h; do
  run "$opt"
  check "$opt exits 0 ($(rc))" '[ "$(rc)" = 0 ]'
  check "$opt prints the help" 'grep -q -- "--share" "$work/out" && grep -q -- "--view HOST" "$work/out"'
  check "$opt: nothing on standard error" '[ ! -s "$work/err" ]'
done

for args in "--bogus" "-x" "stray" "--share desktop" "--view" "--share --view 10.0.0.1" "--version=1"; do
  # shellcheck disable=SC2086
  run $args
  check "'$args' exits 2 ($(rc))" '[ "$(rc)" = 2 ]'
  check "'$args': help on standard error, not standard output" \
    'grep -q -- "--share" "$work/err" && [ ! -s "$work/out" ]'
  check "'$args': the error names the fault" 'head -1 "$work/err" | grep -q "^lumenframe: "'
done

check "no log written by any of these" '[ ! -e "$work/logs" ]'
exit $fail
