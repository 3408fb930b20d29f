#!/bin/sh
# Runs a build's whole test suite several times in a row on two cores with
# a CPU load generator on the same cores, as a loaded CI machine would.
#   scripts/test-under-load.sh PRESET RUNS [ctest options...]
# Stops at the first failing run. QZV_LOAD_CORES picks the two cores
# (default 0,1), so that two builds, or two series of one, can run side by
# side. Needs stress-ng (scripts/install-deps.sh).
set -eu
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
    echo "usage: scripts/test-under-load.sh PRESET RUNS [ctest options...]" >&2
    exit 2
fi
preset=$1
runs=$2
shift 2
if [ ! -d "build/$preset" ]; then
    echo "test-under-load.sh: build/$preset is not built (cmake --workflow --preset $preset)" >&2
    exit 2
fi
cores=${QZV_LOAD_CORES:-0,1}
# Named by the cores too, so that runs side by side keep their own logs.
log_prefix="build/$preset/load-run-$(echo "$cores" | tr ',' '-')"
stress-ng --cpu 2 --taskset "$cores" --quiet &
load=$!
trap 'kill $load 2>/dev/null; wait $load 2>/dev/null || true' EXIT INT TERM
i=1
while [ "$i" -le "$runs" ]; do
    start=$(date +%s)
    if ! taskset -c "$cores" ctest --test-dir "build/$preset" -j2 --output-on-failure "$@" \
        >"$log_prefix-$i.log" 2>&1; then
        echo "run $i of $runs failed ($log_prefix-$i.log):"
        grep -E '\*\*\*(Failed|Timeout)|Failed  |Timeout' "$log_prefix-$i.log" | head -n 20
        exit 1
    fi
    echo "run $i of $runs passed in $(( $(date +%s) - start )) s, load $(cut -d' ' -f1 /proc/loadavg)"
    i=$((i + 1))
done
