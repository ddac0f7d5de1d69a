#!/usr/bin/env bash
# Installs what is missing, builds, and runs the updater against a local
# update server, twice: the first run installs a demo product, the second
# finds nothing to fetch and starts it at once. Everything it makes lives in
# one demo folder, which it names at the start and at the end; the user's
# own home, menu and keyring are left alone.
#
# On the user's display when DISPLAY is set; otherwise under Xvfb, with a
# screenshot of the progress window.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

build=${BUILD_DIR:-build}

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target \
  pelmrun pelmora-update-server pelmora-demo-product pelmora-demo-fonts pelm-screenshot
bin=$repo/$build/bin

demo=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-demo.XXXXXX")
served=$demo/server
dist=$demo/dist
home=$demo/home
logs=$demo/logs
install=$home/pelmora
mkdir -p "$served/data" "$served/docs" "$served/media" "$dist" "$logs" \
  "$home/.config" "$home/.local/share" "$home/.cache" "$home/Desktop"
mkdir -m 700 "$home/.runtime"
echo "== demo folder: $demo"

pids=()
updater=
cleanup() {
  local pid
  # timeout runs the updater in a process group of its own and passes the
  # signal on to all of it.
  [ -z "$updater" ] || kill "$updater" 2>/dev/null || true
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for_file() {   # wait_for_file PATH SECONDS WHAT
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for $3" >&2
  return 1
}

# -- what the update server offers -------------------------------------------
cp "$bin/pelmora-demo-product" "$served/pelmora"
head -c 200000 /dev/urandom > "$served/data/pelmora.dat"
printf 'The pelmora manual: optional, fetched only to refresh an installed copy.\n' \
  > "$served/docs/manual.txt"
printf 'docs/manual.txt\n' > "$served/.optional"
printf '[view]\ntheme=light\n' > "$served/pelmora.ini"
cp "$repo/$build/demo/fonts.zip" "$served/fonts.zip"
# Large enough to keep the progress window up for a few seconds on the
# slowed link below.
head -c $((24 * 1024 * 1024)) /dev/urandom > "$served/media/intro.bin"

"$bin/pelmora-update-server" --root "$served" --port-file "$logs/server.port" \
  >/dev/null 2>"$logs/server.log" &
pids+=($!)
wait_for_file "$logs/server.port" 20 "the update server"
server_port=$(cat "$logs/server.port")
echo "== update server: 127.0.0.1:$server_port, serving $served"

# On loopback the whole download takes a blink; this link passes the
# server's replies on at 6 MB/s so that the window can be seen.
python3 "$repo/tools/demo_product/slow_link.py" --target "$server_port" \
  --rate $((6 * 1024 * 1024)) --port-file "$logs/link.port" 2>"$logs/link.log" &
pids+=($!)
wait_for_file "$logs/link.port" 20 "the slow link"
link_port=$(cat "$logs/link.port")

# -- the updater as a user gets it: the program and its settings beside it ---
cp "$bin/pelmrun" "$dist/pelmrun"
printf '[server]\naddress=localhost:%s\n' "$link_port" > "$dist/pelmrun.ini"

screenshot=
if [ -n "${DISPLAY:-}" ]; then
  display=$DISPLAY
  echo "== running on your display $display"
else
  "$repo/scripts/xvfb.sh" 800x600x24 5 5>"$logs/display" 2>"$logs/xvfb.log" &
  pids+=($!)
  wait_for_file "$logs/display" 20 "Xvfb"
  display=:$(cat "$logs/display")
  screenshot=$demo/progress-window.png
  echo "== no DISPLAY: running under Xvfb on $display"
fi

start_updater() {   # start_updater ARGS...: one start, as the user would start it
  env -u SESSION_MANAGER -u XDG_CURRENT_DESKTOP -u http_proxy -u https_proxy -u HTTP_PROXY \
    -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/.runtime" DISPLAY="$display" \
    QT_QPA_PLATFORM=xcb \
    timeout 300 dbus-run-session -- "$dist/pelmrun" "$@" &
  updater=$!
}

wait_updater() {
  local status=0
  wait "$updater" || status=$?
  updater=
  return "$status"
}

requests() { grep -c ' GET ' "$logs/server.log" || true; }

# -- first run: installs everything ------------------------------------------
echo "== first run: $dist/pelmrun --demo 'hello world'"
rm -f "$install/started.txt"
start_updater --demo 'hello world'
if [ -n "$screenshot" ]; then
  for ((i = 0; i < 300; i++)); do
    if DISPLAY=$display xdotool search --onlyvisible --name '^Загрузка обновлений$' >/dev/null 2>&1; then
      sleep 1   # a few chunks later, so that the bar has moved
      DISPLAY=$display XDG_RUNTIME_DIR="$home/.runtime" "$bin/pelm-screenshot" "$screenshot" || screenshot=
      break
    fi
    kill -0 "$updater" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "${screenshot:-/nonexistent}" ] || { echo "demo: the progress window was not seen" >&2; screenshot=; }
fi
wait_updater || { echo "demo: the first run ended with status $?" >&2; exit 1; }
wait_for_file "$install/started.txt" 20 "the product to start"
first_requests=$(requests)
first_args=$(cat "$install/started.txt")

# The user changes the product's settings: the next run must keep them.
printf 'font=DejaVu Sans Mono\n' >> "$install/pelmora.ini"

# -- second run: nothing to fetch, the product starts at once ----------------
echo "== second run: $dist/pelmrun --again"
rm -f "$install/started.txt"
started=$(date +%s%N)
start_updater --again
wait_updater || { echo "demo: the second run ended with status $?" >&2; exit 1; }
wait_for_file "$install/started.txt" 20 "the product to start"
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
second_requests=$(( $(requests) - first_requests ))
second_args=$(cat "$install/started.txt")

# -- summary ------------------------------------------------------------------
echo
echo "================ summary ================"
echo "Demo folder: $demo (HOME of both runs: $home)"
echo
echo "Files installed in $install:"
(cd "$install" && find . -type f ! -name started.txt -printf '  %M %10s  %P\n' | sort -k3)
echo "Fonts unpacked: $(cd "$home" && find .fonts -type f | tr '\n' ' ')"
echo "Desktop entries: $(cd "$home" && find .local/share/applications Desktop -name '*.desktop' | sort | tr '\n' ' ')"
echo "URL handler: $(grep -h 'pelmora' "$home/.config/mimeapps.list" 2>/dev/null | tr '\n' ' ')"
echo
echo "Log ($install/pelmrun.log):"
sed 's/^/  /' "$install/pelmrun.log"
echo
echo "First run: $first_requests requests (the file list and one download per file)."
echo "  The product was started with:"
printf '%s\n' "$first_args" | sed 's/^/    /'
echo "Second run: $second_requests request (the file list only), product started after ${elapsed_ms} ms."
echo "  The product was started with:"
printf '%s\n' "$second_args" | sed 's/^/    /'
if grep -q 'font=DejaVu Sans Mono' "$install/pelmora.ini"; then
  echo "  pelmora.ini differs from the server's copy and was kept: settings files are never replaced."
fi
echo
if [ -n "$screenshot" ]; then
  echo "Screenshot of the progress window: $screenshot"
elif [ -n "${DISPLAY:-}" ]; then
  echo "The progress window was shown on your display."
else
  echo "No screenshot: the progress window was not seen."
fi
echo "Update server log: $logs/server.log"
echo "When done: rm -rf $demo"
