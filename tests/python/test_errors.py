"""An exception of each kind analyser-sim can provoke: class, message, kind, retryable, fields."""

from __future__ import annotations

import json
import pickle
import subprocess
from pathlib import Path

import pytest

import brisel
from conftest import BIN_DIR, EXERCISER_SAMPLE, I2C_SAMPLE


def test_every_class_derives_from_error() -> None:
    for name in brisel.errors.__all__:
        assert issubclass(getattr(brisel, name), brisel.Error)


def test_library_that_cannot_be_loaded(private_tmpdir: Path) -> None:
    missing = str(private_tmpdir / "libBrisel64.so")
    with pytest.raises(brisel.LibraryLoad) as caught:
        brisel.connect(library=missing)
    error = caught.value
    assert (error.kind, error.retryable, error.path) == ("library_unavailable", False, missing)
    assert "No such file" in error.source
    assert str(error) == f"could not load the Brisel client library from {missing}: {error.source}"


def test_library_without_the_entry_points(private_tmpdir: Path) -> None:
    # A real shared object, but not the client library.
    import _ctypes
    not_client = _ctypes.__file__
    with pytest.raises(brisel.MissingSymbol) as caught:
        brisel.connect(library=not_client)
    assert (caught.value.symbol, caught.value.kind) == ("viSelectAppType", "library_unavailable")


def test_default_library_name_is_found_beside_the_package(sim, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("BRISEL_LIBRARY")
    with brisel.connect() as inst:
        assert inst.identify()


@pytest.mark.parametrize("app_type, server", [("kr", "Corva_KR40"), ("hz3k", "Corva_HZ90")])
def test_application_not_started(private_tmpdir: Path, app_type: str, server: str) -> None:
    with pytest.raises(brisel.ApplicationNotStarted) as caught:
        brisel.connect(app_type=app_type)
    error = caught.value
    assert (error.kind, error.retryable, error.server_name) == ("application_not_started", False, server)
    assert str(error) == f"the application is not running (no {server} server)"


def test_second_connect_while_one_is_open(sim) -> None:
    # A notebook cell run twice: the first instrument still holds the process's one connection.
    with brisel.connect() as first:
        with pytest.raises(brisel.InstrumentAlreadyOpen) as caught:
            brisel.connect()
        error = caught.value
        assert (str(error), error.kind, error.retryable) == (
            "an instrument is already open in this process; close it first", "instrument_already_open", False)
        assert first.identify()
    with brisel.connect() as second:
        assert second.identify()


@pytest.mark.parametrize("timeout, shown", [(0.25, "250ms"), (1.5, "1.5s")])
def test_fractional_timeout_bounds_a_command(start_sim, timeout: float, shown: str) -> None:
    start_sim("--fault-never-answer", "*STB?")
    with brisel.connect(timeout=timeout) as inst:
        with pytest.raises(TimeoutError) as caught:
            inst.command("*STB?")
    error = caught.value
    assert isinstance(error, brisel.Timeout)
    assert (str(error), error.duration) == (f"command did not finish within {shown}", timeout)


def make_capture(directory: Path, rows: int) -> Path:
    path = directory / f"rows-{rows}.capture.json"
    path.write_text(json.dumps({
        "format": "analyser-sim capture", "version": 1,
        "la": {"decode_report": {"headers": ["Timestamp(ps)", "Data"],
                                 "rows": [[str(i * 1000), "AA"] for i in range(rows)]}},
    }))
    return path


def expect(error_class: type, kind: str, retryable: bool, message: str, **fields):
    return error_class, kind, retryable, message, fields


EMPTY_CAPTURE = "<a capture with an empty decode report>"
i2c, px = str(I2C_SAMPLE), str(EXERCISER_SAMPLE)

# (sim options, action on the instrument and the private TMPDIR, expected) for each kind the
# stand-in can provoke after connecting.
PROVOKE_CASES = [
    pytest.param([], lambda i, tmp: i.close_capture(),
                 expect(brisel.PreconditionFailed, "precondition_failed", False,
                        "command needs the any page to be open first", page="any"), id="precondition"),
    pytest.param(["--open", i2c, "--max-pages", "1"], lambda i, tmp: i.open_capture(i2c),
                 expect(brisel.PageLimitReached, "page_limit_reached", False,
                        "the application is holding its maximum number of pages; close one first"), id="page-limit"),
    pytest.param(["--fault-busy", "*IDN?=100"], lambda i, tmp: i.identify(),
                 expect(brisel.Busy, "busy", True, "the application is busy; retry the command",
                        status="SwBusy", status_code=1004), id="busy"),
    pytest.param(["--fault-never-answer", "*STB?"], lambda i, tmp: i.command("*STB?"),
                 expect(brisel.Timeout, "timeout", False, "command did not finish within 1s", duration=1.0),
                 id="timeout-raw-command-unsafe"),
    pytest.param(["--fault-never-answer", "*STB?"], lambda i, tmp: i.wait_for_capture(5),
                 expect(brisel.Timeout, "timeout", True, "command did not finish within 1s", duration=1.0),
                 id="timeout-query-safe"),
    pytest.param([], lambda i, tmp: i.command("*NOPE"),
                 expect(brisel.Command, "command_failed", False, "command failed: UnknownCommandError",
                        status="UnknownCommandError", status_code=9997), id="command"),
    pytest.param([], lambda i, tmp: i.command("*IDN?\0"),
                 expect(brisel.InteriorNul, "invalid_parameter", False,
                        "command contains an interior NUL byte and cannot be sent"), id="interior-nul"),
    pytest.param([], lambda i, tmp: i.open_capture('a"b.json'),
                 expect(brisel.UnquotableParameter, "invalid_parameter", False,
                        "parameter cannot be expressed in a command: parameter contains a double quote, "
                        "which the command parser cannot escape",
                        reason="parameter contains a double quote, which the command parser cannot escape"),
                 id="unquotable"),
    pytest.param(["--open", i2c], lambda i, tmp: i.export_report(str(tmp / "report")),
                 expect(brisel.MissingFileExtension, "invalid_parameter", False,
                        "the report path must name a file with an extension, such as .csv",
                        what="the report path", example=".csv"), id="extension"),
    pytest.param(["--open", EMPTY_CAPTURE], lambda i, tmp: i.export_report(str(tmp / "r.csv")),
                 expect(brisel.NothingToExport, "nothing_to_export", False,
                        "the Logic Analyzer decode report has no rows, so there is nothing to export",
                        report="Logic Analyzer decode"), id="nothing-to-export"),
    pytest.param(["--open", i2c], lambda i, tmp: i.query_transactions({"Adress": "x"}, source="la"),
                 expect(brisel.UnknownColumn, "unknown_column", False,
                        "no column named Adress; the report has Timestamp(ps), Protocol, Address, R/W, Data, "
                        "ACK, Description", name="Adress",
                        available=["Timestamp(ps)", "Protocol", "Address", "R/W", "Data", "ACK", "Description"]),
                 id="unknown-column"),
    pytest.param(["--open", px], lambda i, tmp: i.export_report(str(tmp / "r.csv"), include_header=False),
                 expect(brisel.Unsupported, "unsupported", False,
                        "report export with these options is not available over Brisel: the Exerciser report has no "
                        "layout flags; "
                        "*PX:REPORT:SAVE accepts only -SAVEALL, -SAVESPLIT, -SAVERANGE, -ADVRPT and -SPLITDUR",
                        tool="export_report",
                        reason="the Exerciser report has no layout flags; *PX:REPORT:SAVE accepts only -SAVEALL, "
                               "-SAVESPLIT, -SAVERANGE, -ADVRPT and -SPLITDUR"), id="unsupported"),
    pytest.param(["--export-never-finish", "--open", i2c], lambda i, tmp: i.query_transactions({None: "x"}),
                 expect(brisel.UnexpectedReply, "unexpected_reply", False,
                        "could not make sense of an export file the application never finished writing",
                        what="an export file the application never finished writing", time_limit=1.0),
                 id="unexpected-reply"),
]


@pytest.mark.parametrize("options, action, expected", PROVOKE_CASES)
def test_instrument_errors(start_sim, private_tmpdir: Path, options: list[str], action, expected) -> None:
    error_class, kind, retryable, message, fields = expected
    start_sim(*(str(make_capture(private_tmpdir, 0)) if o == EMPTY_CAPTURE else o for o in options))
    with brisel.connect(timeout=1) as inst:
        with pytest.raises(error_class) as caught:
            action(inst, private_tmpdir)
        error = caught.value
        assert (str(error), error.message, error.kind, error.retryable) == (message, message, kind, retryable)
        assert {name: getattr(error, name) for name in error_class.fields} == fields
        # The error leaves the instrument usable.
        if "--fault-never-answer" not in options and "--fault-busy" not in options:
            assert inst.identify()
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.kind, copy.retryable) == (error_class, message, kind, retryable)


