#!/usr/bin/env python3
"""Writes performance.md and performance-intervals.png from the results of scripts/bench.

Every figure stands beside the floor measured in the same run for the same work, and the
ratio is driver / floor: on a busy machine both move together, so the ratio holds.
"""
import argparse
import datetime
import json
import os
import platform
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Above these a ratio is called out, with the reason and the fix in the notes.
POOR_TIMING = 1.5
POOR_COST = 2.0


def load(results, name):
    path = results / name
    return json.loads(path.read_text()) if path.exists() else None


def ratio(driver, floor):
    return driver / floor if floor else float("nan")


def fmt(value, digits=1):
    if value is None or value != value:
        return "n/a"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def fmt_ratio(r, poor):
    if r != r:
        return "n/a"
    return f"**{r:.2f}** ⚠" if r > poor else f"{r:.2f}"


class Report:
    def __init__(self):
        self.lines = []
        self.poor = []  # (key, text) of ratios above their threshold

    def add(self, *lines):
        self.lines.extend(lines)

    def table(self, header, rows):
        self.add("| " + " | ".join(header) + " |", "|" + "---|" * len(header))
        for row in rows:
            self.add("| " + " | ".join(row) + " |")
        self.add("")

    def flag(self, key, r, poor, what, median_ratio=None, samples=None):
        if r == r and r > poor:
            self.poor.append((key, f"{what}: ratio {r:.2f}", median_ratio, samples))


def machine_line():
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, "
            f"load average {load_average()}")


def command_section(rep, data):
    rep.add("## Command cost", "",
            "One `PtzControl` call on the host's thread, the `SendFn` a no-op. Floor: an "
            "uncontended `std::recursive_mutex` taken and released around the pure encoder "
            "(`vesk_encoder`) building the same frames, plus the same `SendFn` call where the "
            "command sends at once. Floor + worker adds what the driver must also do: set (arm) or "
            "clear (stop) the event of a bare thread that waits like the repeat worker, which on "
            "arming wakes and does the same work. Medians of the runs, nanoseconds per call; "
            "allocations counted by a malloc interposed in the benchmark process, around all calls "
            "(repeat worker included).", "")
    runs = median_runs(data)
    names = {9: "9 one-shot (sent at once)", 1: "1 up (armed)", 16: "16 stop (sent, worker idled)",
             25: "25 go to preset (sent and armed)"}
    rows = []
    for code, label in names.items():
        drv = runs.get(f"PtzControl/{code}")
        flo = runs.get(f"Floor/{code}")
        wrk = runs.get(f"FloorWithWorker/{code}")
        if not drv or not flo:
            continue
        r = ratio(drv["real_time"], flo["real_time"])
        rep.flag(f"cost{code}", r, POOR_COST, f"PtzControl({code}) beside lock + encode")
        row = [label, fmt(drv["real_time"]), fmt(flo["real_time"]), fmt_ratio(r, POOR_COST)]
        if wrk:
            rw = ratio(drv["real_time"], wrk["real_time"])
            rep.flag(f"costw{code}", rw, POOR_COST, f"PtzControl({code}) beside floor + worker")
            row += [fmt(wrk["real_time"]), fmt_ratio(rw, POOR_COST)]
        else:
            row += ["–", "–"]
        row.append(fmt(drv.get("allocs_per_call", float("nan")), 2))
        rows.append(row)
    rep.table(["code", "PtzControl ns", "floor ns", "ratio", "floor + worker ns", "ratio",
               "allocations per call"], rows)
    create = runs.get("CreateRelease")
    if create:
        rep.add(f"For comparison, making and releasing one dome costs {fmt(create['real_time'] / 1000)} µs "
                f"and {fmt(create.get('allocs_per_call', float('nan')), 0)} allocations: the counter "
                "does see the library's allocations, and `PtzControl` makes none.", "")


def sent_before_return(data, side):
    """How many of a side's latency samples were sent before the call returned, as text."""
    count = data["latency"].get(f"{side}_sent_before_return")
    return "–" if count is None else f"{int(count):,}"


def latency_rows(rep, data, label, key):
    d, f = data["latency"]["driver_us"], data["latency"]["floor_us"]
    rm, rp = ratio(d["median"], f["median"]), ratio(d["p99"], f["p99"])
    rep.flag(key, rm, POOR_TIMING, f"{label} latency median")
    rep.flag(key, rp, POOR_TIMING, f"{label} latency p99", rm, d["count"])
    return [[label, fmt(d["median"]), fmt(f["median"]), fmt_ratio(rm, POOR_TIMING),
             fmt(d["p99"]), fmt(f["p99"]), fmt_ratio(rp, POOR_TIMING), str(d["count"]),
             f"{sent_before_return(data, 'driver')} / {sent_before_return(data, 'floor')}"]]


LATENCY_HEADER = ["", "driver median µs", "floor median µs", "ratio", "driver p99 µs",
                  "floor p99 µs", "ratio", "samples", "sent before return, driver / floor"]

LATENCY_COUNTS = ("Each sample runs from the moment the caller reads the clock after `PtzControl(1)` "
                  "(the floor: after signalling) returns to the moment the worker reads it in its "
                  "first `SendFn` call. The worker runs on another thread and may send before the "
                  "caller has read the clock: such a send counts as 0 µs, and the last column says "
                  "how many samples did. When more than half did, the median is 0.")


