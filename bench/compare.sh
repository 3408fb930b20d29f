#!/bin/bash
# Compares builds of different code (each a build folder with transport_bench
# and line_bench) on this machine: runs them in turn, the order reversed
# every round (A B C, C B A, ...), so load that comes and goes falls on all
# of them alike, and prints each one's median (range) of the pair ratios.
#
#   bench/compare.sh BUILD_DIR...
#
# Environment: ROUNDS (3), FILTER (transport_bench cases,
# ControllerToHost|HostToController|RoundTrip), LINE_FILTER (line_bench
# cases, none unless set), LINE_SECONDS (0.5), MIN_TIME (0.3). Per case:
# driver/raw (ratio_median), driver/floor (driver_vs_floor_median), and for
# the line cases the rate and CPU ratios and the driver's CPU a packet.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: bench/compare.sh BUILD_DIR..." >&2; exit 2; }
ROUNDS="${ROUNDS:-3}"
FILTER="${FILTER:-ControllerToHost|HostToController|RoundTrip}"
LINE_FILTER="${LINE_FILTER:-}"
LINE_SECONDS="${LINE_SECONDS:-0.5}"
MIN_TIME="${MIN_TIME:-0.3}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
builds=("$@")

flatten() {
    awk -v b="$2" '/^ *"name":/ { gsub(/[",]/, "", $2); name = $2 }
         /^ *"[a-z_0-9]+": [-0-9.e+]+,?$/ { k = $1; gsub(/[":]/, "", k); v = $2; gsub(/,/, "", v);
                                           if (name != "") print b, name, k, v }' "$1"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
    order=("${builds[@]}")
    if [ $((round % 2)) -eq 0 ]; then
        order=()
        for ((i = ${#builds[@]} - 1; i >= 0; i--)); do order+=("${builds[i]}"); done
    fi
    for b in "${order[@]}"; do
        echo "round $round: $b" >&2
        "$b/bin/transport_bench" --benchmark_filter="$FILTER" --benchmark_min_time="$MIN_TIME" \
            --benchmark_format=json > "$WORK/t.json" 2> /dev/null || true
        flatten "$WORK/t.json" "$b" >> "$WORK/figures"
        if [ -n "$LINE_FILTER" ]; then
            "$b/bin/line_bench" --benchmark_filter="$LINE_FILTER" --line_pairs=2 \
                --line_seconds="$LINE_SECONDS" --benchmark_format=json > "$WORK/l.json" 2> /dev/null || true
            flatten "$WORK/l.json" "$b" >> "$WORK/figures"
        fi
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
# One row per case and counter, one column per build: median (min-max) over rounds.
awk '$3 == "ratio_median" || $3 == "driver_vs_floor_median" || $3 == "rate_ratio_median" || $3 == "cpu_ratio_median" ||
     $3 == "driver_cpu_us_per_pkt" || $3 == "driver_syscalls_per_packet" { print $2 " " $3, $1, $4 }' "$WORK/figures" |
    sort -k1,2 -k3,3 -s |
    awk -v builds="${builds[*]}" '
        BEGIN { n = split(builds, B, " "); printf "| case | counter |"; for (i = 1; i <= n; i++) printf " %s |", B[i]; print "";
                printf "|---|---|"; for (i = 1; i <= n; i++) printf "---|"; print "" }
        { key = $1 " " $2; if (!(key in seen)) { seen[key] = 1; keys[++nk] = key }
          c = ++cnt[key, $3]; v[key, $3, c] = $4 }
        END {
            for (k = 1; k <= nk; k++) {
                split(keys[k], kk, " "); printf "| %s | %s |", kk[1], kk[2]
                for (i = 1; i <= n; i++) {
                    m = cnt[keys[k], B[i]]
                    if (!m) { printf " n/a |"; continue }
                    for (a = 1; a <= m; a++) x[a] = v[keys[k], B[i], a]
                    for (a = 1; a <= m; a++) for (c = a + 1; c <= m; c++) if (x[c] < x[a]) { t = x[a]; x[a] = x[c]; x[c] = t }
                    med = m % 2 ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2
                    printf " %.2f (%.2f-%.2f) |", med, x[1], x[m]
                }
                print ""
            }
        }'
