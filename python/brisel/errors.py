"""The exceptions of the brisel package: one class per kind of core failure, all under Error.

Every instance carries the core's message (``str(error)``), ``kind`` and ``retryable`` (the
same classification the MCP server sends to agents) and the variant's own fields.
"""

from __future__ import annotations

from typing import Any, ClassVar, Optional

__all__ = [
    "Error", "LibraryLoad", "MissingSymbol", "LibraryNotFound", "ApplicationNotStarted",
    "FailedToConnect", "Busy", "PreconditionFailed", "PageLimitReached", "UnspecifiedFailure",
    "Timeout", "Command", "InteriorNul", "UnquotableParameter", "MissingFileExtension",
    "NothingToExport", "ReportTooLargeToScan", "UnknownColumn", "UnexpectedReply", "NotUtf8",
    "Unsupported", "TemporaryFile", "InstrumentAlreadyOpen", "ReportFileIncomplete",
]


class Error(Exception):
    """A failure reported by the instrument core.

    Attributes:
        message: the core's message text, also ``str(error)``.
        kind: the failure's kind, such as ``"busy"`` or ``"unknown_column"``.
        retryable: True when sending the identical call again is sensible.
    """

    fields: ClassVar[tuple[str, ...]] = ()

    def __init__(self, message: str, kind: str, retryable: bool, **fields: Any) -> None:
        super().__init__(message)
        self.message = message
        self.kind = kind
        self.retryable = retryable
        if set(fields) != set(self.fields):
            raise TypeError(f"{type(self).__name__} takes the fields {self.fields}, not {tuple(fields)}")
        for name, value in fields.items():
            setattr(self, name, value)

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.fields)
        return f"{type(self).__name__}({self.message!r}, kind={self.kind!r}, retryable={self.retryable}" + (
            f", {shown})" if shown else ")")

    def __reduce__(self) -> Any:
        # Keeps the fields through pickling (multiprocessing, pytest-xdist).
        fields = {name: getattr(self, name) for name in self.fields}
        return (_rebuild, (type(self), self.message, self.kind, self.retryable, fields))


def _rebuild(cls: type[Error], message: str, kind: str, retryable: bool, fields: dict[str, Any]) -> Error:
    return cls(message, kind, retryable, **fields)


class LibraryLoad(Error):
    """The client library file was found but could not be loaded."""
    fields = ("path", "source")
    path: str
    source: str


class MissingSymbol(Error):
    """The client library does not export one of the entry points."""
    fields = ("path", "symbol")
    path: str
    symbol: str


class LibraryNotFound(Error):
    """No client library was found: pass library= or set BRISEL_LIBRARY."""


class ApplicationNotStarted(Error):
    """The application is not running."""
    fields = ("server_name",)
    server_name: str


class FailedToConnect(Error):
    """The application runs but the connection failed."""
    fields = ("status", "status_code")
    status: str
    status_code: int


class Busy(Error):
    """The application is busy; the same call may be sent again."""
    fields = ("status", "status_code")
    status: str
    status_code: int


class PreconditionFailed(Error):
    """The command needs a page ("any", "LA", "PA" or "PX") to be open first."""
    fields = ("page",)
    page: str


class PageLimitReached(Error):
    """The application holds its maximum number of pages."""


class UnspecifiedFailure(Error):
    """The application refused the command without a reason."""


class Timeout(Error, TimeoutError):
    """A command did not finish in time; ``duration`` is in seconds. Also a TimeoutError."""
    fields = ("duration",)
    duration: float


class Command(Error):
    """The command failed with the given status."""
    fields = ("status", "status_code")
    status: str
    status_code: int


class InteriorNul(Error):
    """The command text holds a NUL character."""


class UnquotableParameter(Error):
    """A path cannot be written into a command."""
    fields = ("reason",)
    reason: str


class MissingFileExtension(Error):
    """A path lacks the file extension that chooses the format."""
    fields = ("what", "example")
    what: str
    example: str


class NothingToExport(Error):
    """The report has no rows."""
    fields = ("report",)
    report: str


class ReportTooLargeToScan(Error):
    """The report has more rows than one read may move."""
    fields = ("rows", "limit")
    rows: int
    limit: int


class UnknownColumn(Error):
    """A filter names a column the report does not have."""
    fields = ("name", "available")
    name: str
    available: list[str]


class UnexpectedReply(Error):
    """A reply could not be understood.

    ``time_limit`` is set, in seconds, when waiting for it ran out of time (an export file the
    application had not finished writing): the application may only have been slow, and the
    ``timeout`` given to ``connect`` gives it longer. A note then says so. Otherwise None.
    """
    fields = ("what", "time_limit")
    what: str
    time_limit: Optional[float]

    def __init__(self, message: str, kind: str, retryable: bool, **fields: Any) -> None:
        super().__init__(message, kind, retryable, **fields)
        if self.time_limit is not None:
            self.add_note(f"the application did not finish writing the export file within {self.time_limit:g}s; "
                          "raise the timeout given to brisel.connect")


class NotUtf8(Error):
    """A reply was not valid UTF-8; ``bytes`` holds it, ``error`` says where."""
    fields = ("bytes", "error")
    bytes: bytes
    error: str


class Unsupported(Error):
    """The operation is not available with these options."""
    fields = ("tool", "reason")
    tool: str
    reason: str


class TemporaryFile(Error):
    """The temporary export file could not be created in ``directory``; ``reason`` says why."""
    fields = ("directory", "reason")
    directory: str
    reason: str


class InstrumentAlreadyOpen(Error):
    """Another Instrument of this process holds the one connection the client library keeps."""


class ReportFileIncomplete(Error):
    """export_report(wait=True) gave up: the file did not hold the whole report in time.

    ``lines_seen`` of ``lines_expected`` were there at the last look; ``length`` is the file's
    size then (None when it was not there) and ``growing`` says whether it was still growing.
    """
    fields = ("path", "lines_expected", "lines_seen", "length", "growing")
    path: str
    lines_expected: int
    lines_seen: int
    length: Optional[int]
    growing: bool