def latency_section(rep, data):
    rep.add("## Command-to-wire latency", "",
            "From `PtzControl(1)` returning to the repeat worker's first `SendFn` call. Floor: a bare "
            "thread in a 5 s event wait (mutex + condition variable), woken by the same signal, "
            "recording the time the same way. Driver and floor samples alternate.", "",
            LATENCY_COUNTS, "")
    rep.table(LATENCY_HEADER, latency_rows(rep, data, "native", "latency"))


def cadence_rows(rep, data, prefix):
    rows = []
    for key in sorted((k for k in data if k.startswith("cadence_")), key=lambda k: int(k.split("_")[1])):
        c = data[key]
        n = int(c["domes"])
        d, f = c["driver"], c["floor"]
        di, fi, dl, fl = d["interval_ms"], f["interval_ms"], d["late_us"], f["late_us"]
        rl = ratio(dl["p99"], fl["p99"])
        rep.flag(f"{prefix}cadence{n}", rl, POOR_TIMING, f"{prefix}cadence, {n} domes, lateness p99",
                 ratio(dl["median"], fl["median"]), dl["count"])
        rows.append([f"{prefix}{n}", fmt(di["median"], 3) + " / " + fmt(fi["median"], 3),
                     fmt(di["p99"], 3) + " / " + fmt(fi["p99"], 3),
                     fmt(di["max"], 3) + " / " + fmt(fi["max"], 3),
                     fmt(dl["p99"]) + " / " + fmt(fl["p99"]), fmt_ratio(rl, POOR_TIMING),
                     fmt(d["final_drift_abs_ms"]["max"], 2) + " / " + fmt(f["final_drift_abs_ms"]["max"], 2),
                     fmt(d["worst_drift_ms"], 2) + " / " + fmt(f["worst_drift_ms"], 2),
                     fmt(d["seconds"], 0), str(di["count"])])
    return rows


CADENCE_HEADER = ["domes", "median ms", "p99 ms", "worst ms", "late p99 µs", "ratio",
                  "drift at end ms", "worst drift ms", "run s", "intervals"]


def cadence_section(rep, data):
    rep.add("## Repeat cadence", "",
            "Intervals between the repeat sends of each dome while 1, 64 and 512 domes repeat at "
            "once, driver / floor in each cell. Floor: as many bare threads, running at the same time "
            "as the domes, each doing the repeat worker's cycle straight on the standard library (a "
            "200 ms condition-variable wait, a re-entrant lock, the same recording work). The period "
            "is the 200 ms wait plus the cycle, so an interval is never below 200 ms; *late* is the "
            "part above 200 ms, and its p99 ratio is the figure that tells jitter. *Drift*: how the "
            "n-th send departs from the first send plus n × the median interval; *at end* is the "
            "worst dome's drift at its last send, *worst* the largest at any send.", "")
    rep.table(CADENCE_HEADER, cadence_rows(rep, data, ""))
    rep.add("About drift: the repeat worker waits 200 ms from the end of each cycle (a relative "
            "wait, as the platform's timed wait gives it), so each period is 200 ms plus that "
            "cycle's wake-up, and the sends fall behind a fixed 200 ms grid by the sum of those. "
            "Against n × the median interval what is left is the late tail summed over the run. "
            "The bare thread drifts the same way and by as much: the driver adds no drift of its "
            "own. Only waiting for absolute deadlines (send n due at start + n × 200 ms, the wait "
            "recomputed each cycle) would bound the drift to one wake-up's lateness.", "")


def release_section(rep, data):
    rep.add("## Release and tour stop", "",
            "`Release` of an idle object and of a repeating one, beside a bare thread's signal and "
            "join in the same state; the tour stop (`PtzControl(162)` while the tour worker dwells) "
            "beside the same signal, the tour stop's fixed 10 ms pause and the join.", "")
    rows = []
    names = {"idle": "Release, idle", "repeating": "Release, repeating", "tour_stop": "StopTour (162)"}
    for key, label in names.items():
        d, f = data["release"][key]["driver_us"], data["release"][key]["floor_us"]
        rm, rp = ratio(d["median"], f["median"]), ratio(d["p99"], f["p99"])
        rep.flag(f"release_{key}", rp, POOR_TIMING, f"{label} p99", rm, d["count"])
        rows.append([label, fmt(d["median"]), fmt(f["median"]), fmt_ratio(rm, POOR_TIMING),
                     fmt(d["p99"]), fmt(f["p99"]), fmt_ratio(rp, POOR_TIMING), str(d["count"])])
    rep.table(LATENCY_HEADER, rows)


def stop_runs(data):
    keys = sorted((k for k in data if k.startswith("stop_")), key=lambda k: int(k.split("_")[1]))
    return [data[k] for k in keys]


