#!/bin/bash
# The GATT scenario between two third-party BLE stacks through two
# instances of our driver on BlueZ's emulator:
#
#   noble --h4 pty-- qzv-host --port-- adapter --+
#                                                 btvirt -s (one radio)
#   bleno --h4 pty-- qzv-host --port-- adapter --+
#
# Usage: gatt_scenario.sh BUILD_DIR plain|sleep honour|ignore
#   sleep:  the adapters offer sleep after 40 ms of quiet line and the
#           driver sends its sleep-mode configuration (WakeUpOnStart 1)
#   honour: the central keeps the HCI command credit itself; ignore: it
#           sends its commands without waiting, as noble does
# Passes when both stacks complete the scenario, every byte checked on both
# sides; neither driver log has an error line; each stack's every command
# (its capture at the driver's entry points, read with tshark) got exactly
# one Command Complete or Command Status and no answer came for a command
# it did not send; with sleep, both lines slept and woke. Exit 77 (skipped)
# only when a tool cannot run here.
set -u
BUILD=$(cd "$1" && pwd)
MODE=$2
CREDIT=$3
HERE=$(cd "$(dirname "$0")" && pwd)
NODE_DIR=$HERE/node
LIMIT=${QZV_SCENARIO_SECONDS:-45}

# Where the tools must be there (CI sets QZV_REQUIRE_INTEROP=1), a missing
# one fails the case instead of skipping it.
skip() {
    if [ "${QZV_REQUIRE_INTEROP:-0}" = 1 ]; then echo "FAILED (required): $*"; exit 1; fi
    echo "SKIPPED: $*"; exit 77
}
for tool in btvirt node tshark; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
[ -d "$NODE_DIR/node_modules/@stoprocent/noble" ] && [ -d "$NODE_DIR/node_modules/@stoprocent/bleno" ] ||
    skip "noble and bleno are not installed in $NODE_DIR (scripts/install-deps.sh runs npm ci there)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qzv-interop.XXXXXX")
chmod 700 "$WORK"
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    wait 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
FAILED=0
fail() { echo "FAIL: $*"; FAILED=1; }

# Waits (bounded) until FILE has a line matching PATTERN.
wait_line() {
    local file=$1 pattern=$2 seconds=$3
    for _ in $(seq $((seconds * 20))); do
        grep -q "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "no \"$pattern\" in $file within $seconds s:"; cat "$file"
    return 1
}

# btvirt serves fixed paths in /tmp: in a mount namespace of its own its
# /tmp is this run's folder, so runs do not meet; where namespaces are not
# allowed it takes the real /tmp.
SOCKETS=$WORK/bt
mkdir "$SOCKETS"
PRELOAD=$BUILD/lib/libqzv_alg_preload.so
if unshare -m --propagation private true 2>/dev/null; then
    # The stand-in is opened before the mount, which hides a build tree
    # under /tmp; btvirt's loader takes it through the open descriptor.
    unshare -m --propagation private sh -c \
        "exec 9<'$PRELOAD' && mount --bind '$SOCKETS' /tmp && LD_PRELOAD=/proc/self/fd/9 exec btvirt -s" \
        >"$WORK/btvirt.log" 2>&1 &
else
    SOCKETS=/tmp
    LD_PRELOAD=$PRELOAD btvirt -s >"$WORK/btvirt.log" 2>&1 &
fi
PIDS+=($!)
for _ in $(seq 100); do [ -S "$SOCKETS/bt-server-le" ] && break; sleep 0.05; done
[ -S "$SOCKETS/bt-server-le" ] || { echo "btvirt serves no $SOCKETS/bt-server-le"; cat "$WORK/btvirt.log"; exit 1; }

IDLE=()
REG=()
if [ "$MODE" = sleep ]; then
    IDLE=(--idle-sleep 40)
    printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1]\n"WakeUpOnStart"=dword:00000001\n' \
        >"$WORK/sleep.reg"
    REG=(--reg "$WORK/sleep.reg")
fi

# One driver instance per stack, each on its own virtual controller.
for side in central peripheral; do
    "$BUILD/bin/qzv-btvirt-adapter" --socket "$SOCKETS/bt-server-le" "${IDLE[@]}" >"$WORK/$side-adapter.log" 2>&1 &
    PIDS+=($!)
    eval "${side}_adapter=$!"
    wait_line "$WORK/$side-adapter.log" '^ready' 5 || exit 1
    port=$(sed -n 's/^pty: //p' "$WORK/$side-adapter.log")
    "$BUILD/bin/qzv-host" --port "$port" --h4 pty "${REG[@]}" --ctl "$WORK/$side.ctl" \
        --driver-log "$WORK/$side-driver.log" --btsnoop "$WORK/$side.btsnoop" \
        --event-log "$WORK/$side.celog" >"$WORK/$side-host.log" 2>&1 &
    PIDS+=($!)
    eval "${side}_host=$!"
