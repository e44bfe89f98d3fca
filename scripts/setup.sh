#!/usr/bin/env bash
# Installs everything the build, the tests and the outside tools need on Debian 12,
# then builds MozJPEG's jpegtran into the build's private tools folder.
# Idempotent: skips packages that are present and a jpegtran that is already built.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TOOLS_DIR="${IKM_TOOLS_DIR:-$ROOT/build/tools}"

PACKAGES=(
  cmake pkg-config g++ make git ca-certificates
  qt6-base-dev
  libmupdf-dev libmujs-dev libgumbo-dev libjbig2dec0-dev libharfbuzz-dev libfreetype-dev libfontconfig-dev
  libopenjp2-7-dev libjpeg-dev zlib1g-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev libavif-dev
  libfftw3-dev libzip-dev libpugixml-dev libicu-dev libgtest-dev libgmock-dev
  fonts-dejavu-core locales clang-format
  p7zip-full 7zip unar tar xz-utils gzip
  epubcheck mupdf-tools qpdf libmobi-tools unzip zip imagemagick libjpeg-turbo-progs desktop-file-utils
  nasm
  xvfb x11-utils xauth
  clang libclang-rt-14-dev g++-aarch64-linux-gnu
  strace
  calibre  # calibre-debug -m: the AZW3 tests check the navigation bytes with it
  groff man-db bash-completion dpkg-dev lintian appstream
)
# npm only when the machine has no Node.js of its own (a packaged nodejs may bring npm).
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# MozJPEG's jpegtran, from the source tarball inside the npm package. Kept out of the
# main binaries: its libjpeg would clash with libjpeg-turbo, so it runs as a child process.
if [[ ! -x "$TOOLS_DIR/jpegtran" ]]; then
  echo "setup: building MozJPEG jpegtran into $TOOLS_DIR"
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  (
    cd "$scratch"
    npm pack --silent mozjpeg@8.0.0 >/dev/null
    tar -xzf mozjpeg-8.0.0.tgz
    tar -xzf package/vendor/source/mozjpeg.tar.gz
    src="$(find . -maxdepth 2 -name configure -path '*mozjpeg*' -printf '%h\n' | head -n1)"
    cd "$src"
    log="$scratch/mozjpeg-build.log"
    if ! { ./configure --disable-shared --enable-static --disable-dependency-tracking && make -j"$(nproc)"; } >"$log" 2>&1; then
      cat "$log" >&2
      exit 1
    fi
    mkdir -p "$TOOLS_DIR"
    cp jpegtran "$TOOLS_DIR/jpegtran"
  )
fi
