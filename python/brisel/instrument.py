"""connect() and Instrument: every instrument operation, with its arguments checked first."""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, Optional, Union

from . import _brisel
from .records import CaptureStatus, ExportOutcome, ReportSource, TransactionPage, WaitOutcome

__all__ = ["connect", "Instrument", "APP_TYPES", "MAX_PAGE_ROWS", "MAX_SCAN_ROWS", "Filters", "PathLike"]

APP_TYPES: tuple[str, ...] = tuple(_brisel.app_type_names())
"""The application types that connect() accepts."""
_DEFAULT_APP_TYPE: str = _brisel.DEFAULT_APP_TYPE
MAX_PAGE_ROWS: int = _brisel.MAX_PAGE_ROWS
"""The most rows one page holds."""
MAX_SCAN_ROWS: int = _brisel.MAX_SCAN_ROWS
"""The most rows a query that needs the whole report reads by default; connect(max_scan_rows=...) moves it."""

PathLike = Union[str, "os.PathLike[str]"]
Filters = Union[Mapping[Optional[str], str], Iterable[tuple[Optional[str], str]]]
"""A mapping of column to text, or (column, text) pairs; a column of None searches every field."""

_UINT64_MAX = 2**64 - 1
_LONGEST_WAIT = 1_000_000_000.0
_SHORTEST_TIMEOUT = 0.001


def _text(value: Any, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"{what} is not valid Unicode text: {error.reason} at index {error.start}") from None
    return value


def _path(value: Any, what: str) -> str:
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if isinstance(value, bytes):
        raise TypeError(f"{what} must be a str or path object, not bytes")
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str or path object, not {type(value).__name__}")
    return _text(value, what)


