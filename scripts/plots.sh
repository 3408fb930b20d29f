#!/bin/bash
# Draws the README's pictures from the reports they show:
#   docs/soak-cycles.png    the host's resident memory, threads and descriptors
#                           over the soak's power cycles
#   docs/soak-recovery.png  the recovery time of each fault, by kind
#   docs/bench-ratios.png   the unpaced driver/floor ratios per setting
#   docs/bench-line.png     the paced line cases' rate and CPU ratios
# (FORMAT=svg in the environment: .svg instead).
#
#   scripts/plots.sh [--soak FILE] [--bench FILE] [--out DIR]
#
# --soak: a report of qzv-soak --json FILE (default docs/data/soak.json).
# --bench: what bench/run.sh printed (default docs/data/bench.md); its
#   Markdown tables are read by their headers ("case", "ratio" and the
#   settings of the unpaced table; "line case", "rate driver/raw", "CPU
#   driver/floor" of each setting's paced table), so rows, columns and
#   settings may come and go; a figure reads "median (min-max)", and rows
#   without one are left out.
# Needs gnuplot (Debian gnuplot-nox) and jq.
set -euo pipefail
cd "$(dirname "$0")/.."
SOAK=docs/data/soak.json
BENCH=docs/data/bench.md
OUT=docs
while [ $# -gt 0 ]; do
    case "$1" in
    --soak) SOAK="$2"; shift 2 ;;
    --bench) BENCH="$2"; shift 2 ;;
    --out) OUT="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "plots.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
