#!/usr/bin/env bash
# Builds the Debian package build/inkmason_<version>_<arch>.deb (everything, stripped, with
# MozJPEG's jpegtran); installs what is needed first. Prints the package's path last.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build_common.sh"
rm -f "$BUILD"/inkmason_*.deb
build_quietly "$BUILD/package-build.log" package
ls "$BUILD"/inkmason_*.deb
