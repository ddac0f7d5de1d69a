#!/usr/bin/env bash
# Side-by-side figures for pelmrun: whole updater runs against the standard
# tools doing the same work on the same server and the same files.
#
#   download       one random file, plain          vs  curl + sha1sum
#   compressed     one compressible file, zlib     vs  curl + zlib-flate + sha1sum
#   no-change-200  200 installed files, all match  vs  sha1sum over them
#   no-change-1    one installed file, it matches  vs  sha1sum over it
#   start-up       a list that asks for nothing    vs  a Qt window that quits
#   streams      Google Benchmark of tools/bench vs  memcpy of the same size
#
# Every figure is the median of PELM_BENCH_RUNS runs (default 5) after one
# warm-up run; every updater run gets a fresh home folder. Windows run under
# one Xvfb. Peak memory is the maximum resident size (/usr/bin/time). The
# table gives each figure beside its target; the start-up peak of pelmrun is
# the floor that the memory targets add to.
#
# Environment:
#   PELM_BENCH_BUILD    build folder (default: build-bench in the checkout)
#   PELM_BENCH_SCALE    divide every data size by this (default 1: 256 MiB
#                       files, 1 GiB over 200 files); 8 gives a quick run
#   PELM_BENCH_RUNS     measured runs per side (default 5)
#   PELM_BENCH_STREAMS  0 skips the Google Benchmark part
#   PELM_BENCH_PELMRUN  measure this pelmrun binary instead of the one built
#                       here (for before/after figures of a change)
#   TMPDIR              where the data and the homes go (needs ~2 GiB free)
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${PELM_BENCH_BUILD:-$repo/build-bench}
scale=${PELM_BENCH_SCALE:-1}
runs=${PELM_BENCH_RUNS:-5}
bin=$build/bin

if [ -z "${PELM_BENCH_IN_X:-}" ]; then
  for tool in curl sha1sum zlib-flate Xvfb dbus-run-session python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup.sh installs it)" >&2; exit 1; }
  done
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target pelmrun pelmora-update-server pelmora-demo-product bench_streams \
    bench_qt_window
  # One display server and one session bus for the whole measurement, so
  # that their start is not counted in any run (without a bus, every Qt
  # program on X11 would start one of its own and leave it running).
  export PELM_BENCH_IN_X=1
  exec dbus-run-session -- "$repo/tests/with_xvfb.sh" 1280x1024x24 "$0" "$@"
fi

unset QT_QPA_PLATFORM
mib=$((1024 * 1024))
big_size=$((256 * mib / scale))
many_count=200
many_each=$((1024 * mib / scale / many_count))

work=$(mktemp -d "${TMPDIR:-/tmp}/pelm-bench.XXXXXX")
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
results=$work/results.tsv
: >"$results"

say() { printf '%s\n' "$*" >&2; }

# ---------------------------------------------------------------- data
say "preparing data in $work"
for root in plain zip many none; do
  mkdir -p "$work/srv-$root"
  cp "$bin/pelmora-demo-product" "$work/srv-$root/pelmora"
done
head -c "$big_size" /dev/urandom >"$work/srv-plain/big.bin"
# Text of random words: deflates to about 40 %, like ordinary program data.
python3 - "$work/srv-zip/text.txt" "$big_size" <<'EOF'
import random, sys
path, size = sys.argv[1], int(sys.argv[2])
r = random.Random(7)
words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 10))) for _ in range(2000)]
parts, have = [], 0
while have < min(size, 4 << 20):
    line = ' '.join(r.choice(words) for _ in range(r.randint(4, 14))) + ' %d\n' % r.randint(0, 10**6)
    parts.append(line)
    have += len(line)
block = ''.join(parts).encode()
with open(path, 'wb') as out:
    left = size
    while left > 0:
        out.write(block[:left])
        left -= min(left, len(block))
EOF
head -c $((many_count * many_each)) /dev/urandom \
  | split -b "$many_each" -d -a 3 --additional-suffix=.bin - "$work/srv-many/data"

start_server() { # name [options...]: a server on srv-NAME, its port in port-NAME
  local name=$1
  shift
  "$bin/pelmora-update-server" --root "$work/srv-$name" --port-file "$work/port-$name" "$@" \
    >/dev/null 2>"$work/server-$name.log" &
  server_pids+=("$!")
  for _ in $(seq 100); do
    [ -s "$work/port-$name" ] && break
    sleep 0.1
  done
  [ -s "$work/port-$name" ] || { say "server $name did not start"; cat "$work/server-$name.log" >&2; exit 1; }
  # The updater's copy and its settings file, pointing at this server.
  mkdir -p "$work/run-$name"
  cp "${PELM_BENCH_PELMRUN:-$bin/pelmrun}" "$work/run-$name/pelmrun"
  printf '[server]\naddress=localhost:%s\n' "$(cat "$work/port-$name")" >"$work/run-$name/pelmrun.ini"
}
start_server plain --plain
start_server zip
start_server many
start_server none

