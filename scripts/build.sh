#!/usr/bin/env bash
# Configures and builds into build/ (or $IKM_BUILD_DIR) with the given extra CMake arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${IKM_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIKM_TOOLS_DIR="$ROOT/build/tools" "$@" >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" "${IKM_BUILD_TARGETS[@]/#/--target=}"
