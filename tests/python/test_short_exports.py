"""Exports that come short: a writer that stops part-way (a disk that filled) raises
UnexpectedReply, never a short page; one that pauses mid-file is waited for and gives the
page an undisturbed stand-in gives."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import brisel
from conftest import BIN_DIR

NEVER_FINISHED = "an export file the application never finished writing"
# Each report exports to over 200 KB; the faults strike 400 bytes in, a few rows past the header.
FULL_DISK = ("--export-stop-after", "400")
PAUSE = ("--export-pause-at", "400", "--export-pause-ms", "1500")
# Each query: the keyword arguments of query_transactions.
QUERIES = [
    pytest.param({"source": "la", "filters": {"R/W": "Write"}, "limit": 3}, id="filtered-decode-report"),
    pytest.param({"source": "la", "offset": 2990, "limit": 5}, id="decode-report-near-the-end"),
    pytest.param({"source": "exerciser", "offset": 3, "limit": 5}, id="exerciser-page"),
]


@pytest.fixture(scope="module")
def capture(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A capture whose two reports hold 3000 rows each."""
    path = tmp_path_factory.mktemp("capture") / "rows-3000.json"
    subprocess.run([str(BIN_DIR / "analyser-sim"), "--generate-capture", str(path), "--rows", "3000"],
                   check=True, capture_output=True, timeout=120)
    return path


def leftover_pages(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("brisel-page-"))


@pytest.mark.parametrize("query", QUERIES)
def test_full_disk_raises_rather_than_returning_a_short_page(start_sim, private_tmpdir: Path, capture: Path,
                                                              query: dict) -> None:
    start_sim("--open", str(capture), *FULL_DISK)
    with brisel.connect(timeout=2) as inst:
        with pytest.raises(brisel.UnexpectedReply) as caught:
            inst.query_transactions(**query)
    assert caught.value.what == NEVER_FINISHED
    # It ran out of the timeout given to connect, and a note says how to give it longer.
    assert caught.value.time_limit == 2.0
    assert caught.value.__notes__ == ["the application did not finish writing the export file within 2s; "
                                      "raise the timeout given to brisel.connect"]
    assert leftover_pages(private_tmpdir) == []


@pytest.mark.parametrize("query", QUERIES)
def test_paused_writer_gives_the_undisturbed_page(start_sim, private_tmpdir: Path, capture: Path,
                                                  query: dict) -> None:
    undisturbed = start_sim("--open", str(capture))
    with brisel.connect() as inst:
        expected = inst.query_transactions(**query)
    undisturbed.stop()
    start_sim("--open", str(capture), *PAUSE)
    with brisel.connect() as inst:
        page = inst.query_transactions(**query)
    assert expected.rows, "the query should return rows"
    assert page == expected
    assert leftover_pages(private_tmpdir) == []
