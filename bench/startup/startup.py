#!/usr/bin/env python3
"""Start-up of the real program beside a bare GTK + WebKitGTK window.

Both sides run in this one script, alternately, each on a fresh data folder,
with the same page assets, the same display and the same environment, and are
timed by the same preloaded probe (probe.c). For each run it records, from the
moment the process is started:
  mapped   the top-level window is mapped
  loaded   WebKit finished loading the page
  painted  the page's first screen has been painted
  answered a command sent once painted is answered
and, after 10 s of idle from `painted`, the memory of the whole process tree
(the program and WebKit's web and network processes, sandbox helpers
included): PSS and RSS summed over the tree.

The bare window shows the program's own first screen: one run of the program
before the timed ones records the page's commands and the answers it got, and
the bare window answers the page from that record, without the program's host.
Both sides print how many elements their first screen has.

Run through bench/startup.sh, which builds the pieces and provides the
virtual display and the session bus.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MARKS = ("mapped", "loaded", "painted", "answered")


def children_of():
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after
        # the last ")" are fixed.
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def process_tree(root):
    tree = children_of()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(tree.get(pid, []))
    return out


def memory_kib(pids):
    pss = rss = 0
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return pss, rss, names


def read_marks(path):
    marks = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and not line.startswith("#"):
                    marks.setdefault(parts[0], float(parts[1]))
    except OSError:
        pass
    return marks


def one_run(label, argv, probe, idle, timeout, keep_log, record=None):
    work = tempfile.mkdtemp(prefix=f"startup-{label}-")
    try:
        env = dict(os.environ)
        for d in ("data", "home", "cache", "config"):
            os.makedirs(os.path.join(work, d))
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir, mode=0o700)
        env.update(
            XDG_DATA_HOME=os.path.join(work, "data"),
            XDG_CACHE_HOME=os.path.join(work, "cache"),
            XDG_CONFIG_HOME=os.path.join(work, "config"),
            XDG_RUNTIME_DIR=run_dir,
            HOME=os.path.join(work, "home"),
            LD_PRELOAD=probe,
            STARTUP_PROBE_FILE=os.path.join(work, "probe.txt"),
        )
        if record:
            env["STARTUP_RECORD_FILE"] = record
        log = open(os.path.join(work, "log.txt"), "w")
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        marks = {}
        deadline = t0 + timeout
        while time.monotonic() < deadline:
            marks = read_marks(env["STARTUP_PROBE_FILE"])
            if "painted_failed" in marks or proc.poll() is not None:
                break
            if record:
                if "recorded" in marks or "record_failed" in marks:
                    break
            elif "painted" in marks and ("answered" in marks or "answer_failed" in marks):
                break
            time.sleep(0.005)
        ok = "painted" in marks
        result = {m: (marks[m] - t0) * 1000.0 for m in MARKS if m in marks}
        if "nodes" in marks:
            result["nodes"] = int(marks["nodes"])
        if record:
            ok = ok and "recorded" in marks
            idle = 0.0
        if ok:
            time.sleep(max(0.0, marks["painted"] + idle - time.monotonic()))
            pss, rss, names = memory_kib(process_tree(proc.pid))
            result.update(pss=pss / 1024.0, rss=rss / 1024.0, procs=names)
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()
        if not ok:
            with open(os.path.join(work, "log.txt")) as f:
                sys.stderr.write(f"{label}: no first screen; marks {marks}; log:\n{f.read()[-4000:]}\n")
            return None
        if keep_log:
            with open(os.path.join(work, "log.txt")) as f:
                text = f.read().strip()
            if text:
                sys.stderr.write(f"[{label} log] {text[-2000:]}\n")
        return result
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plexa", required=True)
    ap.add_argument("--also", action="append", default=[], metavar="NAME=BINARY",
                    help="another build of the program measured in the same run (e.g. before=...)")
    ap.add_argument("--bare", required=True)
    ap.add_argument("--page", required=True, help="the built page assets (page-dist)")
    ap.add_argument("--probe", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    record_dir = tempfile.mkdtemp(prefix="startup-record-")
    try:
        measure(args, os.path.join(record_dir, "calls.json"))
    finally:
        shutil.rmtree(record_dir, ignore_errors=True)


def measure(args, record):
    if one_run("record", [args.plexa], args.probe, 0.0, args.timeout, False, record=record) is None:
        sys.exit("the program's first screen could not be recorded")
    sides = {"bare": [args.bare, args.page, record], "plexa": [args.plexa]}
    for extra in args.also:
        name, _, binary = extra.partition("=")
        sides[name] = [binary]
    results = {k: [] for k in sides}
    # One throw-away run of each side warms the page cache for all alike.
    for label, argv in sides.items():
        one_run(label, argv, args.probe, 1.0, args.timeout, False)
    # The sides alternate within each round, so a change in the machine's
    # load falls on all of them.
    width = max(len(k) for k in sides)
    for i in range(args.runs):
        for label, argv in sides.items():
            r = one_run(label, argv, args.probe, args.idle, args.timeout, args.verbose)
            if r is None:
                continue
            results[label].append(r)
            print(f"run {i + 1} {label:{width}}: mapped {r.get('mapped', float('nan')):7.1f} ms  "
                  f"loaded {r.get('loaded', float('nan')):7.1f} ms  painted {r['painted']:7.1f} ms  "
                  f"answered {r.get('answered', float('nan')):7.1f} ms  "
                  f"nodes {r.get('nodes', 0):4d}  "
                  f"PSS {r['pss']:6.1f} MiB  RSS {r['rss']:6.1f} MiB  ({', '.join(r['procs'])})", flush=True)

    if any(not v for v in results.values()):
        sys.exit("a side never showed its first screen")

    def med(label, key):
        vals = [r[key] for r in results[label] if key in r]
        return statistics.median(vals) if vals else float("nan")

    others = [k for k in sides if k != "bare"]
    print()
    print("medians over " + ", ".join(f"{len(results[k])} {k}" for k in sides) + " runs")
    print(f"{'':24}{'bare':>10}" + "".join(f"{k:>10}{'ratio':>7}" for k in others))
    for key in MARKS:
        b = med("bare", key)
        row = f"{key + ' (ms)':24}{b:10.1f}"
        for k in others:
            p = med(k, key)
            row += f"{p:10.1f}{p / b:7.2f}"
        print(row)
    row = f"{'first screen (elements)':24}{med('bare', 'nodes'):10.0f}"
    for k in others:
        row += f"{med(k, 'nodes'):10.0f}{'':7}"
    print(row)
    for key in ("pss", "rss"):
        b = med("bare", key)
        row = f"{key.upper() + ' after idle (MiB)':24}{b:10.1f}"
        for k in others:
            p = med(k, key)
            row += f"{p:10.1f}{p - b:+7.1f}"
        print(row)
    print()
    for k in others:
        if med(k, "nodes") != med("bare", "nodes"):
            print(f"note: {k} painted {med(k, 'nodes'):.0f} elements, the bare window {med('bare', 'nodes'):.0f}")
        print(f"{k}: window (first screen painted) ratio {med(k, 'painted') / med('bare', 'painted'):.2f}, "
              f"idle memory (PSS over the process tree) {med(k, 'pss') - med('bare', 'pss'):+.1f} MiB")


if __name__ == "__main__":
    main()
