#!/bin/sh
# Runs one fuzz target of the fuzz preset for a while on its seed corpus.
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   scripts/fuzz.sh all SECONDS      each target in turn
# TARGET is the name without "fuzz_" (reg_file, script_image, script_text,
# event_log, registry_params, receive_path). New inputs go to
# build/fuzz/corpus/TARGET (the checked-in seeds stay as they are), crashes
# to build/fuzz/artifacts/TARGET/. Exit status: 0 when nothing was found.
set -eu
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
    echo "usage: scripts/fuzz.sh TARGET|all SECONDS [libFuzzer options...]" >&2
    exit 2
fi
target=$1
seconds=$2
shift 2
if [ "$target" = all ]; then
    status=0
    for t in reg_file script_image script_text event_log registry_params receive_path; do
        "$0" "$t" "$seconds" "$@" || status=1
    done
    exit $status
fi
binary=build/fuzz/bin/fuzz_$target
seeds=fuzz/corpus/$target
if [ ! -d "$seeds" ]; then
    echo "fuzz.sh: no target '$target' (no $seeds)" >&2
    exit 2
fi
if [ ! -x "$binary" ]; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz
fi
corpus=build/fuzz/corpus/$target
artifacts=build/fuzz/artifacts/$target
mkdir -p "$corpus" "$artifacts"
log=build/fuzz/$target.log
echo "=== fuzz_$target for ${seconds} s (log: $log)"
status=0
"$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$@" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
# The figures: executions, their rate, and the coverage reached; the rate
# of the targets that run threads depends on how busy the machine is.
grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
if [ -r /proc/loadavg ]; then
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
if [ $status -ne 0 ]; then
    grep -E 'property failed|ERROR:|SUMMARY' "$log" | head -n 5 >&2 || true
    echo "fuzz_$target found a fault: see $log and $artifacts/" >&2
fi
exit $status
