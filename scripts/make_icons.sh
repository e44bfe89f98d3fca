#!/usr/bin/env bash
# Renders the GUI's icons from their SVG sources (src/gui/resources/svg) to the PNG files the
# resource bundle holds (src/gui/resources/icons). Each picture is rendered at the size its SVG
# declares (the program icon 256x256, the others 32x32). The PNGs are committed, so the build needs
# no renderer; run this after changing an SVG. Needs rsvg-convert (Debian: librsvg2-bin) and the
# DejaVu fonts (fonts-dejavu-core) for the format labels.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SRC="$ROOT/src/gui/resources/svg"
OUT="$ROOT/src/gui/resources/icons"

if ! command -v rsvg-convert >/dev/null 2>&1; then
  echo "make_icons: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2
  exit 1
fi

mkdir -p "$OUT"
for svg in "$SRC"/*.svg; do
  name="$(basename "$svg" .svg)"
  rsvg-convert --format=png --keep-aspect-ratio --output "$OUT/$name.png" "$svg"
done
echo "make_icons: $(ls "$SRC"/*.svg | wc -l) icons written to src/gui/resources/icons"
