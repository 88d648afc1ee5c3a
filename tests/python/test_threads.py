"""The GIL is released while the instrument blocks, and threads sharing one instrument take turns."""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import brisel
from conftest import I2C_SAMPLE


def test_other_threads_run_during_a_wait(start_sim) -> None:
    start_sim("--open", str(I2C_SAMPLE), "--trigger-ms", "0", "--capture-ms", "1500", "--analysis-ms", "100")
    ticks = 0
    waiting = threading.Event()
    done = threading.Event()
    ticks_at_first_poll: list[int] = []

    with brisel.connect() as inst:
        def count() -> None:
            # Reading the instrument's state must not wait for the call in progress.
            nonlocal ticks
            waiting.wait()
            while not done.is_set():
                ticks += 1 if not inst.closed else 0

        def on_progress(polls: int, waited: float) -> None:
            if polls == 1:
                waiting.set()
                ticks_at_first_poll.append(ticks)

        counter = threading.Thread(target=count)
        counter.start()
        try:
            inst.start_capture()
            outcome = inst.wait_for_capture(timeout=60, on_progress=on_progress)
            ticks_at_end = ticks
        finally:
            waiting.set()
            done.set()
            counter.join()
    assert outcome.settled
    # The counter ran while the core slept between polls.
    assert ticks_at_end > ticks_at_first_poll[0]


def test_threads_sharing_an_instrument_are_serialised(sim) -> None:
    # Without the lock, a second command would meet the first one pending and fail as busy.
    with brisel.connect() as inst:
        expected = inst.identify()

        def work(i: int) -> tuple[str, int]:
            page = inst.query_transactions(source="la", offset=i % 5, limit=3)
            return inst.identify(), page.offset

        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(work, range(40)))
    assert results == [(expected, i % 5) for i in range(40)]
