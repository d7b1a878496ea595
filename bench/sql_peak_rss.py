#!/usr/bin/env python3
"""Peak resident size of each SQL workload of the shared benchmark harness.

    bench/sql_peak_rss.py zorbel|duckdb [--scale full|quick] [--only T0,W7]

The harness times each workload's script with hyperfine but does not record
memory. This runs every script once more, on a fresh copy of the state the
harness built for it (so `bench/run ENGINE` must have run at the same scale
first), as the same command line the harness uses, and prints the peak
resident set size of that process, as GNU time reports it (Debian's package
"time"). GNU time is the launcher because Linux carries a process's high-water
mark across exec: a command started straight from this script would inherit
Python's. For Zorbel and DuckDB the process is the whole engine: the shell, or
Node.js with DuckDB loaded in it. PostgreSQL's work happens in its server and
is not measured here.

Environment: BENCH_WORK (the harness's work directory, default
~/.cache/zorbel-bench/.work), BENCH_HARNESS (the harness's directory, for
DuckDB's runner; default ../shared/bench from the project's root), ZORBEL3
(the shell, default build/release/zorbel3), ZORBEL3_FLAGS (default: an empty
start-up file, so that no ~/.zorbelrc applies), DUCKDB_THREADS (as for the
harness: the DuckDB states are those of duckdb-tN).

Output: one line per workload, "ID  peak RSS  N MiB", and a JSON file
results/<label>-<scale>-rss.json in the work directory.
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def work_dir():
    default = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                           "zorbel-bench", ".work")
    return os.path.abspath(os.environ.get("BENCH_WORK", default))


def command(engine, db, script, empty_init):
    """The shell command line the harness runs for `script` on `db`."""
    if engine == "zorbel":
        binary = os.path.abspath(os.environ.get("ZORBEL3",
                                                os.path.join(ROOT, "build/release/zorbel3")))
        flags = os.environ.get("ZORBEL3_FLAGS", f"-init {shlex.quote(empty_init)}")
        return f"{shlex.quote(binary)} {flags} {shlex.quote(db)} < {shlex.quote(script)}"
    harness = os.path.abspath(os.environ.get("BENCH_HARNESS",
                                             os.path.join(ROOT, "..", "shared", "bench")))
    runner = os.path.join(harness, "lib", "duckdb-run.mjs")
    return f"node {shlex.quote(runner)} {shlex.quote(db)} {shlex.quote(script)}"


TIME = "/usr/bin/time"


def peak_rss_kib(cmd, out_path, rss_path):
    """Runs `cmd` through the shell under GNU time, its output to `out_path`;
    returns the exit status and the peak resident size in KiB."""
    with open(out_path, "w") as out:
        status = subprocess.run([TIME, "-f", "%M", "-o", rss_path, "/bin/sh", "-c", cmd],
                                stdout=out, stderr=subprocess.STDOUT).returncode
    with open(rss_path) as f:
        lines = [line.strip() for line in f if line.strip()]
    return status, int(lines[-1]) if lines and lines[-1].isdigit() else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("engine", choices=["zorbel", "duckdb"])
    parser.add_argument("--scale", default="full", choices=["full", "quick"])
    parser.add_argument("--only", default="", help="a comma-separated subset of workload ids")
    args = parser.parse_args()

    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing: apt-get install time")
    work = work_dir()
    label = args.engine
    if args.engine == "duckdb" and os.environ.get("DUCKDB_THREADS"):
        label += "-t" + os.environ["DUCKDB_THREADS"]
    sql_dir = os.path.join(work, "sql", args.scale)
    manifest_path = os.path.join(sql_dir, "manifest.json")
    if not os.path.exists(manifest_path):
        sys.exit(f"no {manifest_path}: run the harness for {label} at scale {args.scale} first")
    with open(manifest_path) as f:
        manifest = json.load(f)
    only = {w for w in args.only.split(",") if w}
    results = {}
    with tempfile.TemporaryDirectory(prefix="zorbel-rss-") as scratch:
        empty_init = os.path.join(scratch, "empty.init")
        open(empty_init, "w").close()
        for workload in manifest["workloads"]:
            wid = workload["id"]
            if only and wid not in only:
                continue
            state = os.path.join(work, label, "states", workload["state"])
            if not os.path.isdir(state):
                sys.exit(f"no state {state}: run the harness for {label} at scale {args.scale}")
            run = os.path.join(scratch, "run")
            shutil.rmtree(run, ignore_errors=True)
            shutil.copytree(state, run)
            script = os.path.join(sql_dir, args.engine, f"{wid}.sql")
            cmd = command(args.engine, os.path.join(run, "db"), script, empty_init)
            status, kib = peak_rss_kib(cmd, os.path.join(scratch, "out"),
                                       os.path.join(scratch, "rss"))
            if status != 0:
                with open(os.path.join(scratch, "out")) as f:
                    sys.exit(f"{wid} failed ({status}): {f.read()[-2000:]}")
            results[wid] = kib
            print(f"{wid:<6}  peak RSS  {kib / 1024:8.1f} MiB   {workload['title']}", flush=True)
    out = os.path.join(work, "results", f"{label}-{args.scale}-rss.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        json.dump({"label": label, "scale": args.scale, "peak_rss_kib": results}, f, indent=1)
    print(f"# results: {out}")


if __name__ == "__main__":
    main()