done
for side in central peripheral; do
    wait_line "$WORK/$side-host.log" '^ready' 15 || exit 1
done
central_h4=$(sed -n 's/^h4: pty://p' "$WORK/central-host.log")
peripheral_h4=$(sed -n 's/^h4: pty://p' "$WORK/peripheral-host.log")

export QZV_SCENARIO_SECONDS=$LIMIT
(cd "$NODE_DIR" && BLUETOOTH_HCI_SOCKET_UART_PORT=$peripheral_h4 exec timeout $((LIMIT + 5)) node peripheral.js) \
    >"$WORK/peripheral.log" 2>&1 &
peripheral_pid=$!
wait_line "$WORK/peripheral.log" 'peripheral: advertising' 20 || fail "the peripheral does not advertise"
QZV_CENTRAL_CREDIT=$CREDIT
export QZV_CENTRAL_CREDIT
(cd "$NODE_DIR" && BLUETOOTH_HCI_SOCKET_UART_PORT=$central_h4 exec timeout $((LIMIT + 5)) node central.js) \
    >"$WORK/central.log" 2>&1
central_rc=$?
wait $peripheral_pid
peripheral_rc=$?
cat "$WORK/central.log" "$WORK/peripheral.log"
[ $central_rc = 0 ] && grep -q '^central: done' "$WORK/central.log" || fail "the central did not complete (exit $central_rc)"
[ $peripheral_rc = 0 ] && grep -q 'peripheral: .* done' "$WORK/peripheral.log" ||
    fail "the peripheral did not complete (exit $peripheral_rc)"

# The hosts close their transports; the adapters print their counts.
for side in central peripheral; do
    eval "host=\$${side}_host adapter=\$${side}_adapter"
    kill -TERM "$host"
    wait "$host" || fail "$side: qzv-host exited $?"
    kill -TERM "$adapter"
    wait "$adapter"
done

if grep -q '^alg-preload:' "$WORK/btvirt.log"; then
    echo "AF_ALG: the kernel has none; btvirt's AES-ECB and AES-CMAC came from the OpenSSL stand-in"
else
    echo "AF_ALG: the kernel's own"
fi

for side in central peripheral; do
    log=$WORK/$side-driver.log
    if grep -n -E 'ERROR|Failed|RECOVER|timeout' "$log"; then
        fail "$side: error lines in the driver log"
    fi
    grep -h '^adapter:' "$WORK/$side-adapter.log"
    grep -q '^adapter: error' "$WORK/$side-adapter.log" && fail "$side: the adapter saw the protocol broken"
    if [ "$MODE" = sleep ]; then
        counts=$(grep '^adapter: vendor' "$WORK/$side-adapter.log")
        sleeps=$(sed -n 's/.* sleeps \([0-9]*\),.*/\1/p' <<<"$counts")
        wakes=$(sed -n 's/.*controller wake-ups \([0-9]*\),.*/\1/p' <<<"$counts")
        # The central's controller wakes the driver for each notification
        # that comes while its line sleeps.
        [ "${sleeps:-0}" -gt 0 ] && { [ "$side" = peripheral ] || [ "${wakes:-0}" -gt 0 ]; } ||
            fail "$side: the line did not sleep and wake ($counts)"
    fi
    # Each command the stack wrote, answered once by a Command Complete
    # or Command Status of its opcode; no answer without its command
    # (opcode 0 gives credit only).
    tshark -r "$WORK/$side.btsnoop" -T fields -e frame.number -e hci_h4.direction -e bthci_cmd.opcode \
        -e bthci_evt.code -e bthci_evt.opcode >"$WORK/$side.flow" 2>"$WORK/$side.tshark.err" ||
        fail "$side: tshark cannot read the capture"
    awk -F '\t' -v side="$side" '
        $2 == "0x00" && $3 != "" { pending[$3]++; sent++; next }
        $2 == "0x01" && ($4 == "0x0e" || $4 == "0x0f") && $5 != "" && $5 != "0x0000" {
            if (pending[$5] > 0) { pending[$5]--; answered++ }
            else { printf "%s: frame %s answers %s, which the stack did not send (or was answered already)\n", side, $1, $5; bad++ }
        }
        END {
            for (op in pending) if (pending[op] > 0) { printf "%s: %d command(s) %s unanswered\n", side, pending[op], op; bad++ }
            printf "%s: %d commands, %d answered once\n", side, sent, answered
            exit bad > 0
        }' "$WORK/$side.flow" || fail "$side: commands and answers do not pair up"
done
[ $FAILED = 0 ] && echo "PASSED: $MODE, the central ${CREDIT}s the credit" && exit 0
KEEP=1
exit 1
