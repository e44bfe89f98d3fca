#!/usr/bin/env bash
# Page-chain benchmark against peers, on the same generated pages and the same cores:
#   ours    ikm-z2i -p KV -f CBZ (the page stage's own timing line, and the whole conversion)
#   floor   page_floor: decode + encode as JPEG q85 at the page's size, our codecs, one thread per core
#           (and the same with --decode-only: decoding alone)
#   pillow  pillow_chain.py: the same chain written with Pillow (crop analysis, colour decision, autocontrast, pad, JPEG q85), one process per core
#   magick  ImageMagick convert per page through xargs -P (one thread per process)
# plus peak memory of our conversion, and a webtoon case when `ikm-z2i -w` is built.
#
# usage: bench/run_page_bench.sh [BUILD_DIR] [--pages N] [--repeat R] [--sets LIST] [--no-webtoon] [--keep]
#   BUILD_DIR  build folder (default: build), relative to the repository root unless absolute;
#              ikm-z2i, bench_pages_gen and page_floor are built there when missing
#   --pages N  pages per set (default 60)
#   --repeat R run every tool R times and keep its best time (default 1)
#   --sets L   comma-separated subset of 2000x3000-jpeg,2000x3000-png,3000x4400-jpeg,3000x4400-png
#   --no-webtoon  leave out the webtoon case
#   --keep     keep the work folder (pages and outputs) and print where it is
# Environment: JOBS (build parallelism, default 6), TMPDIR.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$ROOT/bench"
BUILD=build
PAGES=60
REPEAT=1
SETS="2000x3000-jpeg,2000x3000-png,3000x4400-jpeg,3000x4400-png"
KEEP=0
WEBTOON_STRIPS=20
WANT_WEBTOON=1

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | grep '^#' | sed 's/^# \{0,1\}//'; exit 2; }
positional=0
while (($#)); do
    case "$1" in
    --pages) PAGES=${2:?}; shift 2 ;;
    --repeat) REPEAT=${2:?}; shift 2 ;;
    --sets) SETS=${2:?}; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --no-webtoon) WANT_WEBTOON=0; shift ;;
    -h | --help) usage ;;
    -*) echo "run_page_bench: unknown option $1" >&2; usage ;;
    *)
        ((positional == 0)) || usage
        BUILD=$1; positional=1; shift ;;
    esac
done
[[ $PAGES =~ ^[0-9]+$ && $PAGES -gt 0 ]] || { echo "run_page_bench: --pages needs a number above 0" >&2; exit 2; }
[[ $REPEAT =~ ^[0-9]+$ && $REPEAT -gt 0 ]] || { echo "run_page_bench: --repeat needs a number above 0" >&2; exit 2; }
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"

say() { echo "run_page_bench: $*" >&2; }
CORES=$(nproc)

# ---- tools -------------------------------------------------------------------------------
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
install_pkg() {  # PKG: installed with apt-get as root when missing; 1 when it cannot be had
    have_pkg "$1" && return 0
    if [[ $(id -u) -ne 0 ]]; then
        say "package $1 is missing and we are not root: install it with apt-get"
        return 1
    fi
    say "installing the Debian package $1 with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 && apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1; } ||
        { say "apt-get could not install $1"; return 1; }
}

install_pkg time || exit 1
HAVE_PIL=1; install_pkg python3-pil || HAVE_PIL=0
HAVE_MAGICK=1
if ! command -v convert >/dev/null; then install_pkg imagemagick || HAVE_MAGICK=0; fi
# Debian's python3-pil serves Debian's interpreter, not a pyenv or venv one first on PATH.
PYTHON=/usr/bin/python3
[[ -x $PYTHON ]] || PYTHON=$(command -v python3)

Z2I="$BUILD/bin/ikm-z2i"
GEN="$BUILD/bin/bench_pages_gen"
FLOOR="$BUILD/bin/page_floor"
if [[ ! -x $Z2I || ! -x $GEN || ! -x $FLOOR ]]; then
    if [[ ! -f $BUILD/CMakeCache.txt ]]; then
        say "configuring $BUILD"
        cmake -S "$ROOT" -B "$BUILD" -DIKM_BUILD_GUI=OFF >/dev/null
    fi
    say "building ikm-z2i, bench_pages_gen and page_floor in $BUILD"
    cmake --build "$BUILD" -j"${JOBS:-6}" --target ikm-z2i bench_pages_gen page_floor >/dev/null
