"""Filters in every form and the row generator, checked against `brisel transactions`."""

from __future__ import annotations

import subprocess
import sys

import pytest

import brisel
from conftest import run_brisel


def cli_rows(*args: str) -> tuple[list[str], list[tuple[str, ...]]]:
    result = run_brisel("transactions", "--limit", "500", *args)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    if not lines:
        return [], []
    return lines[0].split("\t"), [tuple(line.split("\t")) for line in lines[1:]]


# Each case: the CLI's filter arguments, then the same filters in the package's forms.
FILTER_CASES = [
    pytest.param(["--filter", "Address=0x48", "--filter", "R/W=read"],
                 [{"Address": "0x48", "R/W": "read"}, [("Address", "0x48"), ("r/w", "READ")]], id="two-columns"),
    pytest.param(["--filter", "temperature"], [{None: "temperature"}, [(None, "temperature")]], id="any-field"),
    pytest.param(["--filter", "Protocol=I2C", "--filter", "ack"],
                 [[("Protocol", "I2C"), (None, "ack")]], id="column-and-any-field"),
    pytest.param(["--transactions-only"], [None, {}, []], id="no-filters"),
]


@pytest.mark.parametrize("cli_args, forms", FILTER_CASES)
def test_filter_forms_match_the_command_line_tool(sim, cli_args: list[str], forms: list) -> None:
    headers, expected = cli_rows("--source", "la", *cli_args)
    only = "--transactions-only" in cli_args
    with brisel.connect() as inst:
        for filters in forms:
            page = inst.query_transactions(filters=filters, source="la", transactions_only=only)
            assert page.headers == headers
            assert page.rows == expected
            assert page.total_matched == len(expected)


@pytest.mark.parametrize("source", ["la", "exerciser"])
@pytest.mark.parametrize("filters", [None, {None: "a"}], ids=["unfiltered", "filtered"])
def test_generator_crosses_pages_and_yields_every_row(sim, source: str, filters) -> None:
    cli_args = ["--source", source] + ([] if filters is None else ["--filter", "a"])
    _, expected = cli_rows(*cli_args)
    assert len(expected) > 7, "the sample should span several pages of 3"
    with brisel.connect() as inst:
        assert list(inst.iter_transactions(filters=filters, source=source, page_size=3)) == expected
        assert list(inst.iter_transactions(filters=filters, source=source)) == expected


def exports(sim) -> list[str]:
    return [c for c in sim.commands() if c.startswith(("*LA:DECODEREPORT:SAVE", "*PX:REPORT:SAVE"))]


# Each case: the query, and how many exports reading all its rows takes.
WHOLE_QUERY_CASES = [
    pytest.param({"filters": {None: "a"}, "source": "la"}, 1, id="filtered-decode-report"),
    pytest.param({"filters": {None: "a"}, "source": "exerciser"}, 1, id="filtered-exerciser"),
    pytest.param({"transactions_only": True, "source": "exerciser"}, 1, id="transactions-only"),
    pytest.param({"source": "la"}, 1, id="plain-decode-report"),
]


@pytest.mark.parametrize("query, expected_exports", WHOLE_QUERY_CASES)
def test_every_match_comes_from_one_export(inst: brisel.Instrument, sim, query: dict, expected_exports: int) -> None:
    first_page = inst.query_transactions(**query, limit=3)
    assert first_page.total_matched > 3, "the sample should span several pages of 3"
    before = len(exports(sim))
    rows = list(inst.iter_transactions(**query, page_size=3))
    assert len(exports(sim)) - before == expected_exports
    assert rows[:3] == first_page.rows and len(rows) == first_page.total_matched

    before = len(exports(sim))
    everything = inst.all_transactions(**query)
    assert len(exports(sim)) - before == 1
    assert (everything.rows, everything.headers) == (rows, first_page.headers)
    assert everything.total_matched == len(rows)


def test_all_transactions_of_the_plain_exerciser_report(sim) -> None:
    _, expected = cli_rows("--source", "exerciser")
    with brisel.connect() as inst:
        before = len(exports(sim))
        page = inst.all_transactions(source="exerciser")
        assert len(exports(sim)) - before == 1  # one range export of the whole report
    assert page.rows == expected and not page.filtered


def test_offset_and_limit_page_through_matches(inst: brisel.Instrument) -> None:
    everything = inst.query_transactions(source="la")
    page = inst.query_transactions(source="la", offset=5, limit=4)
    assert page.rows == everything.rows[5:9]
    assert page.offset == 5


@pytest.mark.parametrize("read", [
    pytest.param(lambda i: i.query_transactions(filters={"Address": "0x48"}, source="la", limit=2), id="page"),
    pytest.param(lambda i: i.all_transactions(filters={"Address": "0x48"}, source="la"), id="all-matches"),
])
def test_to_pandas_keeps_headers_and_cells(inst: brisel.Instrument, read) -> None:
    pandas = pytest.importorskip("pandas")
    page = read(inst)
    frame = page.to_pandas()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == page.headers
    # The timestamp column holds integers in its unit (picoseconds here); the rest as text.
    assert str(frame["Timestamp(ps)"].dtype) == "Int64"
    assert [str(frame[h].dtype) for h in page.headers[1:]] == ["object"] * (len(page.headers) - 1)
    typed = [(int(row[0]),) + tuple(row[1:]) for row in page.rows]
    assert [tuple(row) for row in frame.itertuples(index=False)] == typed


def test_to_pandas_types_the_timestamp_and_count_columns(inst: brisel.Instrument) -> None:
    pytest.importorskip("pandas")
    frame = inst.all_transactions(source="exerciser").to_pandas()
    assert {h: str(frame[h].dtype) for h in ("Index", "Timestamp(ns)", "Length", "Address", "Payload")} == {
        "Index": "Int64", "Timestamp(ns)": "Int64", "Length": "Int64", "Address": "object", "Payload": "object"}
    # An annotation row's blank timestamp is missing, not zero.
    markers = frame[frame["Timestamp(ns)"].isna()]
    assert len(markers) > 0
    assert frame["Timestamp(ns)"].dropna().is_monotonic_increasing


def test_pandas_stays_optional(inst: brisel.Instrument, monkeypatch: pytest.MonkeyPatch) -> None:
    page = inst.query_transactions(source="la", limit=2)
    monkeypatch.setitem(sys.modules, "pandas", None)  # as if it were not installed
    with pytest.raises(ImportError, match="needs pandas"):
        page.to_pandas()
    probe = subprocess.run([sys.executable, "-c", "import sys, brisel; print('pandas' in sys.modules)"],
                           capture_output=True, text=True, check=True)
    assert probe.stdout.strip() == "False"
