#!/bin/bash
# Draws the README's pictures from the reports they show:
#   docs/soak-cycles.png    the host's resident memory, threads and descriptors
#                           over the soak's power cycles
#   docs/soak-recovery.png  the recovery time of each fault, by kind
#   docs/bench-ratios.png   the goal table's ratios (median, range, goal)
#   docs/bench-line.png     the line cases' rate and CPU ratios
# (FORMAT=svg in the environment: .svg instead).
#
#   scripts/plots.sh [--soak FILE] [--bench FILE] [--out DIR]
#
# --soak: a report of qzv-soak --json FILE (default docs/data/soak.json).
# --bench: what bench/run.sh printed (default docs/data/bench.md); its
#   Markdown tables are read by their headers ("case", "goal", "measured"
#   of the goal table; "line case", "rate driver/raw", "CPU per packet
#   driver/raw" of the line table), so rows and columns may come and go;
#   a figure reads "median (min-max)", and rows without one are left out.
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
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# The benchmark tables: "label<TAB>median<TAB>min<TAB>max<TAB>goal" rows of
# the table whose header has the named columns.
table() {
    awk -F'|' -v want="$1" -v col="$2" -v goalcol="$3" '
        function trim(s) { gsub(/^ +| +$/, "", s); return s }
        /^\|/ {
            if ($2 ~ /^ *-+ *$/) { next }
            if (trim($2) == want) {
                c = g = 0; headgoal = ""
                for (i = 2; i < NF; i++) { h = trim($i); if (index(h, col) == 1) c = i; if (index(h, goalcol) == 1) g = i }
                # A goal in the column header itself: "rate driver/raw (goal >= 0.97)".
                if (c && g == c && match($c, /goal [<>=]+ *[0-9.]+/)) {
                    headgoal = substr($c, RSTART, RLENGTH); sub(/goal [<>=]+ */, "", headgoal)
                }
                inside = c > 0; next
            }
            if (trim($2) ~ /^(case|line case)$/) { inside = 0; next }
            if (!inside) { next }
            m = trim($c)
            if (m !~ /^[0-9.]+ \([0-9.]+-[0-9.]+\)$/) { next }
            split(m, v, /[ ()-]+/)
            label = trim($2)
            if (label ~ /\(ms\)| ms/) { next }
            goal = headgoal
            text = g && g != c ? trim($g) : ""
            if (match(text, /^[<>=]+ *[0-9.]+/)) { goal = substr(text, RSTART, RLENGTH); sub(/^[<>=]+ */, "", goal) }
            # Short enough for the margin: without its remarks in
            # parentheses, then in two lines ("|" marks the break).
            if (length(label) > 50) { gsub(/ \([^()]*(\([^()]*\)[^()]*)*\)/, "", label) }
            if (length(label) > 50) {
                cut = 50
                while (cut > 1 && substr(label, cut, 1) != " ") { cut-- }
                label = substr(label, 1, cut - 1) "|" substr(label, cut + 1)
            }
            gsub(/"/, "", label)
            printf "%s\t%s\t%s\t%s\t%s\n", label, v[1], v[2], v[3], goal == "" ? "NaN" : goal
        }' "$BENCH"
}
table case measured goal > "$WORK/ratios"
if [ -s "$WORK/ratios" ]; then
    rows="$(wc -l < "$WORK/ratios")"
    draw bench-ratios "$((120 + rows * 34))" <<EOF
set title "bench/run.sh: the goal table's ratios (bar: median; whiskers: range)"
set datafile separator "\t"
set grid x
set key outside top center horizontal
set xlabel "ratio"
set xrange [0:*]
set yrange [$rows - 0.5:-0.5]
set ytics scale 0 font ",9"
set lmargin 48
set style fill solid 0.6 noborder
wrap(s) = strstrt(s, "|") ? s[1:strstrt(s, "|") - 1] . "\n" . s[strstrt(s, "|") + 1:*] : s
plot "$WORK/ratios" using (0):0:(0):2:(\$0 - 0.35):(\$0 + 0.35):ytic(wrap(strcol(1))) with boxxyerror lc rgb "#1f77b4" notitle, \
     "" using 2:0:3:4 with xerrorbars pt 0 lc rgb "#000000" notitle, \
     "" using 5:0 with points pt 9 ps 1.6 lc rgb "#d62728" title "goal"
EOF
else
    echo "plots.sh: no goal-table ratios in $BENCH; no bench-ratios picture" >&2
fi
table "line case" "rate driver/raw" "rate driver/raw" > "$WORK/rate"
table "line case" "CPU per packet driver/raw" "CPU per packet driver/raw" > "$WORK/cpu"
if [ -s "$WORK/rate" ] && [ -s "$WORK/cpu" ]; then
    rows="$(wc -l < "$WORK/rate")"
    draw bench-line "$((140 + rows * 26))" <<EOF
set tmargin 4
set multiplot layout 1,2 title "bench/run.sh: the line cases, driver to raw (bar: median; whiskers: range)"
set datafile separator "\t"
set grid x
set key outside top center horizontal
set yrange [$rows - 0.5:-0.5]
set ytics scale 0 font ",9"
set style fill solid 0.6 noborder
wrap(s) = strstrt(s, "|") ? s[1:strstrt(s, "|") - 1] . "\n" . s[strstrt(s, "|") + 1:*] : s
set xrange [0:*]
set lmargin 30
set xlabel "packet rate, driver / raw"
plot "$WORK/rate" using (0):0:(0):2:(\$0 - 0.35):(\$0 + 0.35):ytic(wrap(strcol(1))) with boxxyerror lc rgb "#1f77b4" notitle, \
     "" using 2:0:3:4 with xerrorbars pt 0 lc rgb "#000000" notitle, \
     "" using 5:0 with points pt 9 ps 1.4 lc rgb "#d62728" title "goal (at least)"
set lmargin 3
set ytics format ""
set xlabel "CPU per packet, driver / raw"
plot "$WORK/cpu" using (0):0:(0):2:(\$0 - 0.35):(\$0 + 0.35) with boxxyerror lc rgb "#ff7f0e" notitle, \
     "" using 2:0:3:4 with xerrorbars pt 0 lc rgb "#000000" notitle, \
     "" using 5:0 with points pt 9 ps 1.4 lc rgb "#d62728" title "goal (at most)"
unset multiplot
EOF
else
    echo "plots.sh: no line-case ratios in $BENCH; no bench-line picture" >&2
fi
