#!/usr/bin/env python3
"""The side-by-side table of the shared SQL harness: Zorbel, PostgreSQL and
single-threaded DuckDB, the ratios, the targets and Zorbel's peak resident size.

    bench/sql_table.py [--scale full|quick] [--duckdb LABEL]

Reads, from the harness's work directory (BENCH_WORK, default
~/.cache/zorbel-bench/.work), what `./dev bench sql all` leaves there:

  results/zorbel-SCALE.json       the harness on Zorbel (default settings)
  results/pg-SCALE.json           the harness on PostgreSQL
  results/duckdb-t1-SCALE.json    the harness on DuckDB with one thread (--duckdb picks another label)
  results/zorbel-SCALE-rss.json   bench/sql_peak_rss.py zorbel
  wal/results/zorbel-SCALE.json   T0 and W8 on Zorbel in WAL mode at synchronous FULL
  results/limits-SCALE.txt        the output of the harness's machine limits

and prints a markdown table: each workload's net seconds (median less T0's
median) per engine, PostgreSQL's and DuckDB's net time divided by Zorbel's
(above 1: Zorbel is faster), the target, whether it is met, and Zorbel's peak
resident size. A missing file leaves its columns empty. The durable-commit
rows compare the time per commit with the limits' raw loop (append 4 KiB,
fdatasync), as the targets do.
"""

import argparse
import json
import os
import re
import sys


def work_dir():
    default = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                           "zorbel-bench", ".work")
    return os.path.abspath(os.environ.get("BENCH_WORK", default))


def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def by_id(results):
    if results is None:
        return {}
    return {w["id"]: w for w in results["workloads"] if w.get("status") == "ok"}


def raw_append_loop_us(path):
    """The median of one 4 KiB append + fdatasync, in microseconds."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            found = re.match(r"\s*append\s+median\s+([0-9.]+)\s*us", line)
            if found:
                return float(found.group(1))
    return None


# id -> (target text, kind, factor): kind "pg" needs pg/zorbel >= factor,
# "both" needs pg/zorbel and duckdb/zorbel >= factor, "best" needs
# min(pg, duckdb)/zorbel >= factor, "loop" needs zorbel per commit <= factor x
# the raw loop.
TARGETS = {
    "T1": ("20x faster than PostgreSQL", "pg", 20),
    "W1": ("2x faster than the faster peer", "best", 2),
    "W2": ("20x faster than PostgreSQL", "pg", 20),
    "W3": ("20x faster than PostgreSQL", "pg", 20),
    "W4": ("faster than both peers", "both", 1),
    "W5a": ("faster than PostgreSQL", "pg", 1),
    "W5b": ("20x faster than PostgreSQL", "pg", 20),
    "W6": ("faster than PostgreSQL", "pg", 1),
    "W7": ("faster than PostgreSQL", "pg", 1),
    "W8": ("within 3x the raw loop", "loop", 3),
    "W8wal": ("within 1.25x the raw loop", "loop", 1.25),
    "W9": ("2x faster than PostgreSQL", "pg", 2),
}


def seconds(value):
    return "" if value is None else f"{value:.3f}"


def ratio(peer, own):
    if peer is None or own is None or own <= 0:
        return None
    return peer / own


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", default="full", choices=["full", "quick"])
    parser.add_argument("--duckdb", default="duckdb-t1", help="the DuckDB results label")
    args = parser.parse_args()
    work = work_dir()
    results = os.path.join(work, "results")
    zorbel = by_id(load(os.path.join(results, f"zorbel-{args.scale}.json")))
    if not zorbel:
        sys.exit(f"no Zorbel results in {results}: run ./dev bench sql first")
    pg = by_id(load(os.path.join(results, f"pg-{args.scale}.json")))
    duck = by_id(load(os.path.join(results, f"{args.duckdb}-{args.scale}.json")))
    wal = by_id(load(os.path.join(work, "wal", "results", f"zorbel-{args.scale}.json")))
    rss = load(os.path.join(results, f"zorbel-{args.scale}-rss.json"))
    rss = rss["peak_rss_kib"] if rss else {}
    loop_us = raw_append_loop_us(os.path.join(results, f"limits-{args.scale}.txt"))

    print(f"| workload | Zorbel net s | PostgreSQL net s | DuckDB ({args.duckdb}) net s "
          "| PG ÷ Zorbel | DuckDB ÷ Zorbel | target | met | Zorbel peak RSS |")
    print("|---|---|---|---|---|---|---|---|---|")
    rows = [w for w in zorbel]
    if "W8" in wal:
        rows.insert(rows.index("W8") + 1 if "W8" in rows else len(rows), "W8wal")
    for wid in rows:
        if wid == "W8wal":
            own = wal["W8"]
            title = "W8 in WAL mode, synchronous FULL"
            peer_pg = peer_duck = None
        else:
            own = zorbel[wid]
            title = f"{wid} {own['title']}"
            peer_pg = pg.get(wid, {}).get("net")
            peer_duck = duck.get(wid, {}).get("net")
        net = own.get("net")
        if wid == "T0":
            net, peer_pg, peer_duck = own["median"], pg.get("T0", {}).get("median"), \
                duck.get("T0", {}).get("median")
        pg_ratio = ratio(peer_pg, net)
        duck_ratio = ratio(peer_duck, net)
        target, met = "", ""
        if wid in TARGETS:
            target, kind, factor = TARGETS[wid]
            verdict = None
            if kind == "pg" and pg_ratio is not None:
                verdict = pg_ratio >= factor
            elif kind == "both" and pg_ratio is not None and duck_ratio is not None:
                verdict = min(pg_ratio, duck_ratio) >= factor
            elif kind == "best" and pg_ratio is not None and duck_ratio is not None:
                verdict = min(pg_ratio, duck_ratio) >= factor
            elif kind == "loop" and loop_us is not None and net is not None:
                per_commit_us = net / own["count"] * 1e6
                target += f" ({per_commit_us / loop_us:.2f}x of {loop_us:.0f} us)"
                verdict = per_commit_us <= factor * loop_us
            if verdict is not None:
                met = "yes" if verdict else "**no**"
        kib = rss.get(wid) if wid != "W8wal" else None
        print(f"| {title} | {seconds(net)} | {seconds(peer_pg)} | {seconds(peer_duck)} "
              f"| {'' if pg_ratio is None else f'{pg_ratio:.2f}'} "
              f"| {'' if duck_ratio is None else f'{duck_ratio:.2f}'} "
              f"| {target} | {met} | {'' if kib is None else f'{kib / 1024:.1f} MiB'} |")
    if loop_us is None:
        print(f"\n(no {os.path.join(results, f'limits-{args.scale}.txt')}: the commit rows have "
              "no verdict)")


if __name__ == "__main__":
    main()