# ---------------------------------------------------------------- runs
# Wall time in seconds of a command; its peak resident size in KiB goes to
# the file named by $1.
timed() {
  local mem=$1
  shift
  # The previous run's files go to disk first, not during this run.
  sync
  local t0=$EPOCHREALTIME status=0
  /usr/bin/time -f %M -o "$mem" "$@" >/dev/null 2>>"$work/stderr.log" || status=$?
  local t1=$EPOCHREALTIME
  if [ "$status" != 0 ]; then
    say "failed ($status): $*"
    tail -n 20 "$work/stderr.log" >&2
    return "$status"
  fi
  python3 -c "import sys; print('%.4f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1"
}

record() { # case side seconds kib
  printf '%s\t%s\t%s\t%s\n' "$@" >>"$results"
}

# One whole updater run against server NAME in a fresh home whose install
# folder already holds the product and, for the no-change cases, every file
# the server lists. EXPECT is the number of files the run must receive.
pelmrun_once() { # case name expect measured(0/1)
  local case=$1 name=$2 expect=$3 measured=$4
  local home
  home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -p "$home/pelmora"
  case $case in
    no-change-*) cp -al "$work/srv-$name/." "$home/pelmora/" ;;
    *) ln "$work/srv-$name/pelmora" "$home/pelmora/pelmora" ;;
  esac
  local secs
  secs=$(HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache timed "$work/mem" timeout 600 "$work/run-$name/pelmrun") || secs=failed
  # The product records its start beside itself; it is started detached.
  for _ in $(seq 100); do
    [ -e "$home/pelmora/started.txt" ] && break
    sleep 0.05
  done
  local got
  got=$(grep -c 'Получен файл:' "$home/pelmora/pelmrun.log" 2>/dev/null || true)
  if [ "$secs" = failed ] || [ ! -e "$home/pelmora/started.txt" ] || [ "${got:-0}" != "$expect" ]; then
    say "pelmrun run of '$case' did not do its work (received ${got:-0} of $expect files):"
    cat "$home/pelmora/pelmrun.log" >&2 2>/dev/null || true
    exit 1
  fi
  [ "$measured" = 1 ] && record "$case" pelmrun "$secs" "$(cat "$work/mem")"
  rm -rf "$home"
}

baseline_once() { # case measured command...
  local case=$1 measured=$2
  shift 2
  local secs
  secs=$(timed "$work/mem" "$@")
  [ "$measured" = 1 ] && record "$case" baseline "$secs" "$(cat "$work/mem")"
  rm -f "$work"/fetched "$work"/expanded
}

side_by_side() { # case name expect baseline-command...
  local case=$1 name=$2 expect=$3
  shift 3
  say "$case: 1 warm-up + $runs runs per side"
  for i in $(seq 0 "$runs"); do
    local measured=$((i > 0 ? 1 : 0))
    pelmrun_once "$case" "$name" "$expect" "$measured"
    baseline_once "$case" "$measured" "$@"
  done
}

download_url() { # name file
  printf 'http://localhost:%s/project~downloadFile?LicGUID=bench&ArchTypes=zip&FileName=%s' \
    "$(cat "$work/port-$1")" "$2"
}