for tool in gnuplot jq; do
    command -v "$tool" > /dev/null || { echo "plots.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 3; }
done
for file in "$SOAK" "$BENCH"; do
    [ -r "$file" ] || { echo "plots.sh: cannot read $file" >&2; exit 3; }
done
mkdir -p "$OUT"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# One picture: $1 the name, $2 its height, stdin the gnuplot commands after
# the terminal and output. FORMAT=svg draws SVG instead of PNG.
draw() {
    cat > "$WORK/$1.gp"
    if [ "${FORMAT:-png}" = svg ]; then
        terminal="svg size 960,${2:-540} font 'DejaVu Sans,10' background '#ffffff'"
    else
        terminal="pngcairo size 960,${2:-540} font 'DejaVu Sans,10'"
    fi
    gnuplot -e "set terminal $terminal; set output '$OUT/$1.${FORMAT:-png}'" "$WORK/$1.gp"
    echo "plots.sh: $OUT/$1.${FORMAT:-png}"
}

# The soak: samples over the power cycles, recoveries in order.
jq -r '.cycle_samples[] | "\(.cycle) \(.rss_kb) \(.threads) \(.fds)"' "$SOAK" > "$WORK/cycles"
jq -r '.recoveries | to_entries[] | "\(.key + 1) \(.value.ms) \(.value.kind)"' "$SOAK" > "$WORK/recoveries"
title="$(jq -r '"\(.sent) ACL packets, \(.power_cycles) power cycles (warm-up \(.warm_up_cycles))"' "$SOAK")"
warmup="$(jq -r '.warm_up_cycles' "$SOAK")"
if [ -s "$WORK/cycles" ]; then
    draw soak-cycles 640 <<EOF
set multiplot layout 2,1 title "qzv-soak: the host over the power cycles ($title)"
set lmargin 10
set grid
set key top left
set ylabel "resident memory (kB)"
set format y "%.0f"
set arrow 1 from $warmup, graph 0 to $warmup, graph 1 nohead dashtype 2 lc rgb "#888888"
set label 1 "end of warm-up" at $warmup, graph 0.08 offset 0.5,0 tc rgb "#666666"
plot "$WORK/cycles" using 1:2 with linespoints pt 7 ps 0.4 lc rgb "#1f77b4" title "RSS"
set ylabel "count"
set xlabel "power cycle"
stats "$WORK/cycles" using 4 nooutput
set yrange [0:STATS_max * 1.3 + 1]
plot "$WORK/cycles" using 1:3 with steps lw 2 lc rgb "#d62728" title "threads", \
     "$WORK/cycles" using 1:4 with steps lw 2 lc rgb "#2ca02c" title "descriptors"
unset multiplot
EOF
else
    echo "plots.sh: $SOAK has no power-cycle samples; no soak-cycles picture" >&2
fi
if [ -s "$WORK/recoveries" ]; then
    close="$(jq -r '[.close_ms[]] | sort | if length == 0 then 0 else .[length / 2 | floor] end' "$SOAK")"
    # One series per fault kind, in order of first appearance.
    kinds="$(awk '!seen[$3]++ { printf "%s ", $3 }' "$WORK/recoveries")"
    plot=""
    for kind in $kinds; do
        plot="$plot${plot:+, }\"$WORK/recoveries\" using 1:(strcol(3) eq \"$kind\" ? \$2 : 1/0) with points pt 7 ps 1.2 title \"$kind\""
    done
    draw soak-recovery <<EOF
set title "qzv-soak: recovery time per fault (fault to traffic again)"
set grid
set key outside top center horizontal
set xlabel "recovery, in order"
set ylabel "ms"
set xrange [0.5:$(wc -l < "$WORK/recoveries") + 0.5]
$([ "$(wc -l < "$WORK/recoveries")" -le 20 ] && echo "set xtics 1")
set yrange [0:*]
expected = 2800 + $close
set arrow 1 from graph 0, first expected to graph 1, first expected nohead dashtype 2 lc rgb "#888888"
set label 1 sprintf("the pauses: 2500 + 300 ms, and the close (median %.0f ms)", $close) at graph 0.02, first expected offset 0,-1 tc rgb "#666666"
plot $plot
EOF
else
    echo "plots.sh: $SOAK has no recoveries; no soak-recovery picture" >&2
fi

# The benchmark tables of bench/run.sh. The unpaced table ("case | ratio |
# one | many | loaded"): each case's driver/floor row, one line of
# "setting<TAB>case<TAB>median<TAB>min<TAB>max" per setting column. The
# paced tables ("line case | rate driver/raw | ..."), one per setting under
# its "Paced line, setting NAME" heading: the named column's figures as
# "NAME: case<TAB>median<TAB>min<TAB>max". A figure reads "median (min-max)",
# with or without the mark of a wide range; other rows are left out.
unpaced() {
    awk -F'|' '
        function trim(s) { gsub(/^ +| +$/, "", s); return s }
        /^\|/ {
            if ($2 ~ /^ *-+ *$/) { next }
            if (trim($2) == "case" && trim($3) == "ratio") {
                n = 0; for (i = 4; i < NF; i++) name[++n] = trim($i); inside = 1; next
            }
            if (!inside || trim($3) != "driver/floor") { next }
            for (i = 1; i <= n; i++) {
                m = trim($(i + 3)); sub(/ *!$/, "", m)
                if (m !~ /^[0-9.]+ \([0-9.]+-[0-9.]+\)$/) { continue }
                split(m, v, /[ ()-]+/)
                printf "%s\t%s\t%s\t%s\t%s\n", name[i], trim($2), v[1], v[2], v[3]
            }
            next
        }
        { inside = 0 }' "$BENCH"
}
paced() {
    awk -F'|' -v col="$1" '
        function trim(s) { gsub(/^ +| +$/, "", s); return s }
        /^Paced line, setting / { setting = $0; sub(/^Paced line, setting /, "", setting); sub(/ .*/, "", setting) }
        /^\|/ {
            if ($2 ~ /^ *-+ *$/) { next }
            if (trim($2) == "line case") {
                c = 0; for (i = 3; i < NF; i++) if (trim($i) == col) c = i; inside = c > 0; next
            }
            if (!inside) { next }
            m = trim($c); sub(/ *!$/, "", m)
            if (m !~ /^[0-9.]+ \([0-9.]+-[0-9.]+\)$/) { next }
            split(m, v, /[ ()-]+/)
            printf "%s: %s\t%s\t%s\t%s\n", setting, trim($2), v[1], v[2], v[3]
            next
        }
        { inside = 0 }' "$BENCH"
}
unpaced > "$WORK/unpaced"
if [ -s "$WORK/unpaced" ]; then
    awk -F'\t' '!seen[$2]++ { print $2 }' "$WORK/unpaced" > "$WORK/cases"
    rows="$(wc -l < "$WORK/cases")"
    # Each case a row; each setting a series, offset a little within it.
    awk -F'\t' 'NR == FNR { row[$1] = FNR - 1; next }
        !($1 in series) { series[$1] = s++ }
        { printf "%s\t%s\t%s\t%s\t%s\t%s\n", $1, $2, row[$2] + (series[$1] - 1) * 0.22, $3, $4, $5 }' \
        "$WORK/cases" "$WORK/unpaced" > "$WORK/points"
    colors=("#1f77b4" "#ff7f0e" "#2ca02c" "#9467bd")
    plot=""
    i=0
    for setting in $(awk -F'\t' '!seen[$1]++ { print $1 }' "$WORK/points"); do
        plot="$plot${plot:+, }\"$WORK/points\" using (strcol(1) eq \"$setting\" ? \$4 : 1/0):3:5:6 with xerrorbars pt 7 ps 1.1 lc rgb \"${colors[$((i % 4))]}\" title \"$setting\""
        i=$((i + 1))
    done
    ytics="$(awk '{ printf "%s\"%s\" %d", (NR > 1 ? ", " : ""), $0, NR - 1 }' "$WORK/cases")"
    draw bench-ratios "$((140 + rows * 40))" <<EOF
