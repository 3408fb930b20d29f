#!/bin/bash
# Paced runs through qzv-host with something else going on: each case is one
# run of SECONDS seconds (default 10) at the init script's 921600 baud, the
# simulator sending 1021-byte ACL packets as fast as the line goes, and from
# the third second on the case's disturbance. Per case one line: packets per
# second, the rate the simulator's line was at each second, and how many
# opens and recoveries the driver logged.
#
#   bench/line/perturb.sh [BUILD_DIR] [CASE...]      (default build/release, all cases)
#
# Cases: baseline stats raw-reset test-mode power sleep reset-pulse garbage
# load intruder. "intruder" is another process that opens the pty and sets
# 115200, as a stale port path of another program would: the rate falls to
# exactly the 115200-baud rate with nothing in the driver's log.
set -u
BUILD=${1:-build/release}; [ $# -gt 0 ] && shift
B=$BUILD/bin
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
CORES=${CORES:-9-11}
CASES=${*:-baseline stats raw-reset test-mode power sleep reset-pulse garbage load intruder}
for p in qzv-host qzv-sim qzv-ctl; do
    [ -x "$B/$p" ] || { echo "perturb.sh: $B/$p is missing; build it first" >&2; exit 2; }
done

disturb() {
    case $1 in
    baseline) true ;;
    stats) for i in $(seq 50); do "$B/qzv-ctl" --ctl "$CTL" stats >/dev/null; sleep 0.1; done ;;
    raw-reset) for i in 1 2 3; do "$B/qzv-ctl" --ctl "$CTL" write 01030c00; sleep 1; done ;;
    test-mode) "$B/qzv-ctl" --ctl "$CTL" test-mode on; sleep 1; "$B/qzv-ctl" --ctl "$CTL" test-mode off ;;
    power) for i in 1 2; do "$B/qzv-ctl" --ctl "$CTL" set D4; sleep 0.5; "$B/qzv-ctl" --ctl "$CTL" set D0; sleep 1; done ;;
    sleep) for i in $(seq 8); do "$B/qzv-sim" --control "$SIM" sleep-now; sleep 0.5; done ;;
    reset-pulse) for i in 1 2 3; do "$B/qzv-sim" --control "$SIM" reset-line 0; sleep 0.2
                     "$B/qzv-sim" --control "$SIM" reset-line 1; sleep 1; done ;;
    garbage) "$B/qzv-sim" --control "$SIM" garbage ;;
    load) timeout 5 stress-ng --cpu 6 --taskset "$CORES" --quiet ;;
    intruder) sleep 1; stty -F "$PTY" 115200 ;;
    *) echo "unknown case $1" >&2; return 2 ;;
    esac
}

for name in $CASES; do
    dir=$(mktemp -d); mkdir -m 700 "$dir/ctl"
    taskset -c "$CORES" "$B/qzv-host" --ctl "$dir/ctl/h.ctl" --driver-log "$dir/driver.log" \
        --sim-arg --pace > "$dir/host.out" 2>&1 &
    host=$!
    for i in $(seq 100); do grep -q '^ready' "$dir/host.out" && break; sleep 0.1; done
    if ! grep -q '^ready' "$dir/host.out"; then
        echo "$name: the host did not come up"; cat "$dir/host.out"; kill "$host"; continue
    fi
    SIM=$(sed -n 's/^sim-control: //p' "$dir/host.out"); PTY=$(sed -n 's/^pty: //p' "$dir/host.out")
    CTL=$dir/ctl/h.ctl
    "$B/qzv-sim" --control "$SIM" acl source 1021 0 1 >/dev/null
    sent() { "$B/qzv-sim" --control "$SIM" stats | sed -n 's/.* acl_out=\([0-9]*\).*/\1/p'; }
    prev=$(sent); rates=""; bauds=""; job=""
    for s in $(seq "$SECONDS_PER_RUN"); do
        [ "$s" = 3 ] && { (timeout 6 bash -c "$(declare -f disturb); B=$B SIM=$SIM PTY=$PTY CTL=$CTL CORES=$CORES disturb $name" \
                           > "$dir/disturb.out" 2>&1) & job=$!; }
        sleep 1
        cur=$(sent); rates="$rates $((cur - prev))"; prev=$cur
        bauds="$bauds $("$B/qzv-sim" --control "$SIM" line | sed -n 's/^ok baud=\([0-9]*\).*/\1/p')"
    done
    [ -n "$job" ] && wait "$job"
    kill -TERM "$host"; wait "$host" 2>/dev/null
    logged=$(grep -c -e "+++ HCI_OpenConnection +++" -e "RECOVER BT" "$dir/driver.log")
    echo "$name | packets/s:$rates | baud:$bauds | opens and recoveries logged: $logged"
    [ -s "$dir/disturb.out" ] && sed "s/^/    $name: /" "$dir/disturb.out" | head -5
    rm -rf "$dir"
done
