"""The records that instrument operations return."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, Optional

if TYPE_CHECKING:
    import pandas

__all__ = ["CaptureStatus", "WaitOutcome", "TransactionPage", "ExportOutcome", "ReportSource"]

ReportSource = Literal["exerciser", "la"]
"""A report: the exerciser's or the logic analyser's decode report."""


@dataclass(frozen=True, slots=True)
class CaptureStatus:
    """Where the capture stands.

    Attributes:
        state: the application's own phase name, such as ``"Capturing"``.
        ready: True when the application is idle.
        triggered: True once the trigger has fired.
        progress_percent: the capture's progress, or None when the application does not say.
    """

    state: str
    ready: bool
    triggered: bool
    progress_percent: Optional[float]

    @classmethod
    def _from_native(cls, native: dict[str, Any]) -> CaptureStatus:
        return cls(**native)


@dataclass(frozen=True, slots=True)
class WaitOutcome:
    """How a wait for the capture ended.

    Attributes:
        settled: True when the application went idle within the time given.
        status: the status read when the wait ended.
        waited: seconds spent waiting.
        polls: how many times the application was asked.
    """

    settled: bool
    status: CaptureStatus
    waited: float
    polls: int

    @classmethod
    def _from_native(cls, native: dict[str, Any]) -> WaitOutcome:
        return cls(native["settled"], CaptureStatus._from_native(native["status"]), native["waited"],
                   native["polls"])


@dataclass(frozen=True, slots=True)
class TransactionPage:
    """One page of decoded transactions.

    Attributes:
        headers: the report's column names.
        rows: the page's rows, each a tuple of cells in the order of ``headers``.
        offset: the position of the first row among the matching rows.
        total_rows: the report's row count.
        unreadable_rows: lines of the export that could not be read and are left out.
        total_matched: rows that pass the filters (the row count when nothing filters).
        filtered: True when filters or ``transactions_only`` applied.
        marker_rows: annotation rows met in the rows read.
        source: the report read, ``"exerciser"`` or ``"la"``.
    """

    headers: list[str]
    rows: list[tuple[str, ...]]
    offset: int
    total_rows: int
    unreadable_rows: int
    total_matched: int
    filtered: bool
    marker_rows: int
    source: ReportSource

    def __len__(self) -> int:
        return len(self.rows)

    def records(self) -> list[dict[str, str]]:
        """The rows as dictionaries keyed by header."""
        return [dict(zip(self.headers, row)) for row in self.rows]

    def to_pandas(self) -> pandas.DataFrame:
        """The page as a pandas DataFrame, one column per header.

        Columns are typed where the report says what they hold: the timestamp column (the first
        header beginning with "timestamp", such as "Timestamp(ps)") holds integers in the unit
        its header names, and count columns ("Index", "Length", "Count", "Size") hold integers;
        both as pandas' nullable Int64, so an annotation row's blank cell is <NA>. A column that
        holds anything else there (timestamps in seconds, say) stays text, as every other
        column does.

        Raises ImportError when pandas is not installed.
        """
        try:
            import pandas
        except ImportError as error:
            raise ImportError("TransactionPage.to_pandas() needs pandas (Debian: python3-pandas)") from error
        # Rows may be shorter than the header; pandas fills the missing cells with None.
        width = len(self.headers)
        rows = [row[:width] for row in self.rows]
        frame = pandas.DataFrame.from_records(rows, columns=self.headers)
        for index in _integer_columns(self.headers):
            cells = frame.iloc[:, index]
            blank = cells.isna() | (cells.astype("string").str.strip() == "")
            if not cells[~blank].astype(str).str.fullmatch(r"[+-]?[0-9]+").all():
                continue
            frame.isetitem(index, pandas.array([None if b else int(c) for c, b in zip(cells, blank)], dtype="Int64"))
        return frame

    @classmethod
    def _from_native(cls, native: dict[str, Any]) -> TransactionPage:
        return cls(**native)


_COUNT_HEADERS = ("index", "length", "count", "size")


def _integer_columns(headers: list[str]) -> list[int]:
    """The timestamp column (the first header that begins with "timestamp") and the count columns."""
    chosen = [i for i, header in enumerate(headers) if header.strip().lower() in _COUNT_HEADERS]
    timestamp = next((i for i, header in enumerate(headers) if header.lower().startswith("timestamp")), None)
    if timestamp is not None and timestamp not in chosen:
        chosen.insert(0, timestamp)
    return chosen


@dataclass(frozen=True, slots=True)
class ExportOutcome:
    """What export_report wrote.

    Attributes:
        path: the path as given.
        source: the report written.
        rows: the report's row count before the export.
    """

    path: str
    source: ReportSource
    rows: int

    @classmethod
    def _from_native(cls, native: dict[str, Any]) -> ExportOutcome:
        return cls(**native)
