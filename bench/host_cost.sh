#!/bin/bash
# What a received packet costs in qzv-host, thread by thread, so that the
# host software's share (the stack stand-in and the H4 endpoint) is told
# apart from the driver's: the simulator sends ACL packets as fast as its
# paced line goes (the init script's 921600 baud) for SECONDS_PER_RUN
# seconds, and the CPU each of qzv-host's threads used meanwhile (from
# /proc/PID/task/*/schedstat, in nanoseconds) is divided by the packets the
# simulator sent. Each size runs twice: without --h4 (the stand-in takes
# every packet and keeps it) and with --h4 and a client that reads the byte
# stream and throws it away (the endpoint writes each packet to it).
#
#   bench/host_cost.sh [BUILD_DIR]          (default build/release)
#
# Environment: CORES (qzv-host's cores, as taskset -c takes them; 9-11),
# SIZES (ACL payload sizes; "27 1021"), SECONDS_PER_RUN (5).
#
# Threads: ce-thread is the platform's (the driver's dispatch thread, and a
# recovery's while one runs); stack-reader the stand-in's reader, which
# calls the driver's ReadPacket (the caller's half of the hand-off), then
# records and routes the packet; h4-endpoint the endpoint's; main and
# ctl-server the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
B="$BUILD/bin"
CORES="${CORES:-9-11}"
SIZES="${SIZES:-27 1021}"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-5}"
for p in qzv-host qzv-sim; do
    [ -x "$B/$p" ] || { echo "host_cost.sh: $B/$p is missing (cmake --build --preset release)" >&2; exit 2; }
done
command -v python3 > /dev/null || { echo "host_cost.sh: python3 is missing" >&2; exit 2; }

WORK="$(mktemp -d)"
HOST=
CLIENT=
cleanup() {
    [ -n "$CLIENT" ] && kill "$CLIENT" 2> /dev/null
    [ -n "$HOST" ] && kill -INT "$HOST" 2> /dev/null && wait "$HOST" 2> /dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# Per thread name: CPU nanoseconds so far, summed over threads of that name.
cpu_by_thread() {
    for t in /proc/"$1"/task/*; do
        name=$(cat "$t/comm" 2> /dev/null) || continue
        ns=$(cut -d' ' -f1 "$t/schedstat" 2> /dev/null) || continue
        [ "$(basename "$t")" = "$1" ] && name=main
        echo "$name $ns"
    done | awk '{ s[$1] += $2 } END { for (n in s) print n, s[n] }' | sort
}

sent() { "$B/qzv-sim" --control "$1" stats | sed -n 's/.* acl_out=\([0-9]*\).*/\1/p'; }

echo "qzv-host on cores $CORES, ${SECONDS_PER_RUN} s a run, load $(cut -d' ' -f1 /proc/loadavg) at the start"
echo
echo "| payload | H4 client | packets/s | ce-thread | stack-reader | h4-endpoint | main, ctl-server | all threads |"
echo "|---|---|---|---|---|---|---|---|"
for size in $SIZES; do
    for mode in none h4; do
        run="$WORK/$size-$mode"
        mkdir -m 700 -p "$run/ctl"
        args=(--ctl "$run/ctl/h.ctl" --driver-log /dev/null --sim-arg --pace)
        [ "$mode" = h4 ] && args+=(--h4 "unix:$run/h4.sock")
        taskset -c "$CORES" "$B/qzv-host" "${args[@]}" > "$run/host.out" 2>&1 &
        HOST=$!
        for _ in $(seq 100); do grep -q '^ready' "$run/host.out" && break; sleep 0.1; done
        if ! grep -q '^ready' "$run/host.out"; then
            echo "host_cost.sh: qzv-host did not come up:" >&2
            cat "$run/host.out" >&2
            exit 1
        fi
        SIM=$(sed -n 's/^sim-control: //p' "$run/host.out")
        if [ "$mode" = h4 ]; then
            python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
while s.recv(65536):
    pass
' "$run/h4.sock" &
            CLIENT=$!
            for _ in $(seq 50); do grep -q 'h4: client connected' "$run/host.out" && break; sleep 0.1; done
        fi
        "$B/qzv-sim" --control "$SIM" acl source "$size" 0 1 > /dev/null
        sleep 1  # the line at its rate
        before_pkts=$(sent "$SIM")
        cpu_by_thread "$HOST" > "$run/before"
        sleep "$SECONDS_PER_RUN"
        after_pkts=$(sent "$SIM")
        cpu_by_thread "$HOST" > "$run/after"
        "$B/qzv-sim" --control "$SIM" acl sink 1 > /dev/null
        [ -n "$CLIENT" ] && { kill "$CLIENT" 2> /dev/null || true; wait "$CLIENT" 2> /dev/null || true; CLIENT=; }
        kill -INT "$HOST" 2> /dev/null || true
        wait "$HOST" 2> /dev/null || true
        HOST=
        packets=$((after_pkts - before_pkts))
        join "$run/before" "$run/after" | awk -v n="$packets" -v s="$SECONDS_PER_RUN" -v size="$size" -v mode="$mode" '
            { us[$1] = ($3 - $2) / 1000 / (n > 0 ? n : 1); all += us[$1] }
            END {
                printf "| %d B | %s | %.0f | %.1f | %.1f | %s | %.1f | %.1f |\n", size,
                       mode == "h4" ? "reads everything" : "none", n / s, us["ce-thread"],
                       us["stack-reader"], ("h4-endpoint" in us) ? sprintf("%.1f", us["h4-endpoint"]) : "-",
                       us["main"] + us["ctl-server"], all }'
    done
done
echo
echo "(CPU in microseconds a packet; the simulator is another process and not counted.)"
