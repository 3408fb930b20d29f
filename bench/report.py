#!/usr/bin/env python3
"""Prints bench/run.sh's tables from its work directory.

   bench/report.py WORK SETTING...

WORK/SETTING/ holds what run.sh left for one setting (cores, load):
transport_N.json (one per run), line.json, info (key=value lines), and
WORK/bringup and WORK/idle.json. Each figure is the median over the runs
with its range (min-max), a ratio's per-run value being that run's median
over its pairs; a range wider than 25% of the median either way is marked.
"""
import json
import os
import statistics
import sys


def load(path):
    try:
        with open(path) as f:
            return json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return []


def by_name(benchmarks):
    out = {}
    for b in benchmarks:
        name = b["name"].split("/manual_time")[0].split("/iterations:")[0]
        out.setdefault(name, []).append(b)
    return out


def spread(values, fmt="%.2f", mark=True):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    m = statistics.median(values)
    lo, hi = min(values), max(values)
    text = (fmt + " (" + fmt + "-" + fmt + ")") % (m, lo, hi)
    if mark and m > 0 and (lo < 0.75 * m or hi > 1.25 * m):
        text += " !"
    return text


def counter(runs, name, key):
    return [b.get(key) for b in runs.get(name, []) if key in b]


def info(work, setting):
    out = {}
    try:
        with open(os.path.join(work, setting, "info")) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                out[k] = v
    except OSError:
        pass
    return out


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


UNPACED = [
    ("controller to host", "BM_ControllerToHost", [1021, 251, 27]),
    ("host to controller", "BM_HostToController", [1021, 251, 27]),
]

# Counts a packet costs, with the least the hand-off's contract allows (the
# dispatch thread owns the port; a caller's call hands off to it and back):
# bench/transport/README.md works them out.
COUNTS = [
    ("ReadFile", "ReadFile"), ("WriteFile", "WriteFile"), ("WaitCommEvent", "WaitCommEvent"),
    ("SetCommMask", "SetCommMask"), ("SetEvent", "SetEvent"),
    ("WaitForSingleObject", "WaitForSingleObject"), ("wake-ups", "wait_woken"),
    ("kernel timers", "wait_timer"),
    ("copies", "copies"), ("serial syscalls", "serial_syscalls"),
    ("voluntary switches", "switches_voluntary"), ("involuntary switches", "switches_involuntary"),
    ("core runs", "core_runs"), ("raw syscalls", "raw_syscalls"), ("raw core runs", "raw_core_runs"),
]
COST_CASES = [("controller to host %d B" % n, "BM_PacketCosts/0/%d" % n) for n in (27, 251, 1021)] + \
             [("host to controller %d B" % n, "BM_PacketCosts/1/%d" % n) for n in (27, 251, 1021)] + \
             [("command round trip", "BM_RoundTripCosts")]


