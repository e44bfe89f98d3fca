# Helpers of the whole-process benchmarks (sourced by run_book_bench.sh and run_library_bench.sh).
# The caller sets WORK (a folder for the timing files), RUN (an array put before every command,
# empty or taskset) and say (a function printing a message to standard error).

# ---- measuring: whole-process wall seconds and peak memory of one command ----------------
time_wall() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.3f", s }' "$1"; }
time_rss_mb() { awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$1"; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_once NAME OUTDIR CMD...: one run; adds its wall seconds to WALLS[NAME] and keeps the
# largest peak in PEAK[NAME]; a failed run empties WALLS[NAME] for good
declare -A WALLS PEAK FAILED
run_once() {
    local name=$1 out=$2
    shift 2
    [[ -n ${FAILED[$name]:-} ]] && return 1
    rm -rf "$out" && mkdir -p "$out"
    if ! /usr/bin/time -v -o "$WORK/$name.time" "${RUN[@]}" "$@" >"$WORK/$name.log" 2>&1; then
        say "$name failed:"; tail -n 5 "$WORK/$name.log" >&2; FAILED[$name]=1; WALLS[$name]=""; return 1
    fi
    WALLS[$name]+=" $(time_wall "$WORK/$name.time")"
    local rss; rss=$(time_rss_mb "$WORK/$name.time")
    ((rss > ${PEAK[$name]:-0})) && PEAK[$name]=$rss
    rm -rf "$out"
}
wall_of() { [[ -n ${FAILED[$1]:-} ]] && echo "" || median <<<"${WALLS[$1]:-}"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
cell() { [[ -n $1 ]] && printf "%.2f (%sx)" "$1" "$(ratio "$1" "$2")" || printf -- "-"; }
