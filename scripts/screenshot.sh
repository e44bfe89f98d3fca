#!/usr/bin/env bash
# PNG screenshots of the real ikm window under Xvfb (no window manager): a first start at the
# form's default size (566x658), the "Other" device with its custom-size rows, and the window
# at 500x500 (what a first start on Linux asks for; the layout's minimum size wins); then, through
# the test build's ikm-screenshots helper, the window during a conversion of two jobs (bar and
# pulse), after it (the message rows), and the metadata editor on a copy of a fixture.
# Usage: scripts/screenshot.sh [output folder] [fixtures folder]
#        (defaults: out/screenshots, the shared fixtures beside the checkout)
# Each shot runs as a fresh user (private settings, data and temporary folders), so a running
# ikm of the real user is neither reached nor changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/out/screenshots}"
IKM="${IKM_BINARY:-$ROOT/build/bin/ikm}"
SHOTS="${IKM_SCREENSHOT_TOOL:-$(dirname "$IKM")/../test-tools/ikm-screenshots}"
FIXTURES="${2:-$ROOT/../shared/fixtures}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
if [[ ! -x "$IKM" || ! -x "$SHOTS" ]]; then
  bash "$ROOT/scripts/setup.sh"
  if [[ ! -f "$ROOT/build/CMakeCache.txt" ]]; then
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIKM_TOOLS_DIR="$ROOT/build/tools" >/dev/null
  fi
  cmake --build "$ROOT/build" -j"$(nproc)" --target ikm ikm-worker ikm_test_screenshots >/dev/null
fi
for tool in Xvfb xwininfo import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

scratch="$(mktemp -d)"
xvfb_pid=""
ikm_pid=""
cleanup() {
  [[ -n "$ikm_pid" ]] && kill "$ikm_pid" 2>/dev/null && wait "$ikm_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A free display number.
display=99
while [[ -e "/tmp/.X11-unix/X$display" || -e "/tmp/.X$display-lock" ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -e "/tmp/.X11-unix/X$display" ]] && break
  sleep 0.1
done
export DISPLAY=":$display"

# shot NAME [settings lines for the store]...
shot() {
  local name="$1"; shift
  local home="$scratch/$name"
  mkdir -p "$home/config/Brackwater" "$home/data" "$home/tmp" "$home/runtime"
  chmod 700 "$home/runtime"
  if (($#)); then
    printf '[General]\n' >"$home/config/Brackwater/ikm9.conf"
    printf '%s\n' "$@" >>"$home/config/Brackwater/ikm9.conf"
  fi
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp" \
    XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=xcb "$IKM" >"$home/ikm.log" 2>&1 &
  ikm_pid=$!
  local id=""
  for _ in $(seq 200); do
    id="$(xwininfo -root -tree 2>/dev/null | awk '/"Inkmason [0-9.]+"/ {print $1; exit}')"
    [[ -n "$id" ]] && break
    sleep 0.1
  done
  if [[ -z "$id" ]]; then
    echo "screenshot: no window for $name" >&2
    cat "$home/ikm.log" >&2
    exit 1
  fi
  sleep 2  # let the first paint finish
  import -window "$id" "$OUT/$name.png"
  echo "$OUT/$name.png: $(xwininfo -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
  kill "$ikm_pid" && wait "$ikm_pid" 2>/dev/null || true
  ikm_pid=""
}

shot screenshot-first-start 'windowSize=566x658'
shot screenshot-other-device 'lastDevice=22' 'currentFormat=1'
shot screenshot-500x500 'windowSize=500x500'

# The helper runs as a fresh user too.
home="$scratch/conversion"
mkdir -p "$home/config" "$home/data" "$home/tmp" "$home/runtime"
chmod 700 "$home/runtime"
if [[ -x "$SHOTS" && -d "$FIXTURES" ]]; then
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp" \
    XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=xcb \
    "$SHOTS" "$OUT" "$(cd "$FIXTURES" && pwd)" "$(dirname "$IKM")/ikm-worker" 2>"$home/shots.log" || {
    cat "$home/shots.log" >&2
    exit 1
  }
else
  echo "screenshot: $SHOTS or $FIXTURES missing; no conversion or editor shots" >&2
fi
