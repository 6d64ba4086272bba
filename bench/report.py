#!/usr/bin/env python3
"""Turns vodevuza-bench's JSON output into the table of figures and goals,
and optionally the figures' own JSON object (--json FILE).

    report.py BENCH_OUTPUT.json [--json FILE] [--callgrind WRITES ROOT STACK BARE]

STACK and BARE are the callgrind_annotate listings (one file per thread,
the benchmark's own thread first) of callgrind/write_64k and
callgrind/bare_64k, separated by commas.
"""
import argparse
import json
import re
import sys

SPEEDS = ("high", "full")
WRITERS = ("driver_64k", "driver_64k_overlapped", "driver_4k", "peer_8k", "peer_8k_turnaround")
WRITER_TEXT = {
    "driver_64k": "driver, 64 KiB writes one at a time",
    "driver_64k_overlapped": "driver, 64 KiB writes, two outstanding",
    "driver_4k": "driver, 4096-byte writes",
    "peer_8k": "reference: one 8 KiB URB in flight",
    "peer_8k_turnaround": "reference, 30 us turnaround",
}


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    errors = []
    for b in data.get("benchmarks", []):
        name = b["name"].split("/iterations:")[0]
        if b.get("error_occurred"):
            errors.append(f"{name}: {b.get('error_message', 'error')}")
            continue
        runs[name] = b
    return runs, errors, data.get("context", {})


def figures(runs):
    def counter(name, key):
        run = runs.get(name)
        return None if run is None or key not in run else float(run[key])

    out = {"wire": {}, "cpu": {}, "memory": {}, "scaling": {}, "latency_us": {}}
    for speed in SPEEDS:
        out["wire"][speed] = {w: counter(f"wire/{speed}/{w}", "ratio") for w in WRITERS}
    out["cpu"]["driver_over_bare_bus"] = counter("cpu/driver_over_bare_bus", "ratio")
    pool = counter("memory/write_64k", "pool_bytes")
    out["memory"]["pool_high_water_64k_write"] = None if pool is None else int(pool)
    by_pool, by_rss = {}, {}
    jobs = sorted((n for n in runs if n.startswith("memory/job/")), key=job_bytes)
    for name in jobs:
        label = name.split("/")[-1]
        by_pool[label] = int(counter(name, "pool_bytes"))
        by_rss[label] = int(counter(name, "rss_bytes"))
    out["memory"]["pool_high_water_by_job"] = by_pool
    out["memory"]["rss_by_job"] = by_rss
    for n in ("1", "2", "4", "8"):
        out["scaling"][n] = counter("scaling", "x" + n)
    for speed in SPEEDS:
        out["latency_us"][speed] = counter(f"latency/{speed}", "us")
    return out


def job_bytes(name):
    m = re.match(r"(\d+)(KiB|MiB|GiB)", name.split("/")[-1])
    return int(m.group(1)) * {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}[m.group(2)]


def pct(r):
    return "—" if r is None else f"{100 * r:.1f} %"


def verdict(ok):
    return "" if ok is None else ("ok" if ok else "MISSED")


