#!/bin/bash
# Where a transport_bench case sleeps or wakes on a lock: every futex call
# of the process, recorded by perf with its call chain, grouped by the
# platform call it came from and the platform function that made it (the
# outermost and innermost frames in libce), and counted per driver packet.
# A contended mutex shows as lock_wait/lock_wake pairs under the function
# that takes it.
#
#   bench/futex_sites.sh [BUILD_DIR] [FILTER]
#       (default build/release, BM_HostToController/27)
#
# Needs perf with the syscalls tracepoints (root, or perf_event_paranoid
# low enough). Environment: MIN_TIME (0.3). Samples outside libce (the
# benchmark's own peers and the library) are counted as "(outside libce)".
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
FILTER="${2:-BM_HostToController/27}"
MIN_TIME="${MIN_TIME:-0.3}"
BENCH="$BUILD/bin/transport_bench"
[ -x "$BENCH" ] || { echo "futex_sites.sh: $BENCH is missing (cmake --build --preset release)" >&2; exit 2; }
command -v perf > /dev/null || { echo "futex_sites.sh: perf is not installed" >&2; exit 2; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
perf record -q -e syscalls:sys_enter_futex --call-graph dwarf,16384 -o "$WORK/perf.data" -- \
    "$BENCH" --benchmark_filter="$FILTER" --benchmark_min_time="$MIN_TIME" \
    --benchmark_format=json > "$WORK/bench.json" 2> "$WORK/perf.err" ||
    { cat "$WORK/perf.err" >&2; exit 1; }
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# Each pair of a host-to-controller or controller-to-host case is one batch
# of 256 driver packets (kBatch in transport_bench.cpp).
packets=$(awk '/"pairs":/ { v = $2; gsub(/,/, "", v); n += v } END { print n * 256 }' "$WORK/bench.json")
echo "driver packets: $packets"
perf script -i "$WORK/perf.data" 2> /dev/null |
    awk -v packets="$packets" '
        function flush() {
            if (!started) return
            key = outer == "" ? "(outside libce)" : outer " > " inner
            count[key]++; total++
            started = 0; outer = ""; inner = ""; left = 0
        }
        /syscalls:sys_enter_futex/ { flush(); started = 1; next }
        /^$/ { flush(); next }
        # Frames run from the innermost out; the first stretch in libce is
        # the platform call (a thread start further out is not).
        started && !left && /libce\.so/ { fn = $0; sub(/^[ \t]*[0-9a-f]+ /, "", fn)
                                          sub(/ \([^()]*\)$/, "", fn); sub(/\+0x[0-9a-f]+$/, "", fn)
                                          if (inner == "") inner = fn
                                          outer = fn; next }
        started && inner != "" { left = 1 }
        END {
            flush()
            printf "%8s %10s  %s\n", "calls", "per packet", "platform call > function"
            for (k in count) printf "%8d %10.3f  %s\n", count[k], packets ? count[k] / packets : 0, k | "sort -rn"
            close("sort -rn")
            printf "%8d %10.3f  all\n", total, packets ? total / packets : 0
        }'