fi

# Not "IKM-": ikm-z2i sweeps leftover folders of that name from the temporary folder.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ikmbench.XXXXXX")
cleanup() {
    if ((KEEP)); then say "pages and outputs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
mkdir -p "$WORK/out"

# ---- measuring ----------------------------------------------------------------------------
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }
# "Elapsed (wall clock) time (h:mm:ss or m:ss): 1:02.34" -> seconds
time_wall() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.3f", s }' "$1"; }
time_rss_mb() { awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$1"; }

# run_ours SRC LABEL -> sets OURS_STAGE OURS_WALL OURS_RSS (best of REPEAT; RSS the largest)
run_ours() {
    local src=$1 label=$2 extra=("${@:3}") out="$WORK/out/ours" log="$WORK/ours.log" tv="$WORK/ours.time"
    OURS_STAGE="" OURS_WALL="" OURS_RSS=0
    for ((r = 0; r < REPEAT; r++)); do
        rm -rf "$out" && mkdir -p "$out"
        if ! /usr/bin/time -v -o "$tv" "$Z2I" -p KV -f CBZ "${extra[@]}" -o "$out" "$src" >"$log" 2>&1; then
            say "ikm-z2i failed on $label:"; tail -n 5 "$log" >&2; return 1
        fi
        local stage
        stage=$(sed -n 's/.*imgFileProcessing: \([0-9.eE+-]*\) seconds.*/\1/p' "$log" | tail -n 1)
        [[ -n $stage ]] || stage=$(time_wall "$tv")
        OURS_STAGE=$(min "$OURS_STAGE" "$stage")
        OURS_WALL=$(min "$OURS_WALL" "$(time_wall "$tv")")
        local rss; rss=$(time_rss_mb "$tv")
        if ((rss > OURS_RSS)); then OURS_RSS=$rss; fi
        OURS_LOG=$(grep -E ': [0-9.eE+-]+ seconds' "$log" | tr '\n' ';' || true)
    done
    rm -rf "$out"
}

run_floor() {  # SRC [--decode-only]
    local src=$1 out="$WORK/out/floor" best=""
    for ((r = 0; r < REPEAT; r++)); do
        rm -rf "$out"
        local line; line=$("$FLOOR" "$src" "$out" "${@:2}" | tail -n 1)
        best=$(min "$best" "$(sed -n 's/.* \([0-9.eE+-]*\) seconds$/\1/p' <<<"$line")")
    done
    rm -rf "$out"
    echo "$best"
}

run_pillow() {
    local src=$1 out="$WORK/out/pillow" best=""
    for ((r = 0; r < REPEAT; r++)); do
        rm -rf "$out"
        local line; line=$("$PYTHON" "$BENCH/pillow_chain.py" "$src" "$out" --workers "$CORES" | tail -n 1)
        best=$(min "$best" "$(sed -n 's/.* \([0-9.eE+-]*\) seconds$/\1/p' <<<"$line")")
    done
    rm -rf "$out"
    echo "$best"
}

# One page through ImageMagick; a spread ("S") is cut into its halves first, as our chain does.
magick_page() {
    local kind=$1 src=$2 out=$3 crop=()
    local name; name=$(basename "${src%.*}")
    local target="$out/$name.jpg"
    if [[ $kind == S ]]; then
        crop=(-crop 2x1@ +repage)
        target="$out/$name-%d.jpg"
    fi
    convert "$src" "${crop[@]}" -colorspace Gray -auto-level -resize 1072x1448 -gravity center \
        -extent 1072x1448 -quality 85 "$target"
}
export -f magick_page

# run_magick SET: pairs (kind, file) from pages.tsv, spreads first so the long ones start early.
run_magick() {
    local set=$1 src="$WORK/pages/$1" out="$WORK/out/magick" best=""
    local list="$WORK/magick.list"
    awk -F'\t' -v set="$set" -v dir="$src" '$1 == set { printf "%s\t%s/%s\n", ($3 > $4 ? "S" : "P"), dir, $2 }' \
        "$WORK/pages/pages.tsv" | sort -r | tr '\t\n' '\0\0' >"$list"
    for ((r = 0; r < REPEAT; r++)); do
        rm -rf "$out" && mkdir -p "$out"
        local t0; t0=$(now)
        # One thread per convert: the cores are shared out by xargs, as for the other peers.
        MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 xargs -0 -n 2 -P "$CORES" \
            bash -c 'magick_page "$1" "$2" "$0"' "$out" <"$list"
        best=$(min "$best" "$(secs "$t0" "$(now)")")
    done
    rm -rf "$out"
    echo "$best"
}

# Memory budget of a set in MB: cores x 3 decoded pages (mean decoded size) + 150 MB.
budget_mb() {
    awk -F'\t' -v set="$1" -v cores="$CORES" \
        '$1 == set { n++; b += $3 * $4 * $5 } END { if (n) printf "%.0f", cores * 3 * b / n / 1048576 + 150 }' \
        "$WORK/pages/pages.tsv"
}
mean_page_mb() {
    awk -F'\t' -v set="$1" '$1 == set { n++; b += $3 * $4 * $5 } END { if (n) printf "%.1f", b / n / 1048576 }' \
        "$WORK/pages/pages.tsv"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
fmt() { [[ -n $1 ]] && printf "%.2f" "$1" || printf -- "-"; }

# ---- webtoon probe --------------------------------------------------------------------------
WEBTOON=0
"$GEN" "$WORK/probe" --pages 0 --webtoon 1 >/dev/null
if ((!WANT_WEBTOON)); then
    :
elif "$Z2I" -p KV -w -f CBZ -o "$WORK/out" "$WORK/probe/webtoon" >"$WORK/probe.log" 2>&1; then
    WEBTOON=1
else
    say "webtoon case skipped: ikm-z2i -w failed: $(tail -n 1 "$WORK/probe.log")"
fi
rm -rf "$WORK/probe" "$WORK/out"/*

# ---- pages ----------------------------------------------------------------------------------
say "generating $PAGES pages per set$( ((WEBTOON)) && echo " and $WEBTOON_STRIPS webtoon strips") in $WORK/pages"
"$GEN" "$WORK/pages" --pages "$PAGES" --webtoon $((WEBTOON ? WEBTOON_STRIPS : 0)) >/dev/null

echo "Page-chain benchmark"
echo "  machine: $CORES cores (nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  ikm-z2i: $Z2I"
echo "  $PAGES pages per set (every 6th in colour, every 10th a spread, some grey pages stored as RGB); best of $REPEAT run(s)"
echo "  ours = page stage of 'ikm-z2i -p KV -f CBZ' (its imgFileProcessing line); whole = the entire conversion"
echo "  ratios are to the floor (decode + JPEG q85 encode at the page's size, our codecs, $CORES threads)"
echo
ROW="%-15s %5s  %-14s %7s  %-15s %-15s %-15s %-15s %7s  %7s %7s\n"
cell() { [[ -n $1 ]] && printf "%.2f (%sx)" "$1" "$(ratio "$1" "$2")" || printf -- "-"; }
printf "$ROW" set pages "decode only" floor "ours stage" "ours whole" pillow magick pil/our "peak MB" budget
T_DECODE=0 T_FLOOR=0 T_OURS=0 T_WHOLE=0 T_PIL=0 T_MAG=0
MISSES=()
IFS=, read -r -a set_list <<<"$SETS"
for set in "${set_list[@]}"; do
    src="$WORK/pages/$set"
    [[ -d $src ]] || { say "unknown set $set"; continue; }
    n=$(find "$src" -type f | wc -l)
    decode=$(run_floor "$src" --decode-only)
    floor=$(run_floor "$src")
    run_ours "$src" "$set"
    pil=""; ((HAVE_PIL)) && pil=$(run_pillow "$src")
    mag=""; ((HAVE_MAGICK)) && mag=$(run_magick "$set")
    budget=$(budget_mb "$set")
    printf "$ROW" "$set" "$n" "$(cell "$decode" "$floor")" "$(fmt "$floor")" "$(cell "$OURS_STAGE" "$floor")" "$(cell "$OURS_WALL" "$floor")" \
        "$(cell "$pil" "$floor")" "$(cell "$mag" "$floor")" "$(ratio "$pil" "$OURS_STAGE")" "$OURS_RSS" "$budget"
    T_DECODE=$(awk -v a="$T_DECODE" -v b="$decode" 'BEGIN { print a + b }')
    T_FLOOR=$(awk -v a="$T_FLOOR" -v b="$floor" 'BEGIN { print a + b }')
    T_OURS=$(awk -v a="$T_OURS" -v b="$OURS_STAGE" 'BEGIN { print a + b }')
    T_WHOLE=$(awk -v a="$T_WHOLE" -v b="$OURS_WALL" 'BEGIN { print a + b }')
    [[ -n $pil ]] && T_PIL=$(awk -v a="$T_PIL" -v b="$pil" 'BEGIN { print a + b }')
    [[ -n $mag ]] && T_MAG=$(awk -v a="$T_MAG" -v b="$mag" 'BEGIN { print a + b }')
    # Targets per set.
    if awk -v o="$OURS_STAGE" -v f="$floor" 'BEGIN { exit !(o > 1.5 * f) }'; then
        MISSES+=("$set: ours is $(ratio "$OURS_STAGE" "$floor") x the floor (target <= 1.5)")
    fi
    if [[ -n $pil ]] && awk -v o="$OURS_STAGE" -v p="$pil" 'BEGIN { exit !(p < 4 * o) }'; then
        MISSES+=("$set: ours is only $(ratio "$pil" "$OURS_STAGE") x faster than Pillow (target >= 4)")
    fi
    if ((OURS_RSS > budget)); then
        MISSES+=("$set: peak memory ${OURS_RSS} MB over the budget ${budget} MB ($CORES x 3 x $(mean_page_mb "$set") MB + 150 MB)")
    fi
done
((HAVE_PIL)) || T_PIL=""
((HAVE_MAGICK)) || T_MAG=""
printf "$ROW" total "" "$(cell "$T_DECODE" "$T_FLOOR")" "$(fmt "$T_FLOOR")" "$(cell "$T_OURS" "$T_FLOOR")" "$(cell "$T_WHOLE" "$T_FLOOR")" \
    "$(cell "$T_PIL" "$T_FLOOR")" "$(cell "$T_MAG" "$T_FLOOR")" "$(ratio "$T_PIL" "$T_OURS")" "" ""
((HAVE_PIL)) || echo "  (Pillow not available: python3-pil could not be installed)"
((HAVE_MAGICK)) || echo "  (ImageMagick not available: imagemagick could not be installed)"
echo "  seconds (ratio to the floor); decode only = the pages decoded and nothing else (no chain that"
echo "  decodes every page at full size can be faster); pil/our = Pillow time / our stage time"
echo "  budget = cores x 3 decoded pages (mean decoded size of the set) + 150 MB; peak MB = maximum resident set of ikm-z2i"

if ((WEBTOON)); then
    REPEAT=1 run_ours "$WORK/pages/webtoon" webtoon -w  # slow: once
    echo
    echo "Webtoon: $WEBTOON_STRIPS strips of 800 x 12000, 'ikm-z2i -p KV -w -f CBZ': $(fmt "$OURS_WALL") s whole conversion, peak ${OURS_RSS} MB"
    echo "  stage lines: ${OURS_LOG:-none}"
else
    echo
    echo "Webtoon: skipped ($( ((WANT_WEBTOON)) && echo "webtoon mode is not built in this ikm-z2i" || echo "--no-webtoon"))"
fi

echo
echo "Targets: ours >= 4 x faster than Pillow, <= 1.5 x the floor, peak memory <= budget"
if ((${#MISSES[@]})); then
    for m in "${MISSES[@]}"; do echo "  MISSED  $m"; done
else
    echo "  all met"
fi
