"""Wrong types and values: TypeError or ValueError with a clear message, and nothing sent."""

from __future__ import annotations

from pathlib import Path

import pytest

import brisel


@pytest.mark.parametrize("kwargs, error, words", [
    ({"app_type": "xyz"}, ValueError, "unknown app_type 'xyz'; choose one of kr, dmx, gsl, rjm, qv, hz2k, hz3k"),
    ({"app_type": "KR"}, ValueError, "unknown app_type"),
    ({"app_type": 0}, TypeError, "app_type must be a str"),
    ({"library": 5}, TypeError, "library must be a str or path object"),
    ({"library": b"/lib.so"}, TypeError, "not bytes"),
    ({"library": ""}, ValueError, "library must not be empty"),
    ({"timeout": -1}, ValueError, "timeout must be at least 0.001 seconds, got -1"),
    ({"timeout": 0}, ValueError, "timeout must be at least 0.001 seconds, got 0"),
    ({"timeout": 0.0005}, ValueError, "timeout must be at least 0.001 seconds, got 0.0005"),
    ({"timeout": float("nan")}, ValueError, "timeout must be at least 0.001 seconds, got nan"),
    ({"timeout": 2**64}, ValueError, "timeout is too large"),
    ({"timeout": "2.5"}, TypeError, "timeout must be a number of seconds, not str"),
    ({"timeout": True}, TypeError, "timeout must be a number of seconds, not bool"),
    ({"max_scan_rows": 0}, ValueError, "max_scan_rows must be at least 1, got 0"),
    ({"max_scan_rows": -3}, ValueError, "max_scan_rows must be at least 1, got -3"),
    ({"max_scan_rows": 2**64 - 1}, ValueError, "max_scan_rows is beyond what this machine's memory can scan"),
    ({"max_scan_rows": 2**64}, ValueError, "max_scan_rows is too large"),
    ({"max_scan_rows": "1000"}, TypeError, "max_scan_rows must be an int, not str"),
    ({"max_scan_rows": 1.5}, TypeError, "max_scan_rows must be an int, not float"),
])
def test_connect_refuses_bad_arguments(private_tmpdir: Path, kwargs: dict, error: type, words: str) -> None:
    with pytest.raises(error, match=words.replace("(", r"\(")):
        brisel.connect(**kwargs)


CALLS = [
    pytest.param(lambda i: i.query_transactions(offset=-1), ValueError, "offset must not be negative", id="neg-offset"),
    pytest.param(lambda i: i.query_transactions(limit=-5), ValueError, "limit must not be negative", id="neg-limit"),
    pytest.param(lambda i: i.query_transactions(offset=2**64), ValueError, "offset is too large", id="huge-offset"),
    pytest.param(lambda i: i.query_transactions(offset="1"), TypeError, "offset must be an int", id="str-offset"),
    pytest.param(lambda i: i.query_transactions(filters="Address=0x48"), TypeError, "filters must be a mapping",
                 id="filter-str"),
    pytest.param(lambda i: i.query_transactions(filters=42), TypeError, "filters must be a mapping", id="filter-int"),
    pytest.param(lambda i: i.query_transactions(filters=[("a", "b", "c")]), ValueError, "pair, got 3 items",
                 id="filter-triple"),
    pytest.param(lambda i: i.query_transactions(filters=["ab"]), TypeError, "each filter must be a", id="filter-strs"),
    pytest.param(lambda i: i.query_transactions(filters={"a": 1}), TypeError, "a filter's text must be a str",
                 id="filter-text"),
    pytest.param(lambda i: i.query_transactions(filters={1: "x"}), TypeError, "a filter's column must be a str",
                 id="filter-column"),
    pytest.param(lambda i: i.query_transactions(source="pa"), ValueError, "source must be 'exerciser', 'la' or None",
                 id="source"),
    pytest.param(lambda i: i.query_transactions(transactions_only=1), TypeError, "transactions_only must be a bool",
                 id="only"),
    pytest.param(lambda i: i.open_capture(None), TypeError, "path must be a str or path object", id="path-none"),
    pytest.param(lambda i: i.open_capture(b"/x.json"), TypeError, "not bytes", id="path-bytes"),
    pytest.param(lambda i: i.open_capture("bad\udcff.json"), ValueError, "path is not valid Unicode text",
                 id="path-surrogate"),
    pytest.param(lambda i: i.export_waveform_image(3), TypeError, "path must be a str", id="image-path"),
    pytest.param(lambda i: i.export_report("r.csv", include_header="no"), TypeError, "include_header must be a bool",
                 id="export-flag"),
    pytest.param(lambda i: i.export_report(Path("r.csv"), source=1), TypeError, "source must be", id="export-source"),
    pytest.param(lambda i: i.close_capture(all="yes"), TypeError, "all must be a bool", id="close-all"),
    pytest.param(lambda i: i.wait_for_capture(-1), ValueError, "timeout must be between 0", id="wait-negative"),
    pytest.param(lambda i: i.wait_for_capture(float("nan")), ValueError, "timeout must be between 0", id="wait-nan"),
    pytest.param(lambda i: i.wait_for_capture("5"), TypeError, "timeout must be a number", id="wait-str"),
    pytest.param(lambda i: i.wait_for_capture(1, on_progress=5), TypeError, "on_progress must be callable",
                 id="wait-callback"),
    pytest.param(lambda i: i.command(b"*IDN?"), TypeError, "text must be a str", id="command-bytes"),
    pytest.param(lambda i: list(i.iter_transactions(page_size=0)), ValueError, "page_size must be between 1 and 500",
                 id="page-size"),
    pytest.param(lambda i: i.iter_transactions(filters=7), TypeError, "filters must be a mapping",
                 id="generator-eager-check"),
]


@pytest.mark.parametrize("call, error, words", CALLS)
def test_operations_refuse_bad_arguments_before_sending(inst: brisel.Instrument, sim, call, error: type,
                                                        words: str) -> None:
    inst.identify()
    sent = len(sim.commands())
    with pytest.raises(error, match=words):
        call(inst)
    assert sim.commands()[sent:] == []


# The smallest values each check lets through, against the real stand-in.
BOUNDARIES = [
    pytest.param(lambda i: i.wait_for_capture(0), lambda outcome: outcome.polls == 1, id="wait-zero-asks-once"),
    pytest.param(lambda i: i.query_transactions(limit=0, source="la"), lambda page: len(page.rows) == 20,
                 id="limit-zero-is-a-full-page"),
    pytest.param(lambda i: list(i.iter_transactions(page_size=1, source="exerciser")), lambda rows: len(rows) > 1,
                 id="page-size-one"),
]


@pytest.mark.parametrize("call, accepted", BOUNDARIES)
def test_operations_accept_boundary_values(inst: brisel.Instrument, call, accepted) -> None:
    assert accepted(call(inst))


@pytest.mark.parametrize("timeout", [2.5, 2**64 - 1, float("inf")])
def test_connect_accepts_any_positive_timeout(sim, timeout: float) -> None:
    with brisel.connect(timeout=timeout) as inst:
        assert inst.identify()


def test_connect_accepts_the_shortest_timeout(sim) -> None:
    # A command may or may not finish within a millisecond on a busy machine; either way the
    # limit is taken as given.
    try:
        with brisel.connect(timeout=0.001) as inst:
            assert inst.identify()
    except brisel.Timeout as error:
        assert "within 1ms" in str(error)
