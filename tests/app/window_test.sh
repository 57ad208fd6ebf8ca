#!/usr/bin/env bash
# The real program in a real window: start-up log lines, the 1200 x 800 frameless
# window centred and focused, moving by the title bar's centre area (not by its
# title), maximise and restore by double click, and the orderly shutdown on the
# close button and on the window manager's close request; the log in the
# user's state directory when none can be written beside the program.
# Usage: window_test.sh LUMENFRAME_BINARY   (needs DISPLAY with a window manager,
# and runs on a sandbox LAN host because the program listens on the LAN)
set -uo pipefail
bin="$1"
if [ -z "${DISPLAY:-}" ] || ! command -v xdotool >/dev/null; then
  echo "window_test: no display or no xdotool; skipped"; exit 77
fi
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
fail=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

run_instance() { # each run from its own directory, so each has its own log
  run="$work/$1"
  mkdir -p "$run"
  cp "$bin" "$run/lumenframe"
  # A file where the log directory would be: the program cannot log beside
  # itself, as when it is installed where its user cannot write.
  [ "${2:-}" = blocked ] && echo "not a directory" >"$run/logs"
  XDG_STATE_HOME="$work/state-$1" "$run/lumenframe" >"$run/console.txt" 2>&1 &
  pid=$!
  pids+=("$pid")
  win=""
  for _ in $(seq 100); do
    win="$(xdotool search --onlyvisible --pid "$pid" --name '^Lumenframe$' 2>/dev/null | head -1)"
    [ -n "$win" ] && break
    sleep 0.1
  done
  sleep 0.5
}
geometry() { xdotool getwindowgeometry "$win" | awk '/Position/{print $2} /Geometry/{print $2}' | tr '\n' ' '; }
wait_exit() { for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
main_lines() { grep -o '\[main\] .*' "$1" | sed 's/^\[main\] //'; }

# --- first run: window, moving, maximising, close button
run_instance first
check "window appears" '[ -n "$win" ]'
read -r pos size <<<"$(geometry)"
screen="$(xdotool getdisplaygeometry | tr ' ' x)"
sw="${screen%x*}"; sh="${screen#*x}"
check "size 1200x800 (got $size)" '[ "$size" = "1200x800" ]'
x="${pos%,*}"; y="${pos#*,}"
check "centred on ${screen} (at $pos)" '[ $((x - (sw - 1200) / 2)) -ge -1 ] && [ $((x - (sw - 1200) / 2)) -le 1 ] && [ $((y - (sh - 800) / 2)) -ge -30 ] && [ $((y - (sh - 800) / 2)) -le 30 ]'
check "title Lumenframe" '[ "$(xdotool getwindowname "$win")" = "Lumenframe" ]'
check "keyboard focus" '[ "$(xdotool getwindowfocus)" = "$win" ]'

drag() { # window-relative start point, then a move by (dx, dy) in two steps
  xdotool mousemove --window "$win" "$1" "$2" mousedown 1; sleep 0.2
  xdotool mousemove_relative -- 10 5; sleep 0.2
  xdotool mousemove_relative -- "$3" "$4"; sleep 0.3
  xdotool mouseup 1; sleep 0.3
}
before="$(geometry)"
drag 40 24 60 40          # on the title text
check "title text does not move the window" '[ "$(geometry)" = "$before" ]'
drag 300 24 60 40         # in the centre area
check "centre area moves the window ($before -> $(geometry))" '[ "$(geometry)" != "$before" ]'

xdotool mousemove --window "$win" 300 24 click --repeat 2 --delay 80 1; sleep 0.6
read -r _ size <<<"$(geometry)"
check "double click maximises ($size)" '[ "$size" = "$screen" ]'
xdotool mousemove --window "$win" 300 24 click --repeat 2 --delay 80 1; sleep 0.6
read -r _ size <<<"$(geometry)"
check "double click restores ($size)" '[ "$size" = "1200x800" ]'
xdotool mousemove --window "$win" $((1200 - 46 - 23)) 24 click 1; sleep 0.6
read -r _ size <<<"$(geometry)"
check "maximise button maximises ($size)" '[ "$size" = "$screen" ]'
xdotool mousemove --window "$win" $((sw - 46 - 23)) 24 click 1; sleep 0.6
read -r _ size <<<"$(geometry)"
check "maximise button restores ($size)" '[ "$size" = "1200x800" ]'

xdotool mousemove --window "$win" $((1200 - 3 * 46 + 23)) 24 click 1; sleep 0.6
check "minimise button minimises" 'xprop -id "$win" WM_STATE | grep -q Iconic'
xdotool windowactivate --sync "$win" 2>/dev/null; sleep 0.5
check "shown again" 'xprop -id "$win" WM_STATE | grep -q Normal'

xdotool mousemove --window "$win" $((1200 - 23)) 24 click 1
check "close button ends the program" 'wait_exit'
expected_file=$'启动Lumenframe\nCorvalink PC端\n=== 触发统一资源释放程序 ===\n业务层：接收到退出指令，开始释放 WebRTC 和 Socket...\n业务层：资源释放完毕'
check "log file: BOM and header first" '[ "$(head -c 3 "$run/logs/app_logs.txt" | od -An -tx1 | tr -d " ")" = "efbbbf" ] && head -1 "$run/logs/app_logs.txt" | grep -q -- "--- Log Initialized at "'
check "log file: main lines in order" '[ "$(main_lines "$run/logs/app_logs.txt")" = "$expected_file" ]'
check "console: last line after the file was switched off" '[ "$(main_lines "$run/console.txt" | tail -1)" = "=== 清理完成，正式退出窗口 ===" ]'
check "first two lines of the run" '[ "$(grep -o "\[[a-z]*\] .*" "$run/logs/app_logs.txt" | head -2 | tr "\n" "|")" = "[main] 启动Lumenframe|[main] Corvalink PC端|" ]'

# --- second run: the window manager's close request (Alt+F4 in openbox)
run_instance second
xdotool windowactivate --sync "$win" 2>/dev/null; sleep 0.3
xdotool key alt+F4
check "window manager close ends the program" 'wait_exit'
check "same shutdown lines" '[ "$(main_lines "$run/logs/app_logs.txt")" = "$expected_file" ]'

# --- third run: no log beside the program; it goes to the state directory
run_instance third blocked
xdotool mousemove --window "$win" $((1200 - 23)) 24 click 1
check "close button ends the program" 'wait_exit'
state_log="$work/state-third/lumenframe/logs/app_logs.txt"
check "console names the state directory's log" 'grep -qF "日志系统就绪，路径: $state_log" "$run/console.txt"'
check "state log: BOM and header first" '[ "$(head -c 3 "$state_log" | od -An -tx1 | tr -d " ")" = "efbbbf" ] && head -1 "$state_log" | grep -q -- "--- Log Initialized at "'
check "state log: same main lines" '[ "$(main_lines "$state_log")" = "$expected_file" ]'
check "nothing logged beside the program" '[ -f "$run/logs" ] && [ "$(cat "$run/logs")" = "not a directory" ]'

exit $fail