def table(runs, f, callgrind):
    rows = []  # (figure, value, goal, verdict, note)
    for speed in SPEEDS:
        w = f["wire"][speed]
        for writer in WRITERS:
            r = w[writer]
            goal, ok, note = "", None, ""
            if writer == "driver_64k" and r is not None:
                goal, ok = "≥ 98 %", r >= 0.98
            if writer == "peer_8k_turnaround" and r is not None and r == w["peer_8k"]:
                note = "the bus does not model the turnaround yet: same as without"
            rows.append((f"1. wire {speed}: {WRITER_TEXT[writer]}", pct(r), goal, verdict(ok), note))
        if speed == "high" and w["driver_64k"] and w["peer_8k"]:
            x = w["driver_64k"] / w["peer_8k"]
            rows.append(("1. wire high: driver 64 KiB / reference", f"{x:.2f} ×", "≥ 1.5 ×",
                         verdict(x >= 1.5), ""))
    cpu = runs.get("cpu/driver_over_bare_bus")
    r = f["cpu"]["driver_over_bare_bus"]
    note = "" if cpu is None else (f"{cpu['driver_MBps']:.0f} MB/s against "
                                   f"{cpu['bare_bus_MBps']:.0f} MB/s (wall clock)")
    rows.append(("2. CPU: whole stack / bare bus", pct(r), "≥ 90 %",
                 verdict(None if r is None else r >= 0.90), note))
    if callgrind:
        for part, count in callgrind["parts"].items():
            rows.append((f"2. CPU: instructions per 64 KiB write, {part}", f"{count:,.0f}", "", "", ""))
        app, others, bare = callgrind["application"], callgrind["other_threads"], callgrind["bare"]
        rows.append(("2. CPU: instructions per 64 KiB write, by thread",
                     f"{app:,.0f} / {others:,.0f}", "", "",
                     "the application's thread / the emulation's (the bus's)"))
        rows.append(("2. CPU: instructions per 64 KiB, bare bus", f"{bare:,.0f}", "", "",
                     "16 transfers of 4096 bytes"))
        busiest = max(app, others)
        if busiest:
            rows.append(("2. CPU: bare bus / busiest thread of the stack", pct(bare / busiest), "", "",
                         "in instructions: what the stack would reach with its threads fully "
                         "overlapped and no cost for memory the other thread wrote"))
    one = runs.get("memory/write_64k")
    pool = f["memory"]["pool_high_water_64k_write"]
    if one is not None:
        tags = ", ".join(f"'{k[4:-6]}' {int(v)} B in {int(one[k[:-6] + '_allocations'])}"
                         for k, v in one.items() if k.startswith("tag_") and k.endswith("_bytes"))
        goal = one["goal_bytes"]
        rows.append(("3. memory: pool high-water, one 64 KiB write",
                     f"{pool} B in {int(one['pool_allocations'])}", f"≤ {goal:.0f} B",
                     verdict(pool <= goal), "by tag: " + tags))
    by_pool = f["memory"]["pool_high_water_by_job"]
    by_rss = f["memory"]["rss_by_job"]
    for label in by_pool:
        flat = pool is not None and by_pool[label] <= pool
        rows.append((f"3. memory: {label} job, pool high-water", f"{by_pool[label]} B",
                     "≤ one write's", verdict(flat if pool is not None else None), ""))
    if by_rss:
        low, high = min(by_rss.values()), max(by_rss.values())
        for label, rss in by_rss.items():
            rows.append((f"3. memory: {label} job, peak RSS", f"{rss / (1 << 20):.1f} MiB", "", "", ""))
        rows.append(("3. memory: peak RSS growth, smallest to largest job",
                     f"{(high - low) / (1 << 20):.1f} MiB", "≤ 8 MiB (flat)",
                     verdict(high - low <= 8 << 20), ""))
    scaling = runs.get("scaling")
    for n in ("1", "2", "4", "8"):
        r = f["scaling"][n]
        note = ""
        if scaling is not None:
            note = f"{scaling['MBps_' + n]:.0f} MB/s in all; {int(scaling['cores'])} cores"
        rows.append((f"4. scaling: {n} printer(s) / 1", "—" if r is None else f"{r:.2f} ×", "", "", note))
    for speed, frame in (("high", 125), ("full", 1000)):
        x = f["latency_us"][speed]
        rows.append((f"5. latency: 1-byte write, {speed} speed", "—" if x is None else f"{x:.0f} us",
                     f"≤ {frame} us + turnaround", verdict(None if x is None else x <= frame), ""))
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    heads = ("figure", "value", "goal", "")
    widths = [max(w, len(h)) for w, h in zip(widths, heads)]
    line = lambda r: "  ".join(c.ljust(w) for c, w in zip(r[:4], widths)) + ("  " + r[4] if r[4] else "")
    print(line(heads + ("",)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def callgrind_parts(path, writes, root):
    """Instructions by part of the program, from callgrind_annotate's list of
    functions ("N (p%)  file:function [object]"). The unwinder's share is the
    emulation's: it records the driver's call site of every allocation."""
    parts = {
        "driver (src/, include/)": 0,
        "emulation (emu/)": 0,
        "emulation's call-site records (unwinder)": 0,
        "other (C and C++ libraries, benchmark)": 0,
    }
    listing = False
    for text in open(path):
        if "file:function" in text:
            listing = True
            continue
        if not listing:
            continue
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(\S[^:]*):(.*)$", text)
        if not m:
            if parts["other (C and C++ libraries, benchmark)"] and not text.strip():
                break
            continue
        count = int(m.group(1).replace(",", ""))
        file, rest = m.group(2), m.group(3)
        rel = file[len(root) + 1:] if file.startswith(root + "/") else file
        if rel.startswith(("src/", "include/")):
            parts["driver (src/, include/)"] += count
        elif rel.startswith("emu/"):
            parts["emulation (emu/)"] += count
        elif ("libgcc_s" in rest or "backtrace" in rest or "_dl_find_object" in rest
              or "dl-find_object" in file):
            parts["emulation's call-site records (unwinder)"] += count
        else:
            parts["other (C and C++ libraries, benchmark)"] += count
    return {k: v / writes for k, v in parts.items()}


def callgrind_total(path):
    """The instructions of one listing (a thread with none shows ".")."""
    for text in open(path):
        if "PROGRAM TOTALS" in text:
            m = re.match(r"\s*([\d,]+)", text)
            return int(m.group(1).replace(",", "")) if m else 0
    return 0


def callgrind_figures(writes, root, stack, bare):
    stack, bare = stack.split(","), bare.split(",")
    parts = {}
    for path in stack:
        for part, count in callgrind_parts(path, writes, root).items():
            parts[part] = parts.get(part, 0) + count
    totals = [callgrind_total(path) / writes for path in stack]
    return {
        "parts": parts,
        "application": totals[0],
        "other_threads": sum(totals[1:]),
        "bare": sum(callgrind_total(path) for path in bare) / writes,
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("output")
    p.add_argument("--json")
    p.add_argument("--callgrind", nargs=4, metavar=("WRITES", "ROOT", "STACK", "BARE"))
    a = p.parse_args()
    runs, errors, _ = load(a.output)
    f = figures(runs)
    callgrind = None
    if a.callgrind:
        callgrind = callgrind_figures(int(a.callgrind[0]), a.callgrind[1], a.callgrind[2],
                                      a.callgrind[3])
    table(runs, f, callgrind)
    if a.json:
        with open(a.json, "w") as out:
            json.dump(f, out, indent=2)
            out.write("\n")
    for e in errors:
        print("error: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
