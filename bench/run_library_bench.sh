#!/usr/bin/env bash
# Library benchmark: N copies of a real 36-page CBZ converted
#   one     by one command:       ikm-z2i -p KoL -f EPUB -o OUT books/*.cbz
#   xargs-P by one run per book:  ls books/*.cbz | xargs -P P -n 1 ikm-z2i -p KoL -f EPUB -o OUT
#           at P = 1, 2, 4, 8 and the number of usable cores
#   before  (with --baseline) the one command with the ikm-z2i of BIN_DIR
# Every figure is the median wall-clock time of R whole-process runs (GNU time), run round by
# round as in run_book_bench.sh; peak memory is the largest maximum resident set seen (for xargs,
# the largest single process).
#
# usage: bench/run_library_bench.sh [BUILD_DIR] [--copies N] [--repeat R] [--pin CPUS]
#                                   [--baseline BIN_DIR] [--fixture CBZ] [--keep]
#   BUILD_DIR     build folder (default: build), relative to the repository root unless absolute
#   --copies N    books in the library (default 30)
#   --repeat R    runs per command (default 5); the median is printed
#   --pin CPUS    run everything under taskset -c CPUS (for example 0,1)
#   --baseline D  also time the one command with D/ikm-z2i (another build's bin folder)
#   --fixture F   the book to copy (default: science_comics_001.cbz from the fixtures, found
#                 through their MANIFEST.md; without it, a 36-page CBZ made of the Science
#                 Comics scans of cbz/stump/nested-macos-compressed.cbz)
#   --keep        keep the work folder and print where it is
# Environment: TMPDIR, IKM_FIXTURES_DIR (default: ../shared/fixtures beside the repository).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$ROOT/bench"
BUILD=build
COPIES=30
REPEAT=5
PIN=""
BASELINE=""
FIXTURE=""
KEEP=0

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | grep '^#' | sed 's/^# \{0,1\}//'; exit 2; }
positional=0
while (($#)); do
    case "$1" in
    --copies) COPIES=${2:?}; shift 2 ;;
    --repeat) REPEAT=${2:?}; shift 2 ;;
    --pin) PIN=${2:?}; shift 2 ;;
    --baseline) BASELINE=${2:?}; shift 2 ;;
    --fixture) FIXTURE=${2:?}; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h | --help) usage ;;
    -*) echo "run_library_bench: unknown option $1" >&2; usage ;;
    *)
        ((positional == 0)) || usage
        BUILD=$1; positional=1; shift ;;
    esac
done
[[ $REPEAT =~ ^[0-9]+$ && $REPEAT -gt 0 ]] || { echo "run_library_bench: --repeat needs a number above 0" >&2; exit 2; }
[[ $COPIES =~ ^[0-9]+$ && $COPIES -gt 0 ]] || { echo "run_library_bench: --copies needs a number above 0" >&2; exit 2; }
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
say() { echo "run_library_bench: $*" >&2; }

Z2I="$BUILD/bin/ikm-z2i"
[[ -x $Z2I ]] || { say "missing $Z2I: build ikm-z2i"; exit 1; }
if [[ -n $BASELINE ]]; then
    [[ -x $BASELINE/ikm-z2i ]] || { say "missing $BASELINE/ikm-z2i"; exit 1; }
fi
[[ -x /usr/bin/time ]] || { say "GNU time (/usr/bin/time, Debian package time) is needed"; exit 1; }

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

# ---- the library: copies of one real book, never the fixture itself ----------------------
FIXTURES=${IKM_FIXTURES_DIR:-$ROOT/../shared/fixtures}
if [[ -z $FIXTURE && -f $FIXTURES/MANIFEST.md ]]; then
    named=$(grep -o '`[^`]*science_comics_001\.cbz`' "$FIXTURES/MANIFEST.md" | head -n 1 | tr -d '`' || true)
    [[ -n $named && -f $FIXTURES/$named ]] && FIXTURE=$FIXTURES/$named
fi
if [[ -z $FIXTURE ]]; then
    scans=$FIXTURES/cbz/stump/nested-macos-compressed.cbz
    [[ -f $scans ]] || { say "no fixture: give --fixture CBZ"; exit 1; }
    say "science_comics_001.cbz is not among the fixtures: making a 36-page book of the scans in $scans"
    FIXTURE="$WORK/science_comics_36.cbz"
    /usr/bin/python3 - "$scans" "$FIXTURE" <<'PY'
import sys, zipfile
scans = zipfile.ZipFile(sys.argv[1])
pages = sorted(n for n in scans.namelist() if n.lower().endswith(".jpeg") and "__MACOSX" not in n)
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_STORED) as book:
    for i in range(36):
        book.writestr("Science Comics 001/%03d.jpeg" % (i + 1), scans.read(pages[i % len(pages)]))