def test_report_too_large_to_scan(start_sim, private_tmpdir: Path) -> None:
    capture = private_tmpdir / "large.capture.json"
    subprocess.run([str(BIN_DIR / "analyser-sim"), "--generate-capture", str(capture), "--rows",
                    str(brisel.MAX_SCAN_ROWS + 1)], check=True, capture_output=True, timeout=300)
    start_sim("--open", str(capture))
    with brisel.connect() as inst:
        with pytest.raises(brisel.ReportTooLargeToScan) as caught:
            inst.query_transactions({None: "eeprom"}, source="la")
        error = caught.value
        assert (error.kind, error.retryable, error.rows, error.limit) == (
            "report_too_large_to_scan", False, 200001, 200000)
        assert str(error) == ("the report holds 200001 rows, more than the 200000 that can be read in one go; "
                              "narrow the capture")
        # Plain pages of the exerciser report are ranges and read, but all its rows at once are not.
        assert len(inst.query_transactions(source="exerciser", offset=200000)) == 1
        with pytest.raises(brisel.ReportTooLargeToScan):
            inst.all_transactions(source="exerciser")
    # The limit is the caller's to move: one more row, and the same report is read.
    with brisel.connect(max_scan_rows=brisel.MAX_SCAN_ROWS + 1) as inst:
        assert inst.query_transactions({None: "eeprom"}, source="la").total_rows == 200001