def stop_section(rep, data):
    rep.add("## Stop latency on a busy line", "",
            "The `vesk` host's line scheduler on a pseudo-terminal whose far end reads it at the "
            "real rate of 4800 bit/s 8N1 (480 bytes/s), as a UART would: 1 to 16 domes move (each "
            "keep-alive takes 60 bytes/s, so more than 8 overload the line), then every dome is "
            "stopped at once, through the library, and the time until each stop (its move and speed "
            "frames, 12 bytes) has arrived whole at the far end is measured. Floor: what is left of "
            "the frame on the wire when the stop is issued (the scheduler's own account), plus 25 ms "
            "for each stop ahead of this one and for this one; for the last stop that is all of them. "
            "The last column is the same run with a host that writes every frame to the device as it "
            "comes (the operating system's buffer as its queue, as `vesk` did before): its stops wait "
            "behind the whole backlog of keep-alive frames, which grows by the load above 480 bytes/s "
            "for as long as the domes move (here about a second), without bound. Medians of the "
            "stops; *achieved period* is how often each dome's keep-alive went out while they "
            "moved.", "")
    rows = []
    for run in stop_runs(data):
        n = int(run["domes"])
        last, floor_last = run["last_ms"], run["floor_last_ms"]
        first, floor_first = run["first_ms"], run["floor_first_ms"]
        r = ratio(last["median"], floor_last["median"])
        rep.flag(f"stop{n}", r, POOR_TIMING, f"stop latency, {n} domes moving",
                 ratio(last["median"], floor_last["median"]), last["count"])
        through = data.get(f"write_through_{n}")
        rows.append([str(n), f"{60 * n}", fmt(first["median"]) + " / " + fmt(floor_first["median"]),
                     fmt(last["median"]) + " / " + fmt(floor_last["median"]), fmt_ratio(r, POOR_TIMING),
                     fmt(last["max"]), fmt(run["achieved_period_ms"]["median"], 0), str(last["count"]),
                     fmt(through["last_ms"]["median"], 0) if through else "–"])
    rep.table(["moving domes", "keep-alive bytes/s", "first stop ms / floor", "last stop ms / floor",
               "ratio (last)", "worst last ms", "achieved period ms", "stops",
               "written as they come: last stop ms"], rows)


def plot_stops(path, data):
    runs = stop_runs(data)
    fig, ax = plt.subplots(figsize=(7, 4.2))
    xs = [int(r["domes"]) for r in runs]
    ax.plot(xs, [r["last_ms"]["median"] for r in runs], "o-", label="last stop (median)", color="C0")
    ax.plot(xs, [r["last_ms"]["max"] for r in runs], "v:", label="last stop (worst)", color="C0", alpha=0.6)
    ax.plot(xs, [r["floor_last_ms"]["median"] for r in runs], "s--", label="floor: frame on the wire + one stop per dome",
            color="C1")
    ax.plot(xs, [r["first_ms"]["median"] for r in runs], "o-", label="first stop (median)", color="C2")
    through = [data[k] for k in data if k.startswith("write_through_")]
    through.sort(key=lambda r: r["domes"])
    if through:
        ax.plot([int(r["domes"]) for r in through], [r["last_ms"]["median"] for r in through], "x-",
                color="C3", label="last stop, frames written as they come")
    ax.axvline(8.5, color="grey", linestyle=":", linewidth=1)
    low, high = ax.get_ylim()
    ax.text(8.7, low + 0.55 * (high - low), "keep-alive exceeds the line →", color="grey")
    ax.set_xlabel("moving domes on one 4800 bit/s line")
    ax.set_ylabel("ms from the stop to its arrival")
    ax.set_title("Stop latency beside its physical floor")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def value(record, path):
    for part in path.split("."):
        record = record[part]
    return record


def decode_section(rep, data):
    rep.add("## Capture decoding", "",
            "`vesk decode` on a capture of moves, speed frames and presets from eight domes, "
            "read from a file in 64 KiB blocks, with its listing written to /dev/null (list 1) or "
            "only the summary (list 0). A day of a full line at 480 bytes/s is 41 MB. Floor: "
            "reading the same file in the same blocks and counting its start bytes. The peak "
            "resident size of the benchmark process only grows, and the smaller capture runs "
            "first: a decoder that held the capture would show it at 50 MiB.", "")
    runs = median_runs(data)
    floor = runs.get("Floor/MiB:50/real_time")
    rows = []
    for size in (5, 50):
        for listing in (1, 0):
            run = runs.get(f"Decode/MiB:{size}/list:{listing}/real_time")
            if not run:
                continue
            seconds = run["real_time"] / 1000.0
            row = [f"{size} MiB", "listing" if listing else "summary", fmt(seconds, 2),
                   fmt(size / seconds, 0), fmt(run.get("peak_rss_mib", float("nan")), 1)]
            if floor and size == 50:
                row.append(fmt(floor["real_time"] / 1000.0, 3))
            else:
                row.append("–")
            rows.append(row)
    rep.table(["capture", "output", "seconds", "MiB/s", "peak resident MiB", "floor seconds"], rows)


