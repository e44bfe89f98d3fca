#!/usr/bin/env bash
# Builds the Debian package build/inkmason_<version>_<arch>.deb (everything, stripped, with
# MozJPEG's jpegtran); installs what is needed first. Prints the package's path last.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
bash "$ROOT/scripts/setup.sh"
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIKM_TOOLS_DIR="$BUILD/tools" >/dev/null
fi
log="$BUILD/package-build.log"
rm -f "$BUILD"/inkmason_*.deb
if ! cmake --build "$BUILD" -j"$(nproc)" --target package >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
ls "$BUILD"/inkmason_*.deb
