#!/usr/bin/env bash
# The KF8 writer against the CBZ writer on the bench book of run_book_bench.sh (60 pages of
# bench_pages_gen's 2000x3000-jpeg set, pages 15, 30, 45 and 60 from 3000x4400-png):
#   paired  the whole `ikm-z2i -p KV -f AZW3` and `-f CBZ` runs, one of each a round (wall
#           seconds, GNU time's peak memory), and the ratio AZW3 / CBZ of each round
#   writer  writeAZW3 alone (bench_azw3) on the EPUB volume of the same book, best of 3R
# Targets: AZW3 at most 1.10 x the CBZ run (median of the rounds' ratios), the writer less than
# 10 % of the AZW3 conversion with a peak memory rise of at most one image (a decoded colour page
# of the screen), the AZW3 peak within the page-stage budget of run_book_bench.sh.
#
# usage: bench/run_azw3_bench.sh [BUILD_DIR] [--repeat R] [--pin CPUS] [--keep]
#   BUILD_DIR  build folder (default: build), relative to the repository root unless absolute;
#              ikm-z2i, bench_pages_gen and bench_azw3 are built there when missing
#   --repeat R rounds of the paired runs (default 7)
#   --pin CPUS run the conversions under taskset -c CPUS (for example 0,1)
#   --keep     keep the work folder and print where it is
# Environment: JOBS (build parallelism, default 6), TMPDIR.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=build
REPEAT=7
PIN=""
KEEP=0
usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | grep '^#' | sed 's/^# \{0,1\}//'; exit 2; }
positional=0
while (($#)); do
    case "$1" in
    --repeat) REPEAT=${2:?}; shift 2 ;;
    --pin) PIN=${2:?}; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h | --help) usage ;;
    -*) echo "run_azw3_bench: unknown option $1" >&2; usage ;;
    *)
        ((positional == 0)) || usage
        BUILD=$1; positional=1; shift ;;
    esac
done
[[ $REPEAT =~ ^[0-9]+$ && $REPEAT -gt 0 ]] || { echo "run_azw3_bench: --repeat needs a number above 0" >&2; exit 2; }
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
say() { echo "run_azw3_bench: $*" >&2; }

Z2I="$BUILD/bin/ikm-z2i"
GEN="$BUILD/bin/bench_pages_gen"
WRITER="$BUILD/bin/bench_azw3"
if [[ ! -x $Z2I || ! -x $GEN || ! -x $WRITER ]]; then
    if [[ ! -f $BUILD/CMakeCache.txt ]]; then
        say "configuring $BUILD"
        cmake -S "$ROOT" -B "$BUILD" -DIKM_BUILD_GUI=OFF >/dev/null
    fi
    say "building ikm-z2i, bench_pages_gen and bench_azw3 in $BUILD"
    cmake --build "$BUILD" -j"${JOBS:-6}" --target ikm-z2i bench_pages_gen bench_azw3 >/dev/null
fi