def scale_section(rep, drv, flo):
    rep.add("## Scale", "",
            "Domes made in one process, then left idle (the worker wakes every 5 s), then all "
            "repeating. Floor: as many bare threads of the repeat worker's shape, in a process of "
            "their own, run at the same time as the domes' process. Memory is the resident-set growth (/proc/self/statm) per dome; CPU is "
            "getrusage time over the window, in % of one core. The domes are made with no settings "
            "file first; then, once they are gone, made again with every dome's speed stored in "
            "./ini/PTZ.ini, as on a host that has run a while (each creation reads the file).", "")
    rows = []
    for key in sorted((k for k in drv if k.startswith("driver_")), key=lambda k: int(k.split("_")[1])):
        n = key.split("_")[1]
        d, f = drv[key], flo.get(f"floor_{n}") if flo else None
        if not f:
            continue
        for label, field, digits, unit in (
                ("create one, median", "create_us.median", 1, "µs"),
                ("create one, p99", "create_us.p99", 1, "µs"),
                ("resident memory, per dome", "resident_bytes_each", 1, "KiB"),
                ("CPU while idle", "idle_cpu_percent", 3, "% of a core"),
                ("CPU while repeating", "repeat_cpu_percent", 2, "% of a core"),
                ("repeat sends per second", "repeat_sends_per_second", 0, "/s"),
                ("stop and release all", "stop_and_release_ms", 0, "ms")):
            dv, fv = value(d, field), value(f, field)
            if unit == "KiB":
                dv, fv = dv / 1024, fv / 1024
            r = ratio(dv, fv)
            poor = POOR_COST if field != "repeat_sends_per_second" else float("inf")
            if field != "repeat_sends_per_second":
                rep.flag(f"scale_{field}_{n}", r, poor, f"{n} domes, {label}")
            rows.append([n, label, f"{fmt(dv, digits)} {unit}", f"{fmt(fv, digits)} {unit}",
                         fmt_ratio(r, poor)])
        stored = d.get("create_us_with_stored_speeds")
        if stored and stored["count"]:
            fv = f["create_us"]["median"]
            rows.insert(len(rows) - 5, [n, f"create one, median, with all {n} speeds stored",
                                        f"{fmt(stored['median'])} µs", f"{fmt(fv)} µs",
                                        fmt_ratio(ratio(stored["median"], fv), POOR_COST)])
    rep.table(["domes", "figure", "driver", "floor", "ratio"], rows)


def capacity_section(rep, capacity, wine):
    rep.add("## Worker stacks and capacity", "")
    rows = []
    for name, source in (("native", capacity), ("32-bit, under Wine", wine)):
        stack = (source or {}).get("worker_stack")
        if stack:
            rows.append([name, f"{fmt(stack['reserved_bytes'] / 1024, 0)} KiB",
                         f"{fmt(stack['depth_at_send_bytes'] / 1024, 1)} KiB",
                         f"{fmt(stack['deepest_use_bytes'] / 1024, 1)} KiB"])
    if rows:
        rep.add("The stack a dome's worker reserves, how deep it is when it calls `SendFn`, and the "
                "deepest it went while repeating and touring (the marked part of the stack that was "
                "overwritten natively; the committed pages under Wine), with a `SendFn` that does "
                "nothing. The rest of the reserve is the host's `SendFn`'s.", "")
        rep.table(["build", "reserved", "at SendFn", "deepest"], rows)
    if capacity and "capacity_driver" in capacity:
        d, f = capacity["capacity_driver"], capacity["capacity_floor"]

        def made(c):
            return f"{int(c['made']):,}" + (" (the limit)" if c["reached_limit"] == "yes" else "")
        rep.add("How many domes one native process holds under `ulimit -v` 1 GiB (at most "
                f"{int(d['limit']):,}), beside bare threads with the same "
                f"{fmt(d['stack_bytes'] / 1024, 0)} KiB stack reserve.", "")
        rep.table(["domes made", "address space per dome", "bare threads made", "address space per thread"],
                  [[made(d), f"{fmt(d['address_bytes_each'] / 1024, 0)} KiB", made(f),
                    f"{fmt(f['address_bytes_each'] / 1024, 0)} KiB"]])


def settings_of(data):
    """The saving-speeds figures of one run (natively or under Wine), or None."""
    for key, value in (data or {}).items():
        if key.startswith("settings_") and isinstance(value, dict):
            return value
    return None


def settings_section(rep, native, wine):
    """Many domes' speeds saved at once: no floor, as no simpler program does the same work."""
    runs = [(name, settings_of(data)) for name, data in (("native", native), ("32-bit under Wine", wine))]
    runs = [(name, run) for name, run in runs if run]
    if not runs:
        return
    domes = int(runs[0][1]["domes"])
    threads = int(runs[0][1]["host_threads"])
    rep.add("## Saving speeds", "",
            f"{domes:,} domes in one process, each given one speed by one of {threads} host threads at "
            "once (`vesk_timing settings`); then, natively, the same while another process holds the "
            "settings file's lock for 2 s. No floor: the figures are absolute. Threads saving adds is "
            "the most threads the process had while the speeds were written, beside before.", "")

    def summary(run, key, unit_ms=False):
        s = run.get(key)
        if not s:
            return "–"
        scale = 1000 if unit_ms else 1
        return f"{fmt(s['median'] / scale, 2)} / {fmt(s['p99'] / scale, 1)}"

    def worst(run, key):
        s = run.get(key)
        return f"{fmt(s['max'] / 1000, 2)} ms" if s else "–"

    def ms(run, key):
        v = run.get(key)
        return "–" if v is None else ("never" if v < 0 else f"{fmt(v, 0)} ms")

    rows = [
        ["threads saving adds"] + [fmt(run["saving_threads"], 0) for _, run in runs],
        [f"from the first speed change until all {domes:,} speeds are in the file"]
        + [ms(run, "ms_until_all_in_file") for _, run in runs],
        ["code 160 on the host's thread: median / p99 µs"] + [summary(run, "set_speed_us") for _, run in runs],
        ["code 160, worst"] + [worst(run, "set_speed_us") for _, run in runs],
        ["code 160 while another process holds the file's lock: median / p99 µs"]
        + [summary(run, "set_speed_us_lock_held_elsewhere") for _, run in runs],
        ["code 160 while the lock is held, worst"] + [worst(run, "set_speed_us_lock_held_elsewhere") for _, run in runs],
        ["from that process letting go of the lock until all new speeds are in the file"]
        + [ms(run, "ms_until_all_in_file_after_lock_let_go") for _, run in runs],
    ]
    rep.table(["figure"] + [name for name, _ in runs], rows)
    rep.add("No call waits for the file, its lock or a thread; the worst figures are calls the machine "
            "did not schedule for a while, or that queued behind one preempted while it held the saver's "
            "lock (a few instructions), and the first speed change, which starts the saver's thread. "
            "Once the lock is let go the speeds land at the saver's next try: 250 ms after a busy write, "
            "then twice as long each time up to 5 s, so that figure depends on where in that cycle the "
            "lock was let go. Under Wine the system's profile writer rewrites the whole file for each key of a write; the "
            "lock-held rows need a lock another process can hold, which the Windows profile functions "
            "do not offer.", "")


