#!/usr/bin/env bash
# Whole-run benchmark: what a user waits for, on one bench book, side by side in one run with
#   floor   page_floor: decode at full size, nearest-neighbour shrink to the screen, JPEG q85
#           at the written size (what no chain can avoid), one thread per usable core
#   pillow  pillow_chain.py: the page chain written with Pillow, one process per usable core
#   ours    the whole ikm-z2i -p KV conversion, as CBZ, EPUB and PDF
# and the webtoon case (20 strips of 800 x 12000 through ikm-z2i -p KV -w -f CBZ).
# Every figure is the median wall-clock time of R whole-process runs (GNU time), so start-up,
# intake and book writing count; peak memory is the largest maximum resident set seen.
#
# usage: bench/run_book_bench.sh [BUILD_DIR] [--repeat R] [--copies C] [--pin CPUS] [--no-webtoon] [--keep]
#   BUILD_DIR  build folder (default: build), relative to the repository root unless absolute
#   --repeat R runs per tool (default 5); the median is printed
#   --copies C the book C times over (default 1; 10 gives the 600-page book)
#   --pin CPUS run everything under taskset -c CPUS (for example 0,1); pools follow the CPUs given
#   --no-webtoon  leave out the webtoon case
#   --keep     keep the work folder and print where it is
# The bench book: 60 pages of bench_pages_gen's 2000x3000-jpeg set (scans; every 6th page in
# colour, every 10th a spread) with pages 15, 30, 45 and 60 taken from the 3000x4400-png set.
# Environment: TMPDIR.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$ROOT/bench"
BUILD=build
REPEAT=5
COPIES=1
PIN=""
KEEP=0
WANT_WEBTOON=1

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | grep '^#' | sed 's/^# \{0,1\}//'; exit 2; }
positional=0
while (($#)); do
    case "$1" in
    --repeat) REPEAT=${2:?}; shift 2 ;;
    --copies) COPIES=${2:?}; shift 2 ;;
    --pin) PIN=${2:?}; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --no-webtoon) WANT_WEBTOON=0; shift ;;
    -h | --help) usage ;;
    -*) echo "run_book_bench: unknown option $1" >&2; usage ;;
    *)
        ((positional == 0)) || usage
        BUILD=$1; positional=1; shift ;;
    esac
done
[[ $REPEAT =~ ^[0-9]+$ && $REPEAT -gt 0 ]] || { echo "run_book_bench: --repeat needs a number above 0" >&2; exit 2; }
[[ $COPIES =~ ^[0-9]+$ && $COPIES -gt 0 ]] || { echo "run_book_bench: --copies needs a number above 0" >&2; exit 2; }
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
say() { echo "run_book_bench: $*" >&2; }

Z2I="$BUILD/bin/ikm-z2i"
GEN="$BUILD/bin/bench_pages_gen"
FLOOR="$BUILD/bin/page_floor"
for tool in "$Z2I" "$GEN" "$FLOOR"; do
    [[ -x $tool ]] || { say "missing $tool: build ikm-z2i, bench_pages_gen and page_floor"; exit 1; }
done
[[ -x /usr/bin/time ]] || { say "GNU time (/usr/bin/time, Debian package time) is needed"; exit 1; }
PYTHON=/usr/bin/python3
HAVE_PIL=1
"$PYTHON" -c 'import PIL.Image' 2>/dev/null || { HAVE_PIL=0; say "Pillow (python3-pil) missing: its column stays empty"; }

RUN=()
if [[ -n $PIN ]]; then
    command -v taskset >/dev/null || { say "taskset is needed for --pin"; exit 1; }
    RUN=(taskset -c "$PIN")
fi
CORES=$("${RUN[@]}" nproc)

