"""Drive a running signal-analysis application from Python.

    import brisel
    with brisel.connect(app_type="kr", timeout=30) as inst:
        inst.open_capture("/captures/i2c.capture")
        page = inst.query_transactions(filters={"Address": "0x48"}, limit=50)

Every failure of the instrument raises a subclass of brisel.Error.
"""

from . import _brisel
from .errors import *  # noqa: F401,F403
from .errors import __all__ as _error_names
from .instrument import APP_TYPES, MAX_PAGE_ROWS, MAX_SCAN_ROWS, Filters, Instrument, PathLike, connect
from .records import CaptureStatus, ExportOutcome, ReportSource, TransactionPage, WaitOutcome

__version__: str = _brisel.VERSION

__all__ = [
    "connect", "Instrument", "APP_TYPES", "MAX_PAGE_ROWS", "MAX_SCAN_ROWS", "Filters", "PathLike",
    "CaptureStatus", "WaitOutcome", "TransactionPage", "ExportOutcome", "ReportSource",
    *_error_names,
]