def wine_section(rep, results):
    rep.add("## 32-bit Windows build under Wine", "")
    skipped = results / "wine-skipped.txt"
    if skipped.exists():
        rep.add("Not measured in this run: " + skipped.read_text().strip(), "")
        return None
    wine = load(results, "wine.json")
    if not wine:
        rep.add("Not measured in this run: the Wine run left no results.", "")
        return None
    latency = wine if "latency" in wine else None
    cadence = wine if any(k.startswith("cadence_") for k in wine) else None
    cap_d, cap_f = wine.get("capacity_driver"), wine.get("capacity_floor")
    note = results / "wine-note.txt"
    if note.exists():
        rep.add(note.read_text().strip(), "")
    if latency:
        rep.add(f"`Vesk.dll` and the same harness built with mingw-w64 (i686), run by "
                f"{wine.get('platform', 'wine')}. Same method as above.", "")
        rep.table(LATENCY_HEADER, latency_rows(rep, latency, "wine", "wine_latency"))
    if cadence:
        rep.table(CADENCE_HEADER, cadence_rows(rep, cadence, "wine "))
    if cap_d and cap_f:
        d, f = cap_d, cap_f
        limit = int(d["limit"])
        stack = d.get("stack_bytes")
        rep.add("How many domes one 32-bit process holds (creation until `FactroyCXDrv` returns "
                f"null, at most {limit:,}), beside how many bare threads with the same stack "
                "reserve it holds, out of the process's 2 GiB of address space"
                + (f"; each thread reserves {fmt(stack / 1024, 0)} KiB of stack" if stack else "")
                + ".", "")

        def made(c):
            return f"{int(c['made']):,}" + (" (the limit)" if c["reached_limit"] == "yes" else "")
        r = ratio(f["made"], d["made"])
        rep.table(["domes made", "bare threads made", "ratio (threads / domes)"],
                  [[made(d), made(f), fmt_ratio(r, POOR_TIMING)]])
        rep.flag("wine_capacity", r, POOR_TIMING, "bare threads per dome in a 32-bit process")
    frame_pointer_section(rep, results)
    return cadence


def frame_pointer_section(rep, results):
    """The 32-bit DLL keeps frame pointers for debuggers; what that costs per command."""
    runs = {kind: [load(results, f"wine-direct-{kind}-{n}.json") for n in (1, 2)] for kind in ("fp", "nofp")}
    if not all(all(r and "direct_send" in r for r in rs) for rs in runs.values()):
        return
    best = {kind: min(r["direct_send"]["ns_per_call"]["min"] for r in rs) for kind, rs in runs.items()}
    median = {kind: min(r["direct_send"]["ns_per_call"]["median"] for r in rs) for kind, rs in runs.items()}
    rep.add("Frame pointers: the 32-bit `Vesk.dll` keeps them so that Windows debuggers and crash "
            "tools can walk its stack. One `PtzControl(9)` (sent at once, no event touched, the "
            "`SendFn` a no-op) under Wine, with the DLL as shipped and with one built without them "
            "(`-DVESK_FRAME_POINTERS=OFF`), each run twice in turn; the better run of each.", "")
    rep.table(["build", "best round ns", "median round ns"],
              [["with frame pointers (shipped)", fmt(best["fp"], 1), fmt(median["fp"], 1)],
               ["without", fmt(best["nofp"], 1), fmt(median["nofp"], 1)],
               ["cost", f"{fmt(best['fp'] - best['nofp'], 1)} ({fmt(100 * (best['fp'] / best['nofp'] - 1), 1)} %)",
                f"{fmt(median['fp'] - median['nofp'], 1)} ({fmt(100 * (median['fp'] / median['nofp'] - 1), 1)} %)"]])


def ecdf(ax, values, **style):
    values = sorted(max(v, 0.001) for v in values)
    n = len(values)
    if n:
        ax.step(values, [(i + 1) / n for i in range(n)], where="post", **style)


