#!/usr/bin/env bash
# Runs a command on a private Xvfb of the given screen size. Xvfb picks its
# own free display number (-displayfd), so tests running side by side never
# race for one, as guessing a free number the way xvfb-run -a does can.
# usage: with_xvfb.sh WxHxD command [args...]
set -euo pipefail
screen=$1; shift

fifo_dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
Xvfb -displayfd 3 -nolisten tcp -screen 0 "$screen" 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do
  grep -q '^[0-9]' "$fifo_dir/display" 2>/dev/null && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$fifo_dir/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
number=$(head -n 1 "$fifo_dir/display")
[ -n "$number" ] || { echo "Xvfb did not report its display" >&2; exit 1; }
DISPLAY=":$number" "$@"
