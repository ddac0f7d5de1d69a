#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build, once under AddressSanitizer + UndefinedBehaviorSanitizer, then each
# fuzz target for a bounded time. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

build() {   # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {   # run_tests DIR
  # The tests talk to a real Secret Service: a private session bus with
  # gnome-keyring, in a throw-away home.
  scripts/with_session.sh ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
}

echo "== build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
run_tests build

echo "== build with sanitizers"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF
echo "== tests with sanitizers"
# Full unwinding on malloc so that the suppressions (Qt's platform plugins
# only) match however deep the plugin sits in a leaked block's stack.
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:abort_on_error=1 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build-asan

echo "== fuzzing (${fuzz_seconds}s per target)"
build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
for target in build-fuzz/bin/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp tools/fuzz/corpus/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  dict=()
  [ -f tools/fuzz/"${name#fuzz_}".dict ] && dict=(-dict=tools/fuzz/"${name#fuzz_}".dict)
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
    "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
done
echo "== all tests passed"