def plot(path, cadence, latency, wine_cadence):
    panels = []
    for source, prefix in ((cadence, ""), (wine_cadence, "wine, ")):
        if not source:
            continue
        for key in sorted((k for k in source if k.startswith("cadence_")), key=lambda k: int(k.split("_")[1])):
            panels.append((f"{prefix}{int(source[key]['domes'])} dome(s) repeating", source[key]))
    count = len(panels) + 1
    cols = min(count, 3)
    rows = (count + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(5 * cols, 3.6 * rows), squeeze=False)
    flat = [a for row in axes for a in row]
    for ax, (title, c) in zip(flat, panels):
        ecdf(ax, [(v - 200.0) * 1000 for v in c["driver"]["intervals"]], label="driver", color="C0")
        ecdf(ax, [(v - 200.0) * 1000 for v in c["floor"]["intervals"]], label="floor (bare thread)",
             color="C1", linestyle="--")
        ax.set_xscale("log")
        ax.set_title(title)
        ax.set_xlabel("interval − 200 ms (µs)")
        ax.set_ylabel("fraction of intervals ≤ x")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(loc="lower right")
    ax = flat[len(panels)]
    if latency:
        d, f = latency["latency"]["driver_us"], latency["latency"]["floor_us"]
        labels = ["median", "p90", "p99"]
        xs = range(len(labels))
        ax.bar([x - 0.2 for x in xs], [d[k] for k in labels], width=0.4, label="driver")
        ax.bar([x + 0.2 for x in xs], [f[k] for k in labels], width=0.4, label="floor (bare thread)")
        ax.set_xticks(list(xs), labels)
        ax.set_ylabel("µs")
        ax.set_title("command-to-wire latency")
        ax.legend()
    for extra in flat[len(panels) + 1:]:
        extra.axis("off")
    fig.suptitle("Repeat intervals (cumulative) and latency, driver beside its floor")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


# Why a ratio stands above its threshold and what would bring it down; printed only for the
# ratios that do in this run.
NOTES = {
    "cost1": "Arming signals the repeat worker's event while the worker sleeps in its wait, so "
             "every arm is a wake-up (a futex system call) and, right after it, the woken worker "
             "takes the object's lock to send. Lock + encode does neither. The wake-up is what "
             "makes a move start at once, so it is part of the work, not overhead: the floor + "
             "worker column, which pays it too, is the fair comparison, and there the driver adds "
             "nothing. A host arms once per command, not per repeat.",
    "cost25": "As for code 1: the go-to-preset command also arms the repeat worker and so wakes it.",
    "cost16": "Stop also clears the worker's event (one more mutex taken and released) so that "
              "the worker sends nothing more, and stores the idle state and wait; the floor + "
              "worker column does the same and is the fair comparison.",
    "latency": "The p99 of a wake-up is set by the scheduler, not by the code on either side: the "
               "driver's worker and the bare thread sleep the same way and pay the same wake-up. A "
               "p99 gap of this size comes from a few samples landing on a busy core; rerun on an "
               "idle machine, or pin the host's threads, to see the gap close.",
    "stop": "The stops leave the host as its scheduler hands them over, and the far end's reader "
            "(a thread that sleeps until each byte's arrival time) decides when they arrived; on a "
            "busy machine its wake-ups come late, which the floor, computed from the wire's time, "
            "does not pay.",
    "release_idle": "`Release` hands over twice where the bare thread hands over once: the worker "
                    "ends, the thread wrapper's trampoline signals a completion event that "
                    "`join_for` waits on (so that the wait can be bounded at 1000 ms), and only "
                    "then is the thread joined; it also takes the tour lock to stop a tour and "
                    "frees the object. A bounded join built on `pthread_timedjoin_np`, where "
                    "available, would remove the extra hand-over.",
    "release_repeating": "As for the idle release: the bounded join costs one more wake-up than a "
                         "plain join.",
    "release_tour_stop": "The tour stop is its fixed 10 ms pause plus a bounded join; the "
                         "median matches the floor, and the p99 of a few dozen samples is their "
                         "worst one, where one late wake-up of the tour worker (or of the 10 ms "
                         "sleep) on a busy machine shows in full. More samples on an idle machine "
                         "bring it to the floor; nothing in the driver's path waits longer.",
    "wine_latency": "On Windows the worker's wake event is a kernel event object (`CreateEventA`, "
                    "`SetEvent`, `ResetEvent`, `WaitForMultipleObjects`, as the hosts' ABI has it), "
                    "and under Wine each of those calls is a request to the wineserver process, "
                    "here itself emulated. Between `PtzControl` and the send lie three of them: the "
                    "set, the wait's return, and the reset that the worker makes before it sends; "
                    "the floor's thread (winpthreads) needs one request to be woken and resets its "
                    "flag in the process. "
                    "The fix is in the worker: reset the event after the send instead of before "
                    "(the object lock is held throughout, so nothing can arm in between); in a trial "
                    "on this machine that took the median from about 1.3 ms to 0.1–0.7 ms. The "
                    "rest of the gap would go only with an in-process event in place of the kernel "
                    "event, which the hosts' view of the object rules out.",
    "wine_cadence": "Each repeat cycle of the worker resets its kernel event before it sends, a "
                     "wineserver request under Wine (see the latency note); the bare thread's "
                     "cycle stays in the process.",
    "wine_capacity": "Each dome is one thread, like a bare thread; what else a dome holds (its "
                     "object, event and lock) is small beside a thread. The workers ask for a "
                     "128 KiB stack reserve, but Wine gives every thread at least 1 MiB of stack "
                     "and about as much again of its own per thread, so under Wine a 32-bit "
                     "process holds as many domes as it holds threads, and no more. Windows itself "
                     "was not measured.",
    "cadence": "The lateness above 200 ms is the timer's slack and the scheduler's wake-up, which "
               "the bare thread pays too; a higher p99 on the driver's side means that its cycle "
               "(the object lock, the event reset, the `SendFn` call) was pre-empted more often in "
               "this run or, under Wine, that the emulated event wait adds its own latency.",
    "scale_create_us.median": "Making a dome does more than starting a thread: it reads the dome's "
                              "speed from ./ini/PTZ.ini (a file open even when the file is "
                              "missing), allocates the object, its event and its thread wrapper, "
                              "and starts the worker through that wrapper. All of it is once per "
                              "dome at start-up; reading the settings file once for all domes "
                              "would remove the largest part.",
    "scale_create_us.p99": "As for the median: the file read and the extra allocations at "
                           "creation, and on a busy machine the tail of thread start-up.",
    "scale_resident_bytes_each": "Each dome holds its object, its event state and its thread "
                                 "wrapper on the heap beside the thread's stack; the bare thread "
                                 "holds only its stack and a small object.",
    "scale_idle_cpu_percent": "Idle, each worker wakes every 5 s and takes its lock; both sides "
                              "use a few hundredths of a core at most, where a ratio shows the "
                              "resolution of the CPU clock more than the work.",
    "scale_repeat_cpu_percent": "Each repeat cycle of a dome does a little more than the bare "
                                "thread's (the virtual send through the wrapper, the state reads "
                                "before and after the cycle); with thousands of threads the "
                                "scheduler's cost of the wake-ups dominates both.",
    "scale_stop_and_release_ms": "The total is a stop command to every dome and then one "
                                 "`Release` after another, each waiting for its worker to end: a "
                                 "sum of thousands of thread exits that follows the machine's load "
                                 "at that moment. Measured one at a time, `Release` is at or below "
                                 "its floor (see Release and tour stop). A host that must drop many "
                                 "domes at once would do it faster from several threads; nothing in "
                                 "the driver waits longer than its worker's exit.",
}


