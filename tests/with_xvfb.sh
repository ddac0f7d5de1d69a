#!/usr/bin/env bash
# Runs a command on a private Xvfb of the given screen size, started the one
# way scripts/xvfb.sh says (its own free display, no reset).
# usage: with_xvfb.sh WxHxD command [args...]
set -euo pipefail
screen=$1; shift
xvfb_sh=$(cd "$(dirname "$0")/.." && pwd)/scripts/xvfb.sh

fifo_dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
"$xvfb_sh" "$screen" 3 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb=$!
for _ in $(seq 600); do   # 30 s: a loaded machine starts it slowly
  grep -q '^[0-9]' "$fifo_dir/display" 2>/dev/null && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$fifo_dir/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
number=$(head -n 1 "$fifo_dir/display")
[ -n "$number" ] || { echo "Xvfb did not report its display" >&2; exit 1; }
DISPLAY=":$number" "$@"
