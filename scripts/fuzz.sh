#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for SECONDS (default 60),
# at most IKM_FUZZ_JOBS (default 6) at once, at low priority. Seed corpora are copied from
# the shared fixtures beside the repository at run time; corpora grow in build-fuzz/corpus.
# Prints per target the executions and the findings; exits 1 when there is any finding
# (the reproducers are kept in build-fuzz/findings/<target>/).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${1:-60}"
JOBS="${IKM_FUZZ_JOBS:-6}"
BUILD="${IKM_FUZZ_BUILD:-$ROOT/build-fuzz}"
FIXTURES="$ROOT/../shared/fixtures"
export IKM_TOOLS_DIR="${IKM_TOOLS_DIR:-$ROOT/build/tools}"

TARGETS=(fuzz_decode_jpeg fuzz_decode_png fuzz_decode_gif fuzz_decode_webp fuzz_decode_jpeg2000 fuzz_decode_avif
         fuzz_comicinfo fuzz_zip_reader fuzz_dualmetafix fuzz_panels fuzz_z2i_options fuzz_c2p_options fuzz_xml_text)

if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DIKM_FUZZ=ON -DIKM_BUILD_GUI=OFF -DIKM_BUILD_TESTS=OFF \
    -DIKM_TOOLS_DIR="$IKM_TOOLS_DIR" >/dev/null
fi
nice cmake --build "$BUILD" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target "${TARGETS[@]}"

# seed_files TARGET: the fixture files that seed its corpus.
seed_files() {
  [[ -d "$FIXTURES" ]] || return 0
  case "$1" in
    fuzz_decode_jpeg) find "$FIXTURES" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) ;;
    fuzz_decode_png) find "$FIXTURES" -type f -iname '*.png' ;;
    fuzz_decode_gif) find "$FIXTURES" -type f -iname '*.gif' ;;
    fuzz_decode_webp) find "$FIXTURES" -type f -iname '*.webp' ;;
    fuzz_decode_jpeg2000) find "$FIXTURES" -type f \( -iname '*.jp2' -o -iname '*.j2k' -o -iname '*.jpx' \) ;;
    fuzz_decode_avif) find "$FIXTURES" -type f -iname '*.avif' ;;
    fuzz_comicinfo | fuzz_xml_text) find "$FIXTURES/comicinfo" -type f -iname '*.xml' ;;
    fuzz_zip_reader) find "$FIXTURES/cbz" -type f -size -512k ;;
    fuzz_dualmetafix) find "$FIXTURES/mobi" -type f -size -2M ;;
    fuzz_panels) find "$FIXTURES/images" -type f -size -64k ;;
  esac
}

# Argument lists, NUL-separated, for the two command lines.
seed_arguments() {
  local dir="$1"; shift
  local n=0
  for line in "$@"; do
    n=$((n + 1))
    printf '%s' "$line" | tr ' ' '\0' >"$dir/args-$n"
  done
}

WORK="$BUILD/fuzz-run"
rm -rf "$WORK"
mkdir -p "$WORK"
for t in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus" "$BUILD/findings/$t"
  while IFS= read -r f; do
    cp -f "$f" "$corpus/seed-$(basename "$f" | tr -c 'A-Za-z0-9._-' '_')"
  done < <(seed_files "$t")
done
seed_arguments "$BUILD/corpus/fuzz_z2i_options" "-p KV -f EPUB -m book.cbz" "--customwidth=1200 --customheight 1600 -u -s x" \
  "-pKoL -mq --gamma 1.8 --cropping=2 -- -x.cbz" "--forcecolor --batchsplit 2 --targetsize 100 -o out in" "-h"
seed_arguments "$BUILD/corpus/fuzz_c2p_options" "-y 1448 folder" "-y1448 -x 1072 -im a b" "--height= 1448 --merge -- -x" "-h"

run_one() {
  local t="$1"
  (cd "$BUILD/findings/$t" &&
    nice -n 10 "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2560 \
      -max_len=1048576 -print_final_stats=1 "$BUILD/corpus/$t" >"$WORK/$t.log" 2>&1) || true
}

running=0
for t in "${TARGETS[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-22s %14s %9s\n' target executions findings
for t in "${TARGETS[@]}"; do
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/$t.log" | tail -1)"
  findings="$(find "$BUILD/findings/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  printf '%-22s %14s %9s\n' "$t" "${runs:-?}" "$findings"
  if [[ "$findings" != 0 || -z "$runs" ]]; then
    status=1
    echo "  see $WORK/$t.log"
  fi
done
exit "$status"