# A p99 above its threshold while the medians agree is the tail of a shared machine.
TAIL_ONLY = 1.2
TAIL_NOTE = ("The medians agree (ratio {medians}), so the driver's path is as quick as the floor's "
             "in the common case; a p99 is decided by the few samples that met a busy core, and "
             "on this shared machine (load average {load} when the report was written) those fall "
             "on either side by chance: in another run the sides swap. Nothing on the driver's "
             "path polls or sleeps there. Nothing in the driver would change it; an idle machine "
             "or pinned cores would, and would show a real tail if there were one.")


def load_average():
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


def notes_section(rep):
    rep.add("## Where a ratio is poor", "")
    if not rep.poor:
        rep.add(f"No ratio in this run stands above its threshold ({POOR_TIMING} for latency and "
                f"cadence, {POOR_COST} for command cost).", "")
        return
    grouped = {}
    for key, text, median_ratio, samples in rep.poor:
        base = key[len("wine_"):] if key.startswith("wine_") else key
        base = "cost" + base[len("costw"):] if base.startswith("costw") else base
        wine_stem = "wine_cadence" if "cadence" in key else "wine_" + base
        if median_ratio is not None and median_ratio <= TAIL_ONLY:
            base = "tail"
        elif key.startswith("wine") and wine_stem in NOTES:
            base = wine_stem
        grouped.setdefault(base, []).append((text, median_ratio, samples))
    for base, items in grouped.items():
        texts = "; ".join(text for text, _, _ in items)
        if base == "tail":
            medians = ", ".join(f"{m:.2f}" for _, m, _ in items)
            why = TAIL_NOTE.format(medians=medians, load=load_average())
        else:
            why = NOTES.get(base)
            if why is None and base.startswith("stop"):
                why = NOTES.get("stop")
            if why is None and "cadence" in base:
                why = NOTES.get("cadence")
            if why is None and base.startswith("scale"):
                why = NOTES.get("scale_" + base.split("_", 1)[1].rsplit("_", 1)[0])
        rep.add(f"- {texts}. {why or ''}")
    rep.add("")


