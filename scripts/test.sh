#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build, once under AddressSanitizer + UndefinedBehaviorSanitizer, then each
# fuzz target for a bounded time (its output and any input that failed it in
# build-fuzz/fuzz-runs/). Exits non-zero on any failure.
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
# Every entry point in tools/fuzz/ (NAME.cpp) must be built
# as fuzz_NAME and have seeds in tools/fuzz/corpus/NAME/: a target left out
# or started from nothing would pass without fuzzing anything. Configuring
# fails for an entry point without a target; each target is built by name
# here, so that a binary an earlier build left in build-fuzz/ cannot pass
# for one this build no longer has. Each run keeps its whole output, and
# what libFuzzer saves of a crash, time-out or memory blow-up, in
# build-fuzz/fuzz-runs/NAME/, out of the source tree.
runs=$PWD/build-fuzz/fuzz-runs
rm -rf "$runs"
failed=()
fuzzed=0
for source in tools/fuzz/*.cpp; do
  grep -qE '^extern "C" int LLVMFuzzerTestOneInput\([^;]*$' "$source" || continue
  fuzzed=$((fuzzed + 1))
  name=$(basename "$source" .cpp)
  target=build-fuzz/bin/fuzz_$name
  seeds=tools/fuzz/corpus/$name
  if ! cmake --build build-fuzz --target "fuzz_$name" >/dev/null 2>&1 || [ ! -x "$target" ]; then
    echo "fuzz_$name was not built: $source defines an entry point that tools/fuzz/CMakeLists.txt does not build" >&2
    exit 1
  fi
  if [ -z "$(find "$seeds" -type f -print -quit 2>/dev/null)" ]; then
    echo "fuzz_$name has no seeds: $seeds/ is missing or empty" >&2
    exit 1
  fi
  run=$runs/$name
  mkdir -p "$run/corpus" "$run/artifacts"
  cp -R "$seeds"/. "$run/corpus"/
  dict=()
  [ -f tools/fuzz/"$name".dict ] && dict=(-dict=tools/fuzz/"$name".dict)
  echo "-- fuzz_$name"
  status=0
  # A report of undefined behaviour ends the run like any other crash.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$run/artifacts/" "${dict[@]}" "$run/corpus" >"$run/log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    grep -E '^(Done|stat::)' "$run/log"
  else
    # The report from its first line on: the sanitizer's trace and the
    # input libFuzzer saved.
    awk '/^==[0-9]+==|ERROR: libFuzzer|runtime error:|^ALARM:/ { on = 1 } on' "$run/log"
    failed+=("fuzz_$name (exit status $status)")
  fi
done
if [ "$fuzzed" -eq 0 ]; then
  echo "no fuzz entry point found in tools/fuzz/" >&2
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzzing failed" >&2
  for f in "${failed[@]}"; do
    name=${f%% *}
    name=${name#fuzz_}
    echo "$f: whole output in $runs/$name/log, inputs that failed in $runs/$name/artifacts/:" >&2
    ls -1 "$runs/$name/artifacts" | sed 's/^/    /' >&2
  done
  echo "Replay one with build/bin/replay_NAME FILE (or build-fuzz/bin/fuzz_NAME FILE);" \
       "once fixed, add it to tools/fuzz/corpus/NAME/." >&2
  exit 1
fi
echo "== all tests passed"