PY
fi
mkdir -p "$WORK/books"
for ((i = 1; i <= COPIES; i++)); do
    cp "$FIXTURE" "$WORK/books/$(printf 'book%03d' "$i").cbz"
done
chmod u+w "$WORK"/books/*.cbz
PAGES=$(/usr/bin/python3 -c 'import sys, zipfile; print(sum(1 for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/")))' "$FIXTURE")
# The mean decoded page, from the JPEG headers (width x height x components).
MEAN_MB=$(/usr/bin/python3 - "$FIXTURE" <<'PY'
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
sizes = []
for name in z.namelist():
    data = z.read(name)
    i = 2
    while data[:2] == b"\xff\xd8" and i + 9 < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            h, w, c = struct.unpack(">HHB", data[i + 5:i + 10])
            sizes.append(w * h * c)
            break
        i += 2 + length
print("%.1f" % (sum(sizes) / max(1, len(sizes)) / 1048576))
PY
)

source "$BENCH/bench_lib.sh"

PS=()
for p in 1 2 4 8 "$CORES"; do
    [[ " ${PS[*]} " == *" $p "* ]] || PS+=("$p")
done
cd "$WORK"
for ((r = 0; r < REPEAT; r++)); do
    run_once one "$WORK/out" "$Z2I" -p KoL -f EPUB -o "$WORK/out" books/*.cbz || true
    [[ -n $BASELINE ]] && { run_once before "$WORK/out" "$BASELINE/ikm-z2i" -p KoL -f EPUB -o "$WORK/out" books/*.cbz || true; }
    for p in "${PS[@]}"; do
        run_once "xargs-$p" "$WORK/out" sh -c 'ls books/*.cbz | xargs -P "$1" -n 1 "$2" -p KoL -f EPUB -o "$3"' \
            xargs "$p" "$Z2I" "$WORK/out" || true
    done
done

ONE=$(wall_of one)
BEST=""
BEST_P=""
for p in "${PS[@]}"; do
    w=$(wall_of "xargs-$p")
    [[ -z $w ]] && continue
    if [[ -z $BEST ]] || awk -v a="$w" -v b="$BEST" 'BEGIN { exit !(a < b) }'; then BEST=$w; BEST_P=$p; fi
done
BUDGET=$(awk -v c="$CORES" -v m="$MEAN_MB" 'BEGIN { printf "%.0f", c * 3 * m + 150 }')

echo "Library benchmark"
echo "  machine: $CORES usable cores${PIN:+ (taskset -c $PIN)}, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  library: $COPIES copies of $(basename "$FIXTURE") ($PAGES pages); median of $REPEAT whole-process runs, one of each command a round; ratios to the best xargs"
printf "  %-28s %-16s peak %s MB\n" "one command" "$(cell "$ONE" "$BEST")" "${PEAK[one]:-0}"
[[ -n $BASELINE ]] && printf "  %-28s %-16s peak %s MB\n" "one command, baseline" "$(cell "$(wall_of before)" "$BEST")" "${PEAK[before]:-0}"
for p in "${PS[@]}"; do
    printf "  %-28s %-16s peak %s MB\n" "xargs -P $p" "$(cell "$(wall_of "xargs-$p")" "$BEST")" "${PEAK[xargs-$p]:-0}"
done
echo "  memory budget $BUDGET MB ($CORES x 3 x $MEAN_MB MB + 150 MB)"

MISSES=()
awk -v o="$ONE" -v b="$BEST" 'BEGIN { exit !(o == "" || b == "" || o > b) }' &&
    MISSES+=("one command is $(ratio "$ONE" "$BEST")x the best xargs (-P $BEST_P; target <= 1.0)")
if [[ -n $BASELINE ]]; then
    BEFORE=$(wall_of before)
    awk -v o="$ONE" -v b="$BEFORE" 'BEGIN { exit !(o == "" || b == "" || b < 3.5 * o) }' &&
        MISSES+=("one command only $(ratio "$BEFORE" "$ONE")x faster than before (target >= 3.5)")
fi
((${PEAK[one]:-0} > BUDGET)) && MISSES+=("one command's peak ${PEAK[one]} MB over the budget $BUDGET MB")
echo "Targets: one command <= 1.0x the best xargs${BASELINE:+, >= 3.5x faster than before}, peak <= budget"
if ((${#MISSES[@]})); then
    for m in "${MISSES[@]}"; do echo "  MISSED  $m"; done
else
    echo "  all met"
fi
