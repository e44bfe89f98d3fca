#!/usr/bin/env bash
# The KF8 writer's share of a whole conversion: the bench book of run_book_bench.sh (60 pages
# of bench_pages_gen's 2000x3000-jpeg set, pages 15, 30, 45 and 60 from 3000x4400-png) through
# `ikm-z2i -p KV -f AZW3`, and the writer alone (bench_azw3) on the EPUB volume of the same
# book. Target: writing the AZW3 costs less than 10 % of the conversion.
#
# usage: bench/run_azw3_bench.sh [BUILD_DIR] [--repeat R] [--keep]
#   BUILD_DIR  build folder (default: build), relative to the repository root unless absolute;
#              ikm-z2i, bench_pages_gen and bench_azw3 are built there when missing
#   --repeat R best of R runs of both (default 1 conversion, 3 writer runs)
#   --keep     keep the work folder and print where it is
# Environment: JOBS (build parallelism, default 6), TMPDIR.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=build
REPEAT=1
KEEP=0
usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | grep '^#' | sed 's/^# \{0,1\}//'; exit 2; }
positional=0
while (($#)); do
    case "$1" in
    --repeat) REPEAT=${2:?}; shift 2 ;;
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
now() { date +%s.%N; }
best=""
for ((r = 0; r < REPEAT; r++)); do
    rm -rf "$WORK/out" && mkdir -p "$WORK/out"
    t0=$(now)
    "$Z2I" -p KV -f AZW3 -o "$WORK/out" "$BOOK" >"$WORK/z2i.log" 2>&1 || { say "ikm-z2i failed:"; tail -n 5 "$WORK/z2i.log" >&2; exit 1; }
    t1=$(now)
    best=$(awk -v a="$best" -v b="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }')
done
rm -rf "$WORK/out" && mkdir -p "$WORK/out"
"$Z2I" -p KV -f AZW3+EPUB -o "$WORK/out" "$BOOK" >"$WORK/z2i.log" 2>&1
writer_line=$("$WRITER" "$WORK/out/book.epub" --repeat $((REPEAT * 3)))
writer=$(sed -n 's/^writeAZW3: \([0-9.eE+-]*\) seconds.*/\1/p' <<<"$writer_line")

printf 'cores %s, load %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %8.3f s\n' "whole conversion, ikm-z2i -p KV -f AZW3 ($PAGES pages)" "$best"
printf '%-44s %8.3f s  (%s)\n' "writing the AZW3 (bench_azw3)" "$writer" "${writer_line#*, }"
share=$(awk -v w="$writer" -v t="$best" 'BEGIN { printf "%.1f", 100 * w / t }')
printf '%-44s %7s %%\n' "writer's share" "$share"
if awk -v s="$share" 'BEGIN { exit !(s < 10) }'; then
    echo "target met: the writer costs less than 10 % of the conversion"
else
    echo "target missed: the writer costs $share % of the conversion (target < 10 %)"
fi
