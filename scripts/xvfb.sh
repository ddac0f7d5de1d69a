#!/usr/bin/env bash
# The one way the tests, the demo and the benchmarks start an X server.
# usage: xvfb.sh WxHxD FD
# Becomes Xvfb; the server writes its display number and a newline to the
# open descriptor FD once it takes clients.
#
# -displayfd: the server binds the first free display itself, so servers
#   starting side by side never get the same one (guessing a free number,
#   as xvfb-run -a does, races).
# -noreset: by default the server resets whenever its last client leaves,
#   and the reset drops every client still in its connection set-up; a
#   program starting at that moment dies with "could not connect to display".
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 WxHxD FD" >&2; exit 2; }
exec Xvfb -displayfd "$2" -nolisten tcp -noreset -screen 0 "$1"