set title "bench/run.sh: driver / floor, unpaced, per setting (point: median; whiskers: range)"
set datafile separator "\t"
set grid x
set key outside top center horizontal
set xlabel "driver / floor (packets per second; the round trip as times)"
set xrange [0:*]
set yrange [$rows - 0.5:-0.5]
set ytics ($ytics) scale 0 font ",9"
set lmargin 30
set arrow 1 from 0.9, graph 0 to 0.9, graph 1 nohead dashtype 2 lc rgb "#d62728"
set label 1 "goal 0.9" at 0.9, graph 1 offset 0.5,-1 tc rgb "#d62728"
plot $plot
EOF
else
    echo "plots.sh: no driver/floor rows in $BENCH; no bench-ratios picture" >&2
fi
paced "rate driver/raw" > "$WORK/rate"
paced "CPU driver/floor" > "$WORK/cpu"
if [ -s "$WORK/rate" ] && [ -s "$WORK/cpu" ]; then
    rows="$(wc -l < "$WORK/rate")"
    draw bench-line "$((140 + rows * 22))" <<EOF
set tmargin 4
set multiplot layout 1,2 title "bench/run.sh: the paced line cases (bar: median; whiskers: range)"
set datafile separator "\t"
set grid x
set yrange [$rows - 0.5:-0.5]
set ytics scale 0 font ",8"
set style fill solid 0.6 noborder
set xrange [0:*]
set lmargin 36
set xlabel "packet rate, driver / raw (goal >= 0.99)"
set arrow 1 from 0.99, graph 0 to 0.99, graph 1 nohead dashtype 2 lc rgb "#d62728"
plot "$WORK/rate" using (0):0:(0):2:(\$0 - 0.35):(\$0 + 0.35):ytic(1) with boxxyerror lc rgb "#1f77b4" notitle, \
     "" using 2:0:3:4 with xerrorbars pt 0 lc rgb "#000000" notitle
set lmargin 3
set ytics format ""
set xlabel "CPU per packet, driver / floor (goal <= 1.5)"
set arrow 1 from 1.5, graph 0 to 1.5, graph 1 nohead dashtype 2 lc rgb "#d62728"
plot "$WORK/cpu" using (0):0:(0):2:(\$0 - 0.35):(\$0 + 0.35) with boxxyerror lc rgb "#ff7f0e" notitle, \
     "" using 2:0:3:4 with xerrorbars pt 0 lc rgb "#000000" notitle
unset multiplot
EOF
else
    echo "plots.sh: no paced line cases in $BENCH; no bench-line picture" >&2
fi