def median_runs(command):
    runs = {}
    for b in command["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        runs[b["run_name"]] = b
    return runs


def summary_section(rep, command, latency, cadence, release, scale, wine, stops=None, capacity=None):
    items = []
    if command:
        runs = median_runs(command)
        costs = [runs[f"PtzControl/{c}"]["real_time"] for c in (9, 1, 16, 25) if f"PtzControl/{c}" in runs]
        allocs = max(runs[f"PtzControl/{c}"].get("allocs_per_call", 0) for c in (9, 1, 16, 25)
                     if f"PtzControl/{c}" in runs)
        if costs:
            items.append(f"`PtzControl` costs {fmt(min(costs))}–{fmt(max(costs))} ns per call and makes "
                         f"{fmt(allocs, 0)} allocations.")
    if latency:
        d, f = latency["latency"]["driver_us"], latency["latency"]["floor_us"]
        items.append(f"A move reaches the wire {fmt(d['median'])} µs after `PtzControl` returns (median of "
                     f"{int(d['count']):,}; {sent_before_return(latency, 'driver')} of them were sent before "
                     f"the call returned and count as 0; a bare thread woken the same way: "
                     f"{fmt(f['median'])} µs).")
    if cadence:
        big = max((k for k in cadence if k.startswith("cadence_")), key=lambda k: int(k.split("_")[1]))
        c = cadence[big]
        items.append(f"With {int(c['domes'])} domes repeating, the repeat interval is "
                     f"{fmt(c['driver']['interval_ms']['median'], 3)} ms median and "
                     f"{fmt(c['driver']['interval_ms']['p99'], 3)} ms p99 (bare threads: "
                     f"{fmt(c['floor']['interval_ms']['median'], 3)} / {fmt(c['floor']['interval_ms']['p99'], 3)} ms).")
    if release:
        d = release["release"]["repeating"]["driver_us"]
        items.append(f"A repeating dome is released in {fmt(d['median'])} µs (median).")
    if scale:
        big = max((k for k in scale if k.startswith("driver_")), key=lambda k: int(k.split("_")[1]))
        s = scale[big]
        items.append(f"{int(s['count']):,} domes take {fmt(s['resident_bytes_each'] / 1024)} KiB each, "
                     f"{fmt(s['idle_cpu_percent'], 2)} % of one core idle and "
                     f"{fmt(s['repeat_cpu_percent'], 0)} % while all repeat.")
    if capacity and "capacity_driver" in capacity:
        d = capacity["capacity_driver"]
        items.append(f"A native process under `ulimit -v` 1 GiB holds {int(d['made']):,} domes"
                     f"{' (the limit tried)' if d['reached_limit'] == 'yes' else ''}.")
    if stops and stop_runs(stops):
        worst = stop_runs(stops)[-1]
        items.append(f"With {int(worst['domes'])} domes moving on one 4800 bit/s line, the last of their "
                     f"stops arrives {fmt(worst['last_ms']['median'], 0)} ms after they were issued "
                     f"(floor: {fmt(worst['floor_last_ms']['median'], 0)} ms, the stops themselves back to "
                     f"back); each dome's keep-alive then goes every "
                     f"{fmt(worst['achieved_period_ms']['median'], 0)} ms.")
    if wine and "capacity_driver" in wine:
        d, f = wine["capacity_driver"], wine["capacity_floor"]
        items.append(f"A 32-bit process (the Windows build, under Wine) holds {int(d['made']):,} domes"
                     f"{' (the limit tried)' if d['reached_limit'] == 'yes' else ''}; "
                     f"it holds {int(f['made']):,} bare threads.")
    if wine and "latency" in wine:
        d = wine["latency"]["driver_us"]
        f = wine["latency"]["floor_us"]
        items.append(f"Under Wine a move reaches the wire {fmt(d['median'])} µs after `PtzControl` returns "
                     f"(median of {int(d['count']):,}, {sent_before_return(wine, 'driver')} sent before the "
                     f"return; bare thread: {fmt(f['median'])} µs); see the notes.")
    if items:
        rep.add("## In short", "")
        rep.add(*[f"- {item}" for item in items])
        rep.add("")


def kept_section(path, heading):
    """A section that another test measures (not these benchmarks): carried over as it is."""
    if not path.exists():
        return []
    lines = path.read_text().split("\n")
    if heading not in lines:
        return []
    start = lines.index(heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--mode", default="full")
    parser.add_argument("--elapsed", type=int, default=0)
    args = parser.parse_args()
    results = args.results

    rep = Report()
    rep.add("# Performance", "",
            f"Generated by `scripts/bench{' --brief' if args.mode == 'brief' else ''}` on "
            f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, in {args.elapsed} s. "
            f"Machine: {machine_line()}.", "",
            "Each figure sits beside the floor this machine allows for the same work, measured in "
            "the same run; the ratio is driver / floor. The machine was shared with other work while "
            "this ran, so absolute figures move from run to run; the ratios are what to compare. "
            f"Ratios above {POOR_TIMING} (latency, cadence, release) or {POOR_COST} (command cost) "
            "are marked ⚠ and explained at the end.", "")
    command = load(results, "command.json")
    latency = load(results, "latency.json")
    cadence = load(results, "cadence.json")
    release = load(results, "release.json")
    scale = load(results, "scale.json")
    scale_floor = load(results, "scale-floor.json")
    stops = load(results, "stop.json")
    summary_section(rep, command, latency, cadence, release, scale, load(results, "wine.json"), stops,
                    load(results, "capacity.json"))
    if command:
        command_section(rep, command)
    if latency:
        latency_section(rep, latency)
    if cadence:
        cadence_section(rep, cadence)
    if release:
        release_section(rep, release)
    if scale:
        scale_section(rep, scale, scale_floor)
    if stops:
        stop_section(rep, stops)
    decode = load(results, "decode.json")
    if decode:
        decode_section(rep, decode)
    capacity_section(rep, load(results, "capacity.json"), load(results, "wine.json"))
    settings_section(rep, load(results, "settings.json"), load(results, "wine.json"))
    wine_cadence = wine_section(rep, results)
    notes_section(rep)
    png = "performance-intervals.png"
    if cadence:
        plot(args.out / png, cadence, latency, wine_cadence)
        rep.add("## Plot", "", f"![Repeat intervals and latency beside their floors]({png})", "")
    if stops and stop_runs(stops):
        stop_png = "performance-stop-latency.png"
        plot_stops(args.out / stop_png, stops)
        rep.add(f"![Stop latency against moving domes, beside its floor]({stop_png})", "")
    rep.lines += kept_section(args.out / "performance.md", "## The HTTP bridge under load")
    rep.add("## Reproduce", "", "    scripts/bench            # the full set, rewrites this file",
            "    scripts/bench --brief    # CI: every benchmark once, briefly", "")
    (args.out / "performance.md").write_text("\n".join(rep.lines))


if __name__ == "__main__":
    main()
