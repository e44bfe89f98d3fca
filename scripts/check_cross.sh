#!/usr/bin/env bash
# Compiles the image layer for 64-bit ARM (generic armv8-a), where the x86 vector paths do not
# exist: each of them must sit behind its processor check. Nothing is linked and the object
# code is thrown away, so only the compiler and the libraries' headers are needed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
CXX="${IKM_CROSS_CXX:-aarch64-linux-gnu-g++}"
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "check_cross: $CXX is missing (Debian package g++-aarch64-linux-gnu)" >&2
  exit 1
fi

# libjpeg keeps jconfig.h in the host's multiarch folder; its settings do not depend on the
# processor, and that folder's other headers must not shadow the target's.
config="$(mktemp -d)"
trap 'rm -rf "$config"' EXIT
ln -s "/usr/include/$(gcc -print-multiarch)/jconfig.h" "$config/jconfig.h"
read -ra libraries <<<"$(pkg-config --cflags-only-I freetype2 libopenjp2 | sed 's/-I/-isystem /g')"

flags=(-std=c++20 -O2 -march=armv8-a -Wall -Wextra -Wno-missing-field-initializers -Werror
       -I "$ROOT/src" -isystem "$config" "${libraries[@]}")
# Compiled, not only parsed: a target attribute that does not match is found by the back end.
find src/image -name '*.cpp' -print0 | sort -z |
  xargs -0 -P 4 -I{} "$CXX" "${flags[@]}" -c -o /dev/null {}
echo "check_cross: src/image compiles for aarch64"
