"""export_report, then wait_for_capture: the application is busy while it writes the file, so
the wait returns once the file is whole. The stand-in's --export-leaves-idle shows what an
idle answer would give: a wait that returns at once on a file that has far to go."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import brisel
from conftest import BIN_DIR

ROWS = 3000


@pytest.fixture(scope="module")
def capture(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("capture") / f"rows-{ROWS}.json"
    subprocess.run([str(BIN_DIR / "analyser-sim"), "--generate-capture", str(path), "--rows", str(ROWS)],
                   check=True, capture_output=True, timeout=120)
    return path


# The decode report exports to over 200 KB: a second or more at the first rate, ten at the second.
@pytest.mark.parametrize(("sim_options", "whole"), [
    pytest.param(("--export-rate", "200000"), True, id="busy-while-writing"),
    pytest.param(("--export-rate", "20000", "--export-leaves-idle"), False, id="export-leaves-idle"),
])
def test_wait_after_export_finds_the_whole_file(start_sim, private_tmpdir: Path, capture: Path,
                                                sim_options: tuple, whole: bool) -> None:
    start_sim("--open", str(capture), *sim_options)
    report = private_tmpdir / "report.csv"
    with brisel.connect() as inst:
        assert inst.export_report(report).rows == ROWS
        assert inst.wait_for_capture(timeout=60).settled
        lines = len(report.read_bytes().splitlines())
    if whole:
        assert lines == ROWS + 1  # the header and every row
    else:
        assert lines < ROWS + 1