# The reply is a data tree: the payload starts after the node's integer,
# its name, its empty value, an integer, a double and the payload length.
curl -s -o "$work/fetched" "$(download_url zip text.txt)"
payload_offset=$(python3 -c "
import struct, sys
d = open(sys.argv[1], 'rb').read(4096)
n = struct.unpack_from('<I', d, 4)[0]
v = struct.unpack_from('<I', d, 8 + n)[0]
print(8 + n + 4 + v + 4 + 8 + 4)" "$work/fetched")
rm -f "$work/fetched"

side_by_side download plain 1 bash -c \
  'curl -s -o "$1/fetched" "$2" && sha1sum "$1/fetched" >/dev/null' _ "$work" "$(download_url plain big.bin)"
side_by_side compressed zip 1 bash -c \
  'curl -s -o "$1/fetched" "$2" && tail -c +"$3" "$1/fetched" | zlib-flate -uncompress >"$1/expanded" \
   && sha1sum "$1/expanded" >/dev/null' _ "$work" "$(download_url zip text.txt)" $((payload_offset + 1))
side_by_side no-change-200 many 0 bash -c 'sha1sum "$1"/srv-many/*.bin >/dev/null' _ "$work"
side_by_side no-change-1 plain 0 sha1sum "$work/srv-plain/big.bin"
side_by_side start-up none 0 "$bin/bench_qt_window"

# ---------------------------------------------------------------- streams
streams_json=
if [ "${PELM_BENCH_STREAMS:-1}" != 0 ]; then
  say "streams: Google Benchmark"
  streams_json=$work/streams.json
  "$bin/bench_streams" --benchmark_format=json --benchmark_out="$streams_json" \
    --benchmark_out_format=json >/dev/null
fi

# ---------------------------------------------------------------- table
python3 - "$results" "$big_size" "$many_each" "$streams_json" <<'EOF'
import json, statistics, sys
results, big, each, streams = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
data = {}
for line in open(results):
    case, side, secs, kib = line.split('\t')
    data.setdefault(case, {}).setdefault(side, []).append((float(secs), int(kib)))
largest = {'download': big, 'compressed': big, 'no-change-200': each, 'no-change-1': big}
baseline = {'download': 'curl + sha1sum', 'compressed': 'curl + zlib-flate + sha1sum',
            'no-change-200': 'sha1sum', 'no-change-1': 'sha1sum', 'start-up': 'Qt window'}
# Targets: the time ratio, and the peak as a multiple of the largest file
# plus MiB, both above the floor (the start-up peak).
ratio_target = {'download': 1.0, 'compressed': 0.9, 'no-change-200': 0.8, 'no-change-1': 1.0, 'start-up': 1.2}
memory_target = {'download': (1.25, 0), 'compressed': (1.25, 0), 'no-change-200': (0, 16), 'no-change-1': (0, 16)}
mib = 1024.0 * 1024.0
def peak(case, side):
    return max(k for _, k in data[case][side]) * 1024
floor = peak('start-up', 'pelmrun') if 'start-up' in data else 0
print()
print('%-13s %-27s %9s %9s %6s %6s %9s %9s %9s %9s %9s %4s' % (
    'case', 'baseline', 'pelmrun s', 'base s', 'ratio', '<=', 'pelm MiB', 'base MiB', 'peak/file',
    'over MiB', '<= MiB', 'met'))
for case in ['download', 'compressed', 'no-change-200', 'no-change-1', 'start-up']:
    if case not in data:
        continue
    p, b = data[case]['pelmrun'], data[case]['baseline']
    pt, bt = statistics.median(s for s, _ in p), statistics.median(s for s, _ in b)
    pm, bm = peak(case, 'pelmrun'), peak(case, 'baseline')
    met = pt / bt <= ratio_target[case]
    per_file = over = limit = '-'
    if case in largest:
        per_file = '%.2f' % (pm / largest[case])
    if case in memory_target and floor:
        times, extra = memory_target[case]
        over = '%.1f' % ((pm - floor) / mib)
        limit_mib = (times * largest[case]) / mib + extra
        limit = '%.1f' % limit_mib
        met = met and (pm - floor) / mib <= limit_mib
    print('%-13s %-27s %9.3f %9.3f %6.2f %6.2f %9.1f %9.1f %9s %9s %9s %4s' % (
        case, baseline[case], pt, bt, pt / bt, ratio_target[case], pm / mib, bm / mib, per_file, over, limit,
        'yes' if met else 'NO'))
print('medians of %d runs after a warm-up; ratio = pelmrun s / base s, beside its target (<=);\n'
      'peak = largest resident size of those runs; peak/file = pelmrun peak / largest file\n'
      '(%.1f MiB downloaded or checked whole, %.1f MiB each of the 200); over MiB = pelmrun peak less the\n'
      'floor (the start-up peak of pelmrun, %.1f MiB), beside its target (<= MiB)'
      % (len(data['download']['pelmrun']), big / mib, each / mib, floor / mib))
if streams:
    rows = [r for r in json.load(open(streams))['benchmarks'] if r.get('run_type', 'iteration') == 'iteration']
    # Bytes per iteration, from the rate and the CPU time of one iteration.
    scale_s = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}
    def per_iteration(r):
        return r['bytes_per_second'] * r['cpu_time'] * scale_s[r.get('time_unit', 'ns')]
    memcpy = [(int(r['name'].split('/')[1]), r['bytes_per_second']) for r in rows if r['name'].startswith('BM_Memcpy/')]
    print()
    print('%-26s %10s %12s %12s %8s' % ('streams', 'bytes', 'MB/s', 'memcpy MB/s', 'memcpy/x'))
    for r in rows:
        if r['name'].startswith('BM_Memcpy') or 'bytes_per_second' not in r:
            continue
        n = per_iteration(r)
        size, rate = min(memcpy, key=lambda m: abs(m[0] - n)) if memcpy else (0, float('nan'))
        print('%-26s %10d %12.0f %12.0f %8.1f' % (r['name'], n, r['bytes_per_second'] / 1e6, rate / 1e6,
                                                  rate / r['bytes_per_second']))
EOF
