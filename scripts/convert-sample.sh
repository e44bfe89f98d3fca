#!/usr/bin/env bash
# Builds ikm-z2i (and the GUI, ikm, when it is configured) and converts the bundled sample comic (samples/sample-comic) into a CBZ in out/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build_common.sh"
targets=(ikm-z2i)
if grep -q '^IKM_BUILD_GUI:BOOL=ON' "$BUILD/CMakeCache.txt"; then targets+=(ikm); fi
build_quietly "$BUILD/convert-sample-build.log" "${targets[@]}"
mkdir -p "$ROOT/out"
# The book of an earlier run is replaced, so that every run writes the same file.
rm -f "$ROOT"/out/sample-comic*.cbz
"$BUILD/bin/ikm-z2i" -p KV -f CBZ -o "$ROOT/out" "$ROOT/samples/sample-comic"
echo "Sample book written to: $ROOT/out/sample-comic.cbz"
