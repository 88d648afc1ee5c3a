#!/usr/bin/env python3
"""Open a capture, run a capture with a progress bar, and print the matching transactions.

    PYTHONPATH=build/python BRISEL_LIBRARY=build/lib/libBrisel64.so \\
        python3 examples/capture_table.py sim/samples/i2c-sensor-bus.capture.json --filter Address=0x48

The application (or analyser-sim) must be running in the same session (the same TMPDIR).
"""

from __future__ import annotations

import argparse
import os
import sys

import brisel

try:
    from tqdm import tqdm
except ImportError:  # the bar is a nicety: without tqdm the wait prints its polls
    tqdm = None


def parse_filter(text: str) -> tuple[str | None, str]:
    column, sep, value = text.partition("=")
    return (column, value) if sep else (None, text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("capture", help="capture file to open, as the application sees it")
    parser.add_argument("--filter", action="append", default=[], type=parse_filter,
                        help="Column=text, or text to search every field (repeatable)")
    parser.add_argument("--app-type", default="kr", choices=brisel.APP_TYPES)
    parser.add_argument("--wait", type=float, default=120, help="longest wait for the capture, in seconds")
    parser.add_argument("--limit", type=int, default=20)
    args = parser.parse_args()

    try:
        with brisel.connect(app_type=args.app_type, timeout=30) as inst:
            print(inst.identify())
            inst.open_capture(os.path.abspath(args.capture))
            inst.start_capture()
            outcome = wait_with_bar(inst, args.wait)
            print(f"capture {outcome.status.state.lower()} after {outcome.waited:.1f}s ({outcome.polls} polls)")
            page = inst.query_transactions(filters=args.filter, limit=args.limit, transactions_only=True)
            print_table(page)
    except brisel.Error as error:
        print(f"Error: {error} [{error.kind}{', retryable' if error.retryable else ''}]", file=sys.stderr)
        return 1
    return 0


def wait_with_bar(inst: brisel.Instrument, longest: float) -> brisel.WaitOutcome:
    if tqdm is None:
        return inst.wait_for_capture(longest, on_progress=lambda polls, waited: print(f"  waiting {waited:.1f}s"))
    with tqdm(total=round(longest), unit="s", desc="capture", leave=False) as bar:
        def advance(polls: int, waited: float) -> None:
            bar.update(round(waited) - bar.n)
            bar.set_postfix(polls=polls)

        return inst.wait_for_capture(longest, on_progress=advance)


def print_table(page: brisel.TransactionPage) -> None:
    widths = [len(h) for h in page.headers]
    for row in page.rows:
        for i, cell in enumerate(row[:len(widths)]):
            widths[i] = min(max(widths[i], len(cell)), 48)
    line = lambda cells: "  ".join(c[:w].ljust(w) for c, w in zip(cells, widths)).rstrip()
    print(line(page.headers))
    print(line(["-" * w for w in widths]))
    for row in page.rows:
        print(line(row))
    print(f"{len(page.rows)} of {page.total_matched} matching rows ({page.total_rows} in the {page.source} report)")


if __name__ == "__main__":
    sys.exit(main())
