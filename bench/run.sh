#!/bin/bash
# Prints the performance goal table: each figure a median over repetitions
# with its range, each ratio taken between driver and raw repetitions that
# ran in alternating order in the same process, and the load average seen.
#
#   bench/run.sh [BUILD_DIR]          (default build/release)
#
# Environment: RUNS (transport_bench runs, 3), FILTER (a benchmark filter
# for transport_bench, all of it), LINE_PAIRS (driver/raw pairs
# per line case, 3), LINE_SECONDS (each measured line phase, 1),
# LINE_FILTER (a benchmark filter for the line cases, all of them),
# BRINGUPS (qzv-host bring-ups timed, 20; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
BIN="$BUILD/bin"
RUNS="${RUNS:-3}"
FILTER="${FILTER:-.}"
LINE_PAIRS="${LINE_PAIRS:-3}"
LINE_SECONDS="${LINE_SECONDS:-1}"
LINE_FILTER="${LINE_FILTER:-BM_Line}"
BRINGUPS="${BRINGUPS:-20}"
for program in transport_bench line_bench qzv-host; do
    if [ ! -x "$BIN/$program" ]; then
        echo "run.sh: $BIN/$program is missing (cmake --preset release && cmake --build --preset release)" >&2
        exit 2
    fi
done
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# "name key value" for every numeric counter of a Google Benchmark JSON file.
flatten() {
    awk '/^ *"name":/ { gsub(/[",]/, "", $2); name = $2 }
         /^ *"[a-z_0-9]+": [-0-9.e+]+,?$/ { k = $1; gsub(/[":]/, "", k); v = $2; gsub(/,/, "", v);
                                           if (name != "") print name, k, v }' "$@"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 1 "$RUNS"); do
    echo "transport_bench run $i of $RUNS ..." >&2
    "$BIN/transport_bench" --benchmark_filter="$FILTER" --benchmark_min_time=0.5 --benchmark_format=json \
        > "$WORK/transport_$i.json" 2> /dev/null
done
echo "line_bench ($LINE_PAIRS pairs of ${LINE_SECONDS} s per case) ..." >&2
"$BIN/line_bench" --benchmark_filter="$LINE_FILTER" --line_pairs="$LINE_PAIRS" \
    --line_seconds="$LINE_SECONDS" --benchmark_format=json > "$WORK/line.json" 2> /dev/null
flatten "$WORK"/transport_*.json "$WORK/line.json" > "$WORK/figures"
# "name label" for each benchmark that has a label.
awk '/^ *"name":/ { gsub(/[",]/, "", $2); name = $2 }
     /^ *"label":/ { sub(/^ *"label": "/, ""); sub(/",?$/, ""); print name, $0 }' \
    "$WORK"/transport_*.json | sort -u > "$WORK/labels"

: > "$WORK/bringup"
for i in $(seq 1 "$BRINGUPS"); do
    "$BIN/qzv-host" --driver-log /dev/null --ctl "$WORK/ctl$i" > "$WORK/host.out" 2>&1 &
    host=$!
    for _ in $(seq 1 100); do
        grep -q '^ready' "$WORK/host.out" && break
        sleep 0.05
    done
    kill -INT "$host" 2> /dev/null || true
    wait "$host" || true
    sed -n 's/^bring-up: .* in \([0-9]*\) ms$/\1/p' "$WORK/host.out" >> "$WORK/bringup"
done

# median (min-max) of one counter of one benchmark over all its runs.
figure() {
    awk -v n="$1" -v k="$2" -v fmt="${3:-%.2f}" '$1 == n && $2 == k { v[++c] = $3 }
        END { if (!c) { print "n/a"; exit }
              for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
              m = c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
              printf fmt " (" fmt "-" fmt ")", m, v[1], v[c] }' "$WORK/figures"
}
loads() { figure "$1" load1 "%.1f"; }
# One run's counter; and a pair ratio's median (range over the pairs).
value() { awk -v n="$1" -v k="$2" '$1 == n && $2 == k { printf "%.1f", $3; exit }' "$WORK/figures"; }
pairs() {
    awk -v n="$1" -v p="$2" '$1 == n && $2 == p "_median" { m = $3 } $1 == n && $2 == p "_min" { lo = $3 }
        $1 == n && $2 == p "_max" { hi = $3 } END { printf "%.2f (%.2f-%.2f)", m, lo, hi }' "$WORK/figures"
}
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4"; }

echo
echo "| case | goal | measured median (range) | load1 |"
echo "|---|---|---|---|"
C=BM_ControllerToHost; H=BM_HostToController
row "controller to host, 1021 B" ">= 0.8" "$(figure $C/1021/manual_time ratio_median)" "$(loads $C/1021/manual_time)"
row "controller to host, 27 B" ">= 0.8" "$(figure $C/27/manual_time ratio_median)" "$(loads $C/27/manual_time)"
row "host to controller, 1021 B" ">= 0.8" "$(figure $H/1021/manual_time ratio_median)" "$(loads $H/1021/manual_time)"
row "host to controller, 27 B" ">= 0.5" "$(figure $H/27/manual_time ratio_median)" "$(loads $H/27/manual_time)"
# The floor's wait policy (0-5) with the highest median floor/raw, for one
# size; 6 and 7 are policy 2 plus the serial driver's empty read (before and
# after the completion), shown apart.
F=BM_HostToControllerFloor
best_floor() {
    for w in 0 1 2 3 4 5; do
        printf '%s %s\n' "$w" "$(figure "$F/$1/$w/manual_time" ratio_median)"
    done | sort -k2 -g -r | head -n 1 | cut -d' ' -f1
}
for size in 1021 27; do
    w="$(best_floor $size)"
    n="$F/$size/$w/manual_time"
    policy="$(awk -v n="$n" '$1 == n { $1 = ""; sub(/^ /, ""); print; exit }' "$WORK/labels")"
    row "contract floor (two-thread hand-off) / raw, host to controller $size B ($policy)" \
        "ceiling of the driver's" "$(figure "$n" ratio_median)" "$(loads "$n")"
    row "contract floor with the serial driver's empty read after each write, before completing / raw, $size B" \
        "" "$(figure "$F/$size/6/manual_time" ratio_median)" "$(loads "$F/$size/6/manual_time")"
    row "contract floor with that read after completing, where the driver makes it / raw, $size B" \
        "" "$(figure "$F/$size/7/manual_time" ratio_median)" "$(loads "$F/$size/7/manual_time")"
    row "driver / contract floor, host to controller $size B (same runs: driver / raw $(figure "$n" driver_ratio_median))" \
        "" "$(figure "$n" driver_vs_floor_median)" ""
done
row "command round trip" "<= 1.5x" "$(figure BM_CommandRoundTrip/manual_time ratio_median)" "$(loads BM_CommandRoundTrip/manual_time)"
R=BM_CommandRoundTripFloor/2/manual_time
row "contract floor, command round trip (spin 50 us, then futex; same runs: driver $(figure $R driver_ratio_median))" \
    "floor of the driver's" "$(figure $R ratio_median)" "$(loads $R)"
row "idle CPU over 5 s (ms)" "< 1" "$(figure BM_IdleCpu/iterations:1 driver_cpu_ms)" "$(loads BM_IdleCpu/iterations:1)"
row "serial system calls per packet, host to controller 1021 B / 27 B" "(raw: 1)" "$(figure $H/1021/manual_time driver_syscalls_per_packet) / $(figure $H/27/manual_time driver_syscalls_per_packet)" ""
allocs="$(awk '$2 == "allocs_per_packet" && $3 > m { m = $3 } END { printf "%.6f", m + 0 }' "$WORK/figures")"
row "heap allocations per packet (largest)" "0" "$allocs" ""
if [ -s "$WORK/bringup" ]; then
    bringup="$(sort -n "$WORK/bringup" | awk '{ v[++c] = $1 } END {
        p = v[int((c * 95 + 99) / 100)]; within = 0
        for (i = 1; i <= c; i++) if (v[i] <= 313 * 1.05) within++
        printf "p95 %d ms, median %d ms, %d of %d within 329 ms", p, v[int((c + 1) / 2)], within, c }')"
    row "bring-up (floor 313 ms)" "<= 329 ms in 95%" "$bringup" "$(cut -d' ' -f1 /proc/loadavg)"
fi
echo
echo "| line case | rate driver/raw (goal >= 0.97) | CPU per packet driver/raw (goal <= 2x) | contract floor CPU/raw | driver us/packet | raw us/packet | driver packets/s (slowest second) | load1 |"
echo "|---|---|---|---|---|---|---|---|"
for dir in ControllerToHost HostToController; do
    for baud in 921600 3000000 4000000; do
        for size in 27 251 1021; do
            n="BM_Line$dir/$baud/$size/iterations:$LINE_PAIRS/manual_time"
            grep -q "^$n " "$WORK/figures" || continue
            if ! grep -q "^$n rate_ratio_median " "$WORK/figures"; then
                printf '| %s %s %s B | failed: see %s --benchmark_filter=%s |\n' "$dir" "$baud" "$size" \
                    "$BIN/line_bench" "BM_Line$dir/$baud/$size"
                continue
            fi
            floor="-"
            grep -q "^$n floor_cpu_ratio_median " "$WORK/figures" && floor="$(pairs "$n" floor_cpu_ratio)"
            printf '| %s %s %s B | %s | %s | %s | %s | %s | %s (%s) | %s |\n' "$dir" "$baud" "$size" \
                "$(pairs "$n" rate_ratio)" "$(pairs "$n" cpu_ratio)" "$floor" \
                "$(value "$n" driver_cpu_us_per_pkt)" "$(value "$n" raw_cpu_us_per_pkt)" \
                "$(value "$n" driver_pkts_per_s)" "$(value "$n" driver_slowest_second_pkts)" \
                "$(value "$n" load1)"
        done
    done
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