def main():
    work, settings = sys.argv[1], sys.argv[2:]
    runs = {}
    lines = {}
    for s in settings:
        files = sorted(f for f in os.listdir(os.path.join(work, s)) if f.startswith("transport_"))
        bench = []
        for f in files:
            bench += load(os.path.join(work, s, f))
        runs[s] = by_name(bench)
        lines[s] = by_name(load(os.path.join(work, s, "line.json")))

    print("Settings (each figure: median over the runs, range min-max; ! = range beyond +-25% of the median):")
    print()
    table(["setting", "cores", "CPU load beside", "load1 before", "load1 after", "runs"],
          [[s, info(work, s).get("cores", "?"), info(work, s).get("stress", "none"),
            info(work, s).get("load_before", "?"), info(work, s).get("load_after", "?"),
            info(work, s).get("runs", "?")] for s in settings])

    print("Unpaced, packets per second as ratios (driver/floor goal >= 0.9; round trip as times, goal <= 1.11):")
    print()
    rows = []
    for label, bm, sizes in UNPACED:
        for n in sizes:
            name = "%s/%d" % (bm, n)
            for metric, key in (("driver/raw", "ratio_median"), ("floor/raw", "floor_ratio_median"),
                                ("driver/floor", "driver_vs_floor_median")):
                rows.append(["%s %d B" % (label, n), metric] +
                            [spread(counter(runs[s], name, key)) for s in settings])
    rt = "BM_CommandRoundTripFloor/2"
    for metric, key in (("driver/raw", "driver_ratio_median"), ("floor/raw", "ratio_median"),
                        ("driver/floor", "driver_vs_floor_median")):
        rows.append(["command round trip (times)", metric] + [spread(counter(runs[s], rt, key)) for s in settings])
    table(["case", "ratio"] + settings, rows)

    for s in settings:
        print("Counts per packet (per round trip), setting %s (cores %s):" % (s, info(work, s).get("cores", "?")))
        print()
        rows = []
        for label, name in COST_CASES:
            rows.append([label] + [spread(counter(runs[s], name, key), "%.2f", False) for _, key in COUNTS])
        table(["case"] + [c for c, _ in COUNTS], rows)

    other = []
    for s in settings:
        allocs = [b.get("allocs_per_packet", 0) for bs in runs[s].values() for b in bs]
        other.append(["heap allocations per packet (largest)", "0", s, "%.6f" % max(allocs or [0])])
    idle = by_name(load(os.path.join(work, "idle.json")))
    for b in idle.get("BM_IdleCpu", []):
        other.append(["idle CPU over 5 s (ms)", "< 1", info(work, settings[0]).get("cores", "?"),
                      "%.3f" % b.get("driver_cpu_ms", -1)])
    try:
        with open(os.path.join(work, "bringup")) as f:
            times = sorted(int(x) for x in f.read().split())
    except (OSError, ValueError):
        times = []
    if times:
        p95 = times[min(len(times) - 1, (len(times) * 95 + 99) // 100 - 1)]
        within = sum(1 for t in times if t <= 313 * 1.05)
        other.append(["bring-up (floor 313 ms)", "<= 329 ms in 95%", info(work, settings[0]).get("cores", "?"),
                      "p95 %d ms, median %d ms, %d of %d within 329 ms" %
                      (p95, times[(len(times) - 1) // 2], within, len(times))])
    table(["figure", "goal", "setting", "measured"], other)

    for s in settings:
        print("Paced line, setting %s (cores %s): rate goal >= 0.99 of raw; CPU per packet goal <= 1.5x floor, <= 2x raw:" %
              (s, info(work, s).get("cores", "?")))
        print()
        rows = []
        for d in ("ControllerToHost", "HostToController"):
            for baud in (921600, 3000000, 4000000):
                for n in (27, 251, 1021):
                    name = "BM_Line%s/%d/%d" % (d, baud, n)
                    bs = lines[s].get(name)
                    if not bs:
                        continue
                    b = bs[0]
                    if "rate_ratio_median" not in b:
                        rows.append(["%s %d %d B" % (d, baud, n), "failed: " + b.get("error_message", "?")] + [""] * 6)
                        continue
                    r = lambda k: "%.2f (%.2f-%.2f)" % (b.get(k + "_median", -1), b.get(k + "_min", -1), b.get(k + "_max", -1))
                    rows.append(["%s %d %d B" % (d, baud, n), r("rate_ratio"), r("cpu_ratio"), r("floor_cpu_ratio"),
                                 r("driver_vs_floor_cpu"), "%.1f" % b.get("driver_cpu_us_per_pkt", -1),
                                 "%.1f" % b.get("raw_cpu_us_per_pkt", -1), "%.1f" % b.get("load1", -1)])
        table(["line case", "rate driver/raw", "CPU driver/raw", "CPU floor/raw", "CPU driver/floor",
               "driver us/packet", "raw us/packet", "load1"], rows)


if __name__ == "__main__":
    main()