# Not "IKM-": ikm-z2i sweeps leftover folders of that name from the temporary folder.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ikmbench.XXXXXX")
cleanup() { if ((KEEP)); then say "kept $WORK"; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

say "generating the bench book in $WORK"
"$GEN" "$WORK/gen" --pages 60 --webtoon $((WANT_WEBTOON ? 20 : 0)) >/dev/null
BOOK="$WORK/book"
mkdir -p "$BOOK"
for ((c = 1; c <= COPIES; c++)); do
    for ((i = 1; i <= 60; i++)); do
        n=$(printf %03d "$i")
        if ((i % 15 == 0)); then src=$(ls "$WORK/gen/3000x4400-png/"*"$n"*); else src=$(ls "$WORK/gen/2000x3000-jpeg/"*"$n"*); fi
        cp "$src" "$BOOK/$(printf 'c%02d-p%s' "$c" "$n").${src##*.}"
    done
done
PAGES=$(find "$BOOK" -type f | wc -l)

# ---- measuring: run_once, wall_of, ratio, cell (and WALLS, PEAK, FAILED)
source "$BENCH/bench_lib.sh"

# Round by round, every tool once a round: a machine whose speed drifts (other builds) moves
# all figures alike instead of the ones measured last.
for ((r = 0; r < REPEAT; r++)); do
    run_once floor "$WORK/out" "$FLOOR" "$BOOK" "$WORK/out" || true
    if ((HAVE_PIL)); then
        run_once pillow "$WORK/out" "$PYTHON" "$BENCH/pillow_chain.py" "$BOOK" "$WORK/out" --workers "$CORES" || true
    fi
    for format in CBZ EPUB PDF; do
        run_once "ours-$format" "$WORK/out" "$Z2I" -p KV -f "$format" -o "$WORK/out" "$BOOK" || true
    done
done
FLOOR_S=$(wall_of floor)
PIL_S=""
((HAVE_PIL)) && PIL_S=$(wall_of pillow)
declare -A OURS OURS_RSS
for format in CBZ EPUB PDF; do
    OURS[$format]=$(wall_of "ours-$format")
    OURS_RSS[$format]=${PEAK[ours-$format]:-0}
done
MEAN_MB=$(awk -F'\t' '$1 == "2000x3000-jpeg" { n++; b += $3 * $4 * $5 } END { printf "%.1f", b / n / 1048576 }' "$WORK/gen/pages.tsv")
BUDGET=$(awk -v c="$CORES" -v m="$MEAN_MB" 'BEGIN { printf "%.0f", c * 3 * m + 150 }')

echo "Whole-run benchmark"
echo "  machine: $CORES usable cores${PIN:+ (taskset -c $PIN)}, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  bench book: $PAGES pages; median of $REPEAT whole-process runs, one of each tool a round; ratios to the floor"
printf "  %-22s %s\n" "floor" "$(cell "$FLOOR_S" "$FLOOR_S")"
printf "  %-22s %s\n" "pillow chain" "$(cell "$PIL_S" "$FLOOR_S")"
for format in CBZ EPUB PDF; do
    printf "  %-22s %s   peak %s MB\n" "ikm-z2i -p KV -f $format" "$(cell "${OURS[$format]}" "$FLOOR_S")" "${OURS_RSS[$format]}"
done
echo "  pillow / ours (CBZ): $(ratio "$PIL_S" "${OURS[CBZ]}")x; memory budget $BUDGET MB ($CORES x 3 x $MEAN_MB MB + 150 MB)"

MISSES=()
awk -v o="${OURS[CBZ]}" -v f="$FLOOR_S" 'BEGIN { exit !(o > 1.8 * f) }' &&
    MISSES+=("CBZ run is $(ratio "${OURS[CBZ]}" "$FLOOR_S")x the floor (target <= 1.8)")
[[ -n $PIL_S ]] && awk -v o="${OURS[CBZ]}" -v p="$PIL_S" 'BEGIN { exit !(p < 3 * o) }' &&
    MISSES+=("only $(ratio "$PIL_S" "${OURS[CBZ]}")x faster than Pillow (target >= 3)")
for format in EPUB PDF; do
    awk -v o="${OURS[$format]}" -v c="${OURS[CBZ]}" 'BEGIN { exit !(o > 1.1 * c) }' &&
        MISSES+=("$format run is $(ratio "${OURS[$format]}" "${OURS[CBZ]}")x the CBZ run (target <= 1.10)")
done
for format in CBZ EPUB PDF; do
    ((OURS_RSS[$format] > BUDGET)) && MISSES+=("$format peak ${OURS_RSS[$format]} MB over the budget $BUDGET MB")
done

if ((WANT_WEBTOON)); then
    for ((r = 0; r < (REPEAT > 3 ? 3 : REPEAT); r++)); do
        run_once webtoon "$WORK/out" "$Z2I" -p KV -w -f CBZ -o "$WORK/out" "$WORK/gen/webtoon" || break
    done
    WALL=$(wall_of webtoon)
    echo "  webtoon, 20 strips of 800 x 12000, -w -f CBZ: ${WALL:--} s, peak ${PEAK[webtoon]:-0} MB"
fi

echo "Targets: CBZ <= 1.8x the floor, >= 3x faster than Pillow, EPUB and PDF within 10 % of CBZ, peak <= budget"
if ((${#MISSES[@]})); then
    for m in "${MISSES[@]}"; do echo "  MISSED  $m"; done
else
    echo "  all met"
fi
