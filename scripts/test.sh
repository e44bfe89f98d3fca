#!/usr/bin/env bash
# Builds everything and runs all tests: the normal build, then the address/undefined
# sanitizer build and a build without the GUI.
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
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$ROOT/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DIKM_SANITIZE=ON -DIKM_BUILD_GUI=OFF
fi
echo "All tests passed."
