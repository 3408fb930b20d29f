#!/bin/bash
# The instructions the driver's threads and its callers execute per packet,
# counted by callgrind (valgrind): the same on every run of one build, so a
# change in the driver's or the platform's path shows to the instruction,
# where times move with the machine. Runs BM_PacketCosts and
# BM_RoundTripCosts on one core (a spin there is no help, so none runs) and
# prints, per case, the instructions of the driver's side per packet and the
# share of each platform call in them.
#
#   bench/instructions.sh [BUILD_DIR] [CASES]
#       (default build/release; CASES a benchmark filter, default every
#       BM_PacketCosts and BM_RoundTripCosts case)
#
# Environment: CORE (the core to run on, 0). The counts include the 200
# warm-up packets (kWarmUp in cost_bench.cpp), so they are over 2200.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
CASES="${2:-BM_(PacketCosts|RoundTripCosts)}"
CORE="${CORE:-0}"
BENCH="$BUILD/bin/transport_bench"
[ -x "$BENCH" ] || { echo "instructions.sh: $BENCH is missing (cmake --build --preset release)" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 2; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

names=$("$BENCH" --benchmark_list_tests --benchmark_filter="$CASES")
[ -n "$names" ] || { echo "instructions.sh: no case matches $CASES" >&2; exit 2; }
echo "| case | instructions a packet | ReadFile | WriteFile | WaitCommEvent | SetCommMask | SetEvent | WaitForSingleObject | the driver's own |"
echo "|---|---|---|---|---|---|---|---|---|"
i=0
for name in $names; do
    i=$((i + 1))
    filter="^${name}\$"
    taskset -c "$CORE" valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.$i" \
        "$BENCH" --benchmark_filter="$filter" > "$WORK/out.$i" 2>&1 ||
        { cat "$WORK/out.$i" >&2; exit 1; }
    callgrind_annotate --inclusive=yes "$WORK/cg.$i" > "$WORK/cg.$i.txt" 2> /dev/null
    python3 - "$WORK/cg.$i.txt" "$name" <<'EOF'
import re
import sys

PACKETS = 2200  # kWarmUp + kPackets of cost_bench.cpp
inclusive = {}
for line in open(sys.argv[1]):
    m = re.match(r'\s*([\d,]+) \([^)]*\)\s+\S*?:(.*?)(?: \[.*)?$', line)
    if m:
        inclusive.setdefault(m.group(2), int(m.group(1).replace(',', '')))

def cost(prefix):
    return sum(v for k, v in inclusive.items() if k == prefix or k.startswith(prefix + '('))

# The driver's side: its dispatch thread and its callers' calls; spins
# (none on one core) are left out.
driver = (cost('DispatchThread') + cost('ReadPacket') + cost('WritePacket')
          - cost('SpinOn'))
calls = [cost(c) for c in ('ReadFile', 'WriteFile', 'WaitCommEvent', 'SetCommMask',
                           'SetEvent', 'WaitForSingleObject')]
own = driver - sum(calls)
cells = [f"{driver / PACKETS:.0f}"] + [f"{c / PACKETS:.0f}" for c in calls] + [f"{own / PACKETS:.0f}"]
print(f"| {sys.argv[2].split('/iterations')[0]} | " + " | ".join(cells) + " |")
EOF
done
