#!/usr/bin/env python3
"""query_transactions from Python beside the same call from C++, in one run against analyser-sim.

    PYTHONPATH=build/python:build/bench/python /usr/bin/python3 bench/python/bench_query.py --build build

Two cases over a generated capture whose reports hold --rows rows: a 500-row page of the
exerciser report (a range export: the call where converting rows to Python weighs most) and a
filtered scan of the whole decode report. The two sides take turns, one connection at a time.
Then every match of that filtered scan (about a quarter of the report), read through
iter_transactions and all_transactions, beside one filtered page from Python.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import brisel
import _brisel_bench

CASES = [
    # name, offset, limit, filters, source
    ("500-row page (exerciser range)", 1000, 500, [], "exerciser"),
    ("filtered scan of the decode report", 0, 500, [(None, "eeprom")], "la"),
]


def start_sim(build: Path, tmpdir: Path, capture: Path) -> subprocess.Popen:
    env = dict(os.environ, TMPDIR=str(tmpdir))
    sim = subprocess.Popen([str(build / "bin/analyser-sim"), "--quiet", "--open", str(capture)], env=env,
                           stdout=subprocess.PIPE, text=True)
    line = sim.stdout.readline()
    if not line.startswith("analyser-sim ready: "):
        raise SystemExit(f"analyser-sim did not start: {line!r}")
    return sim


def python_times(library: str, repeats: int, offset: int, limit: int, filters, source: str) -> list[float]:
    times = []
    with brisel.connect(library=library, timeout=300) as inst:
        for _ in range(repeats):
            start = time.perf_counter()
            page = inst.query_transactions(filters=filters, offset=offset, limit=limit, source=source)
            times.append(time.perf_counter() - start)
    assert page.rows, "the query should return rows"
    return times


# Every match of the filtered scan, each way a caller reads them; goal against one page of it.
ALL_MATCHES = [
    ("every match, iter_transactions", lambda inst: len(list(inst.iter_transactions(
        filters=[(None, "eeprom")], source="la")))),
    ("every match, all_transactions", lambda inst: len(inst.all_transactions(
        filters=[(None, "eeprom")], source="la").rows)),
]
ALL_MATCHES_GOAL = 1.5


def all_matches_times(library: str, repeats: int, read) -> tuple[list[float], list[float], int]:
    """Alternating calls on one connection: one filtered page, then every match."""
    page_times, all_times = [], []
    with brisel.connect(library=library, timeout=300) as inst:
        for _ in range(repeats):
            start = time.perf_counter()
            inst.query_transactions(filters=[(None, "eeprom")], source="la")
            page_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            matches = read(inst)
            all_times.append(time.perf_counter() - start)
    return page_times, all_times, matches


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=Path("build"))
    parser.add_argument("--rows", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=5, help="turns per side and case")
    parser.add_argument("--repeats", type=int, default=5, help="calls per turn")
    args = parser.parse_args()
    library = str((args.build / "lib/libBrisel64.so").resolve())

    with tempfile.TemporaryDirectory(prefix="brisel-bench-") as tmp:
        tmpdir = Path(tmp)
        capture = tmpdir / f"rows-{args.rows}.capture.json"
        subprocess.run([str(args.build / "bin/analyser-sim"), "--generate-capture", str(capture), "--rows",
                        str(args.rows)], check=True)
        os.environ["TMPDIR"] = str(tmpdir)
        sim = start_sim(args.build, tmpdir, capture)
        try:
            print(f"# {args.rows} rows, {args.rounds} turns of {args.repeats} calls per side; "
                  f"load average {os.getloadavg()[0]:.1f}")
            print(f"{'case':40} {'C++ median':>12} {'Python median':>14} {'ratio':>7}")
            worst = 0.0
            for name, offset, limit, filters, source in CASES:
                native: list[float] = []
                python: list[float] = []
                for _ in range(args.rounds):
                    native += _brisel_bench.time_query(library, 0, args.repeats, offset, limit, filters, source)
                    python += python_times(library, args.repeats, offset, limit, filters, source)
                n, p = statistics.median(native), statistics.median(python)
                worst = max(worst, p / n)
                print(f"{name:40} {n * 1e3:10.2f}ms {p * 1e3:12.2f}ms {p / n:7.3f}")
            print(f"# worst ratio {worst:.3f} (goal: at most 1.2)")
            print(f"{'every match':40} {'page median':>12} {'all median':>14} {'ratio':>7}")
            worst_all = 0.0
            for name, read in ALL_MATCHES:
                page: list[float] = []
                every: list[float] = []
                for _ in range(args.rounds):
                    p_times, a_times, matches = all_matches_times(library, args.repeats, read)
                    page += p_times
                    every += a_times
                n, p = statistics.median(page), statistics.median(every)
                worst_all = max(worst_all, p / n)
                print(f"{name + f' ({matches} rows)':40} {n * 1e3:10.2f}ms {p * 1e3:12.2f}ms {p / n:7.3f}")
            print(f"# worst ratio {worst_all:.3f} (goal: at most {ALL_MATCHES_GOAL})")
        finally:
            sim.terminate()
            sim.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