# Not "IKM-": ikm-z2i sweeps leftover folders of that name from the temporary folder.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ikmbench.XXXXXX")
cleanup() { if ((KEEP)); then say "kept $WORK"; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

"$GEN" "$WORK/gen" --pages 60 >/dev/null
BOOK="$WORK/book"
mkdir -p "$BOOK"
for ((i = 1; i <= 60; i++)); do
    n=$(printf %03d "$i")
    if ((i % 15 == 0)); then src=$(ls "$WORK/gen/3000x4400-png/"*"$n"*); else src=$(ls "$WORK/gen/2000x3000-jpeg/"*"$n"*); fi
    cp "$src" "$BOOK/$(printf 'c01-p%s' "$n").${src##*.}"
done
PAGES=$(find "$BOOK" -type f | wc -l)

command -v /usr/bin/time >/dev/null || { say "GNU time (/usr/bin/time, package time) is needed"; exit 1; }
RUN=()
if [[ -n $PIN ]]; then
    command -v taskset >/dev/null || { say "taskset is needed for --pin"; exit 1; }
    RUN=(taskset -c "$PIN")
fi
CORES=$("${RUN[@]}" nproc)
time_rss_mb() { awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$1"; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_once FORMAT: one whole conversion; prints "wall peak_mb". GNU time gives the peak; the
# wall comes from the shell's clock, as time prints it in hundredths only.
run_once() {
    rm -rf "$WORK/out" && mkdir -p "$WORK/out"
    local t0=$EPOCHREALTIME
    if ! /usr/bin/time -v -o "$WORK/$1.time" "${RUN[@]}" "$Z2I" -p KV -f "$1" -o "$WORK/out" "$BOOK" >"$WORK/$1.log" 2>&1; then
        say "ikm-z2i -f $1 failed:"; tail -n 5 "$WORK/$1.log" >&2; exit 1
    fi
    local t1=$EPOCHREALTIME
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') $(time_rss_mb "$WORK/$1.time")"
}
run_once CBZ >/dev/null  # warm-up: page cache and binaries
declare -A WALLS RSS PEAK
RATIOS=""
for ((r = 0; r < REPEAT; r++)); do
    # Alternate which goes first, so that neither always runs on the cache the other left.
    if ((r % 2)); then order=(CBZ AZW3); else order=(AZW3 CBZ); fi
    declare -A this=()
    for format in "${order[@]}"; do
        read -r wall rss < <(run_once "$format") || true
        [[ -n ${wall:-} ]] || exit 1
        this[$format]=$wall
        WALLS[$format]+=" $wall"
        RSS[$format]+=" $rss"
        ((rss > ${PEAK[$format]:-0})) && PEAK[$format]=$rss
    done
    RATIOS+=" $(awk -v a="${this[AZW3]}" -v c="${this[CBZ]}" 'BEGIN { printf "%.4f", a / c }')"
done
AZW3_S=$(median <<<"${WALLS[AZW3]}")
RATIO=$(median <<<"$RATIOS")
RATIO_MIN=$(tr ' ' '\n' <<<"$RATIOS" | grep -v '^$' | sort -g | head -n1)
RATIO_MAX=$(tr ' ' '\n' <<<"$RATIOS" | grep -v '^$' | sort -g | tail -n1)

rm -rf "$WORK/out" && mkdir -p "$WORK/out"
"$Z2I" -p KV -f AZW3+EPUB -o "$WORK/out" "$BOOK" >"$WORK/z2i.log" 2>&1
writer_line=$("${RUN[@]}" "$WRITER" "$WORK/out/book.epub" --repeat $((REPEAT * 3)))
writer=$(sed -n 's/^writeAZW3: \([0-9.eE+-]*\) seconds.*/\1/p' <<<"$writer_line")

printf 'cores %s%s, load %s; %s pages, median of %s rounds (one AZW3 and one CBZ run a round)\n' \
    "$CORES" "${PIN:+ (taskset -c $PIN)}" "$(cut -d' ' -f1-3 /proc/loadavg)" "$PAGES" "$REPEAT"
for format in AZW3 CBZ; do
    printf '%-36s %8.3f s   peak %s MB median, %s MB largest\n' "ikm-z2i -p KV -f $format" \
        "$(median <<<"${WALLS[$format]}")" "$(median <<<"${RSS[$format]}")" "${PEAK[$format]}"
done
printf '%-36s %8.3f     (rounds %.3f to %.3f)\n' "AZW3 / CBZ" "$RATIO" "$RATIO_MIN" "$RATIO_MAX"
printf '%-36s %8.3f s   (%s)\n' "writing the AZW3 (bench_azw3)" "$writer" "${writer_line#*, }"
share=$(awk -v w="$writer" -v t="$AZW3_S" 'BEGIN { printf "%.1f", 100 * w / t }')
printf '%-36s %7s %%\n' "writer's share" "$share"

MISSES=()
awk -v r="$RATIO" 'BEGIN { exit !(r > 1.10) }' && MISSES+=("AZW3 takes ${RATIO}x the CBZ run (target <= 1.10)")
awk -v s="$share" 'BEGIN { exit !(s >= 10) }' && MISSES+=("the writer costs $share % of the conversion (target < 10 %)")
# One image in memory at most: a decoded colour page of the KV screen (1072 x 1448).
rise_kb=$(sed -n 's/.*peak rise \([0-9]*\) kB.*/\1/p' <<<"$writer_line")
page_kb=$((1072 * 1448 * 3 / 1024))
((rise_kb > page_kb)) && MISSES+=("the writer's peak rose by $rise_kb kB, more than one decoded page ($page_kb kB)")
MEAN_MB=$(awk -F'\t' '$1 == "2000x3000-jpeg" { n++; b += $3 * $4 * $5 } END { printf "%.1f", b / n / 1048576 }' "$WORK/gen/pages.tsv")
BUDGET=$(awk -v c="$CORES" -v m="$MEAN_MB" 'BEGIN { printf "%.0f", c * 3 * m + 150 }')
((PEAK[AZW3] > BUDGET)) && MISSES+=("AZW3 peak ${PEAK[AZW3]} MB over the budget $BUDGET MB")
echo "Targets: AZW3 <= 1.10x CBZ, writer < 10 % of the conversion and its peak rise within one decoded page," \
    "AZW3 peak <= $BUDGET MB ($CORES x 3 x $MEAN_MB MB + 150 MB)"
if ((${#MISSES[@]})); then
    for m in "${MISSES[@]}"; do echo "  MISSED  $m"; done
else
    echo "  all met"
fi
