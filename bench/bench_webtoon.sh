#!/usr/bin/env bash
# Webtoon splitter benchmark: 20 generated strips of 800 x 12000 pixels (picture panels of 600
# to 1500 rows between white gaps), cut by ikm-c2p for a 1072 x 1448 screen, in two runs:
#   split  one folder of 20 strips, split in parallel (one strip per worker)
#   merge  the same strips joined into one 240000-row strip first (-m), then split
# Prints wall-clock seconds and peak memory (maximum resident set size) of each run.
#
# usage: bench/bench_webtoon.sh [BUILD_DIR] [--keep]
#   BUILD_DIR  build folder holding bin/ikm-c2p (default: build), relative to the repository
#              root unless absolute
#   --keep     keep the generated strips and the pages and print where they are
# Needs ImageMagick (convert) and GNU time (/usr/bin/time). Environment: TMPDIR.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=build
KEEP=0
for arg in "$@"; do
    case "$arg" in
        --keep) KEEP=1 ;;
        -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) BUILD="$arg" ;;
    esac
done
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
C2P="$BUILD/bin/ikm-c2p"
[[ -x "$C2P" ]] || { echo "missing $C2P (build the ikm-c2p target)" >&2; exit 1; }
command -v convert >/dev/null || { echo "ImageMagick's convert is needed" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/webtoon-bench-XXXXXX")
if [[ $KEEP -eq 0 ]]; then
    trap 'rm -rf -- "$WORK"' EXIT
fi

# One strip: panels of plasma pictures (edges everywhere) stacked between white gaps.
make_strip() {
    local out=$1 seed=$2 rows=0 parts=()
    RANDOM=$seed
    while (( rows < 12000 )); do
        local gap=$(( 40 + RANDOM % 160 )) panel=$(( 600 + RANDOM % 900 ))
        (( rows + gap + panel > 12000 )) && panel=$(( 12000 - rows - gap ))
        (( panel < 1 )) && { gap=$(( 12000 - rows )); panel=0; }
        parts+=( "(" -size "800x$gap" xc:white ")" )
        (( panel > 0 )) && parts+=( "(" -size "720x$panel" -seed "$(( seed * 100 + rows % 97 ))" plasma:
                                     -bordercolor white -border 40x0 ")" )
        rows=$(( rows + gap + panel ))
    done
    convert "${parts[@]}" -append -depth 8 "PNG24:$out"
}

echo "Generating 20 strips of 800 x 12000 in $WORK ..."
mkdir -p "$WORK/strips"
for i in $(seq 1 20); do
    make_strip "$WORK/strips/$(printf 'strip-%02d.png' "$i")" "$i" &
    (( i % 6 == 0 )) && wait
done
wait

run() {
    local name=$1; shift
    rm -rf "$WORK/$name"
    cp -r "$WORK/strips" "$WORK/$name"
    local log="$WORK/$name.time"
    /usr/bin/time -v -o "$log" "$C2P" "$@" "$WORK/$name" > "$WORK/$name.out"
    local seconds peak pages
    seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                          for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$log")
    peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$log")
    pages=$(find "$WORK/$name" -name '*.png' | wc -l)
    printf '%-6s %8s s  %6s MiB peak  %4s pages\n' "$name" "$seconds" "$peak" "$pages"
}

echo "run    wall clock   memory          output"
run split -y 1448 -x 1072
run merge -y 1448 -x 1072 -m
[[ $KEEP -eq 1 ]] && echo "kept: $WORK"
exit 0