def _flag(value: Any, what: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be a bool, not {type(value).__name__}")
    return value


def _count(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{what} must not be negative, got {value}")
    if value > _UINT64_MAX:
        raise ValueError(f"{what} is too large: {value}")
    return value


def _timeout(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(value).__name__}")
    if isinstance(value, int) and value > _UINT64_MAX:
        raise ValueError(f"timeout is too large: {value}")
    # Written so that NaN fails it too; infinity waits as long as the clock can count.
    if not value >= _SHORTEST_TIMEOUT:
        raise ValueError(f"timeout must be at least {_SHORTEST_TIMEOUT} seconds, got {value}")
    return float(value)


def _source(value: Any) -> Optional[str]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"source must be 'exerciser', 'la' or None, not {type(value).__name__}")
    if value not in ("exerciser", "la"):
        raise ValueError(f"source must be 'exerciser', 'la' or None, not {value!r}")
    return value


def _filter_pair(column: Any, text: Any) -> tuple[Optional[str], str]:
    if column is not None:
        column = _text(column, "a filter's column")
    return column, _text(text, "a filter's text")


def _filters(value: Any) -> list[tuple[Optional[str], str]]:
    if value is None:
        return []
    if isinstance(value, Mapping):
        return [_filter_pair(column, text) for column, text in value.items()]
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError("filters must be a mapping of column to text or a list of (column, text) pairs, "
                        f"not {type(value).__name__}")
    pairs = []
    for item in value:
        if isinstance(item, (str, bytes)) or not isinstance(item, Iterable):
            raise TypeError(f"each filter must be a (column, text) pair, not {type(item).__name__}")
        item = tuple(item)
        if len(item) != 2:
            raise ValueError(f"each filter must be a (column, text) pair, got {len(item)} items")
        pairs.append(_filter_pair(*item))
    return pairs


def _scan_limit(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"max_scan_rows must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"max_scan_rows must be at least 1, got {value}")
    if value > _UINT64_MAX:
        raise ValueError(f"max_scan_rows is too large: {value}")
    refusal = _brisel.scan_limit_refusal(value)
    if refusal is not None:
        raise ValueError(f"max_scan_rows {refusal}")
    return value


def connect(library: Optional[PathLike] = None, app_type: str = _DEFAULT_APP_TYPE,
            timeout: float = 30, max_scan_rows: int = MAX_SCAN_ROWS) -> Instrument:
    """Binds the client library and connects to the running application.

    Args:
        library: the client library file. Without it, BRISEL_LIBRARY when set, else
            libBrisel64.so as the system finds it (the copy installed beside this package first).
        app_type: the application to drive: one of APP_TYPES, "kr" by default.
        timeout: seconds that any one command may take, such as 30 or 2.5 (at least 0.001).
        max_scan_rows: the most rows one query reads when it needs the whole report (a filter,
            transactions_only, the decode report); a larger report raises ReportTooLargeToScan.
            The whole export is held in memory while it is scanned, so raise it with care.

    Returns:
        The connected Instrument; use it as a context manager to close it.

    Raises:
        TypeError, ValueError: an argument is wrong; nothing was loaded or sent.
        brisel.Error: binding or connecting failed (LibraryNotFound, ApplicationNotStarted, ...);
            InstrumentAlreadyOpen when another Instrument of this process is still open.
    """
    return Instrument(library=library, app_type=app_type, timeout=timeout, max_scan_rows=max_scan_rows)


class Instrument:
    """One connection to the running application.

    Every call blocks until the application has answered, with the GIL released, and calls from
    several threads take turns. Ctrl-C interrupts a long wait and leaves the instrument usable.
    Failures of the instrument raise subclasses of brisel.Error.
    """

    def __init__(self, library: Optional[PathLike] = None, app_type: str = _DEFAULT_APP_TYPE,
                 timeout: float = 30, max_scan_rows: int = MAX_SCAN_ROWS) -> None:
        library_path = None if library is None else _path(library, "library")
        if library_path == "":
            raise ValueError("library must not be empty")
        if not isinstance(app_type, str):
            raise TypeError(f"app_type must be a str, not {type(app_type).__name__}")
        value = _brisel.app_type_value(app_type)
        if value is None:
            raise ValueError(f"unknown app_type {app_type!r}; choose one of {', '.join(APP_TYPES)}")
        seconds = _timeout(timeout)
        scan_rows = _scan_limit(max_scan_rows)
        self._app_type = app_type
        self._native = _brisel.Instrument(library_path, value, seconds, scan_rows)

    def __enter__(self) -> Instrument:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<brisel.Instrument app_type={self._app_type!r}{' closed' if self.closed else ''}>"

    @property
    def app_type(self) -> str:
        """The application type connected to."""
        return self._app_type

    @property
    def closed(self) -> bool:
        """True once close() has been called."""
        return self._native.closed

    def close(self) -> None:
        """Closes the connection; later calls raise ValueError. Closing twice is harmless."""
        self._native.close()

    def identify(self) -> str:
        """The instrument's identity ("*IDN?"), such as "Corva,KR40 ...,SIM-000001,2.0.0"."""
        return self._native.identity()

    def list_devices(self) -> list[str]:
        """The instruments present, as identity lines."""
        return self._native.list_devices()

    def open_capture(self, path: PathLike) -> None:
        """Opens a saved capture file as a new page.

        A relative path is taken from this script's working directory.
        """
        self._native.open_capture(_path(path, "path"))

    def export_waveform_image(self, path: PathLike) -> None:
        """Saves the waveform area of the page in front; the extension (.png, ...) picks the format.

        A relative path is taken from this script's working directory.
        """
        self._native.export_waveform_image(_path(path, "path"))

    def close_capture(self, all: bool = False) -> None:
        """Closes the page in front, or every page with all=True."""
        self._native.close_capture(_flag(all, "all"))

    def start_capture(self) -> None:
        """Starts a capture."""
        self._native.start_capture()

    def stop_capture(self) -> None:
        """Stops the capture in progress; the application then analyses what it caught."""
        self._native.stop_capture()

    def capture_status(self) -> CaptureStatus:
        """Where the capture stands."""
        return CaptureStatus._from_native(self._native.capture_status())

    def wait_for_capture(self, timeout: float = 30.0,
                         on_progress: Optional[Callable[[int, float], object]] = None) -> WaitOutcome:
        """Waits until the application is idle, or `timeout` seconds have passed.

        Args:
            timeout: the longest wait in seconds; 0 asks once.
            on_progress: called before each pause between two polls with the number of polls so
                far and the seconds waited; an exception it raises ends the wait and propagates.

        Returns:
            The outcome; ``settled`` is False when the time ran out first.
        """
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
        if not math.isfinite(timeout) or timeout < 0 or timeout > _LONGEST_WAIT:
            raise ValueError(f"timeout must be between 0 and {_LONGEST_WAIT:.0f} seconds, got {timeout}")
        if on_progress is not None and not callable(on_progress):
            raise TypeError(f"on_progress must be callable, not {type(on_progress).__name__}")
        return WaitOutcome._from_native(self._native.wait_for_capture(float(timeout), on_progress))

    def query_transactions(self, filters: Optional[Filters] = None, offset: int = 0, limit: int = MAX_PAGE_ROWS,
                           transactions_only: bool = False,
                           source: Optional[ReportSource] = None) -> TransactionPage:
        """Reads one page of decoded transactions.

        Args:
            filters: {column: text} or [(column, text), ...]; a row passes when the cell of every
                named column contains its text, ignoring case. A column of None searches every field.
            offset: matching rows to skip.
            limit: rows at most; 0 or more than MAX_PAGE_ROWS give MAX_PAGE_ROWS.
            transactions_only: leave out annotation rows.
            source: "exerciser" or "la"; None detects the report.
        """
        pairs = _filters(filters)
        native = self._native.query_transactions(_count(offset, "offset"), _count(limit, "limit"), pairs,
                                                 _flag(transactions_only, "transactions_only"), _source(source))
        return TransactionPage._from_native(native)

    def iter_transactions(self, filters: Optional[Filters] = None, transactions_only: bool = False,
                          source: Optional[ReportSource] = None,
                          page_size: int = MAX_PAGE_ROWS) -> Iterator[tuple[str, ...]]:
        """Yields every matching row.

        The arguments are those of query_transactions. A query that reads the whole report (any
        filter, transactions_only, or the decode report) reads it once and yields every match;
        plain paging of the exerciser report reads `page_size` rows at a time.
        """
        pairs = _filters(filters)
        only = _flag(transactions_only, "transactions_only")
        chosen = _source(source)
        if _count(page_size, "page_size") == 0 or page_size > MAX_PAGE_ROWS:
            raise ValueError(f"page_size must be between 1 and {MAX_PAGE_ROWS}, got {page_size}")
        return self._matches(pairs, only, chosen, page_size)

    def all_transactions(self, filters: Optional[Filters] = None, transactions_only: bool = False,
                         source: Optional[ReportSource] = None) -> TransactionPage:
        """Every matching row in one TransactionPage, from one export of the report.

        The arguments are those of query_transactions; ``to_pandas()`` on the result gives a
        DataFrame of all matches. Raises ReportTooLargeToScan when more than MAX_SCAN_ROWS rows
        would have to be read (see connect's max_scan_rows).
        """
        native = self._native.query_matches(0, 0, _filters(filters), _flag(transactions_only, "transactions_only"),
                                            _source(source))
        return TransactionPage._from_native(native)

    def _matches(self, pairs: list[tuple[Optional[str], str]], only: bool, source: Optional[str],
                 page_size: int) -> Iterator[tuple[str, ...]]:
        offset = 0
        while True:
            page = TransactionPage._from_native(self._native.query_matches(offset, page_size, pairs, only, source))
            yield from page.rows
            # A filtered query or the decode report came whole from one export; only plain
            # exerciser paging goes on, its offsets counting report rows.
            if page.filtered or page.source == "la":
                return
            offset += page_size
            if not page.rows or offset >= page.total_matched:
                return

    def export_report(self, path: PathLike, source: Optional[ReportSource] = None, include_timestamp: bool = True,
                      timestamp_in_seconds: bool = False, include_header: bool = True,
                      wait: bool = False) -> ExportOutcome:
        """Has the application write the whole report to `path` (".csv" gives CSV, else text).

        A relative path is taken from this script's working directory. The layout options
        apply to the decode report only.

        Without `wait`, this returns as soon as the application has accepted the save, and it
        may go on writing the file for a while; it is busy until the file is written, so
        wait_for_capture also returns once the file is whole. With ``wait=True`` it returns only once the file
        holds the whole report (every row, the header line unless include_header is False, and
        no longer growing), waiting up to the connection's timeout: use it whenever the script
        reads the file next.

        Raises:
            ValueError: with wait, the file's directory does not exist on this machine (the
                application may see another file system), or the working directory is gone.
            brisel.ReportFileIncomplete: with wait, the file was not whole within the timeout.
        """
        native = self._native.export_report(_path(path, "path"), _source(source),
                                            _flag(include_timestamp, "include_timestamp"),
                                            _flag(timestamp_in_seconds, "timestamp_in_seconds"),
                                            _flag(include_header, "include_header"), _flag(wait, "wait"))
        return ExportOutcome._from_native(native)

    def command(self, text: str) -> Optional[str]:
        """Sends one command verbatim; returns its reply, or None when it has none."""
        return self._native.command(_text(text, "text"))
