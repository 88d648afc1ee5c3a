"""Paths taken from the script's working directory, and export_report(wait=True)."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import brisel
from conftest import I2C_SAMPLE


@pytest.fixture
def elsewhere(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A working directory of the script's own, not the application's."""
    directory = tmp_path / "script"
    directory.mkdir()
    monkeypatch.chdir(directory)
    return directory


def test_relative_paths_are_taken_from_the_scripts_working_directory(start_sim, elsewhere: Path) -> None:
    sample = I2C_SAMPLE.resolve()
    start_sim()
    (elsewhere / "captures").mkdir()
    (elsewhere / "captures" / "i2c.json").write_bytes(sample.read_bytes())
    with brisel.connect() as inst:
        inst.open_capture("captures/i2c.json")
        inst.export_waveform_image(Path("shot.png"))
        outcome = inst.export_report("./r.csv", wait=True)
    assert outcome.path == str(elsewhere / "r.csv")
    assert (elsewhere / "shot.png").stat().st_size > 0
    # Whole on return: the header line and one line per row.
    assert len((elsewhere / "r.csv").read_text().splitlines()) == outcome.rows + 1


def test_wait_without_the_header_counts_only_rows(start_sim, elsewhere: Path) -> None:
    start_sim("--open", str(I2C_SAMPLE.resolve()), "--export-rate", "20000")
    with brisel.connect() as inst:
        outcome = inst.export_report("r.txt", include_header=False, wait=True)
    assert len((elsewhere / "r.txt").read_text().splitlines()) == outcome.rows


def test_wait_refuses_a_directory_that_is_not_here(start_sim, elsewhere: Path) -> None:
    start_sim("--open", str(I2C_SAMPLE.resolve()))
    with brisel.connect() as inst:
        with pytest.raises(ValueError, match="wait=True cannot watch .*/gone/r.csv: the directory .*/gone does not"):
            inst.export_report("gone/r.csv", wait=True)


def test_a_file_never_finished_is_an_error_after_the_timeout(start_sim, elsewhere: Path) -> None:
    start_sim("--open", str(I2C_SAMPLE.resolve()), "--export-never-finish")
    with brisel.connect(timeout=1) as inst:
        with pytest.raises(brisel.ReportFileIncomplete) as caught:
            inst.export_report("r.csv", wait=True)
        error = caught.value
        assert str(error) == "the report file did not hold the whole report within 1s"
        assert (error.kind, error.retryable, error.path) == ("report_file_incomplete", False,
                                                              str(elsewhere / "r.csv"))
        assert error.lines_seen < error.lines_expected
        # Without wait, the same export returns at once.
        assert inst.export_report("r2.csv").path == str(elsewhere / "r2.csv")


def test_a_working_directory_that_is_gone_is_refused(start_sim, elsewhere: Path) -> None:
    start_sim()
    with brisel.connect() as inst:
        os.rmdir(elsewhere)
        with pytest.raises(ValueError, match="cannot take x.json from the current directory"):
            inst.open_capture("x.json")
