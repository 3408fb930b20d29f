#!/bin/bash
# Prints the performance tables: the unpaced ratios (driver, raw and floor
# side by side in each run), the counts a packet costs, the paced line's
# rate and CPU per packet, idle CPU, heap allocations and bring-up; each
# figure in every setting of one run: on one core, on several, and on the
# same several cores beside a CPU load (stress-ng), with the cores and the
# load average printed. A figure is the median over the runs with its range.
#
#   bench/run.sh [BUILD_DIR]          (default build/release)
#
# Environment:
#   ONE_CORE     the core of the one-core setting (the first this shell may use)
#   MANY_CORES   the cores of the other two (the next four it may use), as taskset -c takes them
#   STRESS       the load beside the last setting: stress-ng --cpu-load percent on each of
#                MANY_CORES (50; 0 leaves that setting out)
#   SETTINGS     which settings, of "one many loaded" (all three)
#   RUNS         transport_bench runs per setting (3); MIN_TIME its --benchmark_min_time (0.2)
#   FILTER       transport_bench cases (the main ones and the counts)
#   LINE_PAIRS   driver/raw pairs per line case (2); LINE_SECONDS each measured phase (0.5)
#   LINE_FILTER  line cases (921600 and 4000000 baud, 27 and 1021 bytes, both ways;
#                BM_Line for all 18; NONE for none)
#   BRINGUPS     qzv-host bring-ups timed, on ONE_CORE (20; 0 skips them); IDLE=0 skips
#                the 5-second idle case
# About four minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
BIN="$BUILD/bin"
mapfile -t ALLOWED < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
ONE_CORE="${ONE_CORE:-${ALLOWED[0]}}"
if [ -z "${MANY_CORES:-}" ]; then
    n=${#ALLOWED[@]}
    if [ "$n" -ge 5 ]; then
        MANY_CORES="$(IFS=,; echo "${ALLOWED[*]:1:4}")"
    else
        MANY_CORES="$(IFS=,; echo "${ALLOWED[*]}")"
    fi
fi
STRESS="${STRESS:-50}"
SETTINGS="${SETTINGS:-one many loaded}"
RUNS="${RUNS:-3}"
MIN_TIME="${MIN_TIME:-0.2}"
FILTER="${FILTER:-BM_(ControllerToHost|HostToController)/|BM_CommandRoundTripFloor/2|Costs}"
LINE_PAIRS="${LINE_PAIRS:-2}"
LINE_SECONDS="${LINE_SECONDS:-0.5}"
LINE_FILTER="${LINE_FILTER:-BM_Line.*/(921600|4000000)/(27|1021)/}"
BRINGUPS="${BRINGUPS:-20}"
IDLE="${IDLE:-1}"
for program in transport_bench line_bench qzv-host; do
    if [ ! -x "$BIN/$program" ]; then
        echo "run.sh: $BIN/$program is missing (cmake --preset release && cmake --build --preset release)" >&2
        exit 2
    fi
done
if [ "$STRESS" != 0 ] && [[ " $SETTINGS " == *" loaded "* ]] && ! command -v stress-ng > /dev/null; then
    echo "run.sh: stress-ng is missing (apt-get install stress-ng), or set STRESS=0" >&2
    exit 2
fi
WORK="$(mktemp -d)"
STRESS_PID=
cleanup() {
    [ -n "$STRESS_PID" ] && kill "$STRESS_PID" 2> /dev/null && wait "$STRESS_PID" 2> /dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
load1() { cut -d' ' -f1 /proc/loadavg; }

ran=()
for setting in $SETTINGS; do
    case "$setting" in
        one) cores="$ONE_CORE"; stress=0 ;;
        many) cores="$MANY_CORES"; stress=0 ;;
        loaded) cores="$MANY_CORES"; stress="$STRESS"; [ "$stress" = 0 ] && continue ;;
        *) echo "run.sh: unknown setting $setting (one, many, loaded)" >&2; exit 2 ;;
    esac
    mkdir -p "$WORK/$setting"
    ncores=$(taskset -c "$cores" nproc)
    if [ "$stress" != 0 ]; then
        taskset -c "$cores" stress-ng --cpu "$ncores" --cpu-load "$stress" --quiet &
        STRESS_PID=$!
        sleep 1
    fi
    {
        echo "cores=$cores ($ncores)"
        [ "$stress" != 0 ] && echo "stress=stress-ng --cpu $ncores --cpu-load $stress"
        echo "load_before=$(load1)"
        echo "runs=$RUNS"
    } > "$WORK/$setting/info"
    for i in $(seq 1 "$RUNS"); do
        echo "$setting (cores $cores): transport_bench run $i of $RUNS ..." >&2
        taskset -c "$cores" "$BIN/transport_bench" --benchmark_filter="$FILTER" \
            --benchmark_min_time="$MIN_TIME" --benchmark_format=json > "$WORK/$setting/transport_$i.json" 2> /dev/null
    done
    if [ "$LINE_FILTER" != NONE ]; then
        echo "$setting (cores $cores): line_bench ($LINE_PAIRS pairs of ${LINE_SECONDS} s per case) ..." >&2
        taskset -c "$cores" "$BIN/line_bench" --benchmark_filter="$LINE_FILTER" --line_pairs="$LINE_PAIRS" \
            --line_seconds="$LINE_SECONDS" --benchmark_format=json > "$WORK/$setting/line.json" 2> /dev/null || true
    fi
    echo "load_after=$(load1)" >> "$WORK/$setting/info"
    if [ -n "$STRESS_PID" ]; then
        kill "$STRESS_PID" 2> /dev/null || true
        wait "$STRESS_PID" 2> /dev/null || true
        STRESS_PID=
    fi
    ran+=("$setting")
done

if [ "$IDLE" != 0 ]; then
    echo "idle CPU (cores $ONE_CORE) ..." >&2
    taskset -c "$ONE_CORE" "$BIN/transport_bench" --benchmark_filter=BM_IdleCpu --benchmark_format=json \
        > "$WORK/idle.json" 2> /dev/null
fi
: > "$WORK/bringup"
for i in $(seq 1 "$BRINGUPS"); do
    taskset -c "$ONE_CORE" "$BIN/qzv-host" --driver-log /dev/null --ctl "$WORK/ctl$i" > "$WORK/host.out" 2>&1 &
    host=$!
    for _ in $(seq 1 100); do
        grep -q '^ready' "$WORK/host.out" && break
        sleep 0.05
    done
    kill -INT "$host" 2> /dev/null || true
    wait "$host" || true
    sed -n 's/^bring-up: .* in \([0-9]*\) ms$/\1/p' "$WORK/host.out" >> "$WORK/bringup"
done

echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
python3 bench/report.py "$WORK" "${ran[@]}"
