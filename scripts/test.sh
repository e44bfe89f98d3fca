#!/usr/bin/env bash
# Builds everything and runs all tests: the normal build, then the address/undefined
# sanitizer build without the GUI, then the thread sanitizer on the code that runs threads
# (the worker pool and the pipeline with its page stage).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"
# Every build finds MozJPEG's jpegtran here (the sanitizer build has no tools folder of its own).
export IKM_TOOLS_DIR="$ROOT/build/tools"
bash "$ROOT/scripts/setup.sh"

run_suite() {  # build dir, extra cmake args...
  local dir="$1"; shift
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$ROOT" -B "$dir" -DIKM_TOOLS_DIR="$ROOT/build/tools" "$@" >/dev/null
  fi
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 900)
}

run_suite "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ "${IKM_SKIP_SANITIZE:-0}" != 1 ]]; then
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$ROOT/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DIKM_SANITIZE=ON -DIKM_BUILD_GUI=OFF
fi
if [[ "${IKM_SKIP_TSAN:-0}" != 1 ]]; then
  tsan="$ROOT/build-tsan"
  if [[ ! -f "$tsan/CMakeCache.txt" ]]; then
    cmake -S "$ROOT" -B "$tsan" -DIKM_TOOLS_DIR="$ROOT/build/tools" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DIKM_TSAN=ON -DIKM_BUILD_GUI=OFF >/dev/null
  fi
  cmake --build "$tsan" -j"$JOBS" --target test_shared test_pipeline
  export TSAN_OPTIONS="second_deadlock_stack=1"
  (cd "$tsan" && ctest --output-on-failure -j"$JOBS" --timeout 900 -L '^shared$' -R '^WorkerPool\.')
  (cd "$tsan" && ctest --output-on-failure -j"$JOBS" --timeout 900 -L '^pipeline$')
fi
echo "All tests passed."
