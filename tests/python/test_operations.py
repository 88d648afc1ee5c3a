"""Every operation once against analyser-sim, through the real client library."""

from __future__ import annotations

from pathlib import Path

import pytest

import brisel
from conftest import I2C_SAMPLE


def test_identity_and_devices(inst: brisel.Instrument) -> None:
    identity = inst.identify()
    assert identity.startswith("Corva,")
    assert inst.list_devices() == [identity]


def test_pages_open_image_and_close(inst: brisel.Instrument, sim, private_tmpdir: Path) -> None:
    inst.close_capture(all=True)
    inst.open_capture(I2C_SAMPLE.resolve())  # a path object is accepted
    image = private_tmpdir / "wave.png"
    inst.export_waveform_image(str(image))
    assert image.read_bytes().startswith(b"\x89PNG")
    inst.close_capture()
    assert "*FILE:CLOSE -CURRENT" in sim.commands()


def test_capture_cycle_with_progress(start_sim) -> None:
    start_sim("--open", str(I2C_SAMPLE), "--trigger-ms", "100", "--capture-ms", "400", "--analysis-ms", "100")
    progress: list[tuple[int, float]] = []
    with brisel.connect() as inst:
        inst.start_capture()
        status = inst.capture_status()
        assert isinstance(status, brisel.CaptureStatus)
        assert status.ready is False
        outcome = inst.wait_for_capture(timeout=60, on_progress=lambda polls, waited: progress.append((polls, waited)))
        assert isinstance(outcome, brisel.WaitOutcome)
        assert outcome.settled and outcome.status.ready
        assert outcome.status.state == "Analysis Finished"
        assert outcome.polls >= 2
        # One call per pause, each after one more poll.
        assert [polls for polls, _ in progress] == list(range(1, outcome.polls))
        waited = [seconds for _, seconds in progress]
        # Seconds since the call began: rising, and never far beyond the whole wait.
        assert waited == sorted(waited) and waited[0] >= 0 and waited[-1] < outcome.waited + 60
        inst.start_capture()
        inst.stop_capture()
        assert isinstance(inst.wait_for_capture(60).settled, bool)


def test_query_and_export(inst: brisel.Instrument, private_tmpdir: Path) -> None:
    page = inst.query_transactions(source="la", limit=5)
    assert isinstance(page, brisel.TransactionPage)
    assert page.headers[0] == "Timestamp(ps)"
    assert len(page.rows) == 5 and all(isinstance(row, tuple) for row in page.rows)
    assert (page.offset, page.total_rows, page.total_matched, page.filtered, page.source) == (0, 20, 20, False, "la")
    assert page.records()[0].keys() == set(page.headers)

    target = private_tmpdir / "report.csv"
    outcome = inst.export_report(target, source="la", timestamp_in_seconds=True)
    assert outcome == brisel.ExportOutcome(path=str(target), source="la", rows=20)


def test_raw_command_returns_the_reply_or_none(inst: brisel.Instrument) -> None:
    assert inst.command("*STB?").strip() == "1"
    assert inst.command("*FILE:CLOSE -ALL") is None


def test_closed_instrument_refuses_calls(sim) -> None:
    inst = brisel.connect()
    with inst:
        assert not inst.closed
    assert inst.closed
    inst.close()  # twice is fine
    with pytest.raises(ValueError, match="the instrument is closed"):
        inst.identify()
