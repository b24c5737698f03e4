"""The forms a statistic takes: its text for a reader (the report, the command's tables, a
notebook's tables), its JSON value (stats.json, the pages' data-value) and ISO 8601 durations (the
sweep's CSV).

Beside the statistics rather than in the report, so that a Result and a SweepResult show
themselves in a notebook in the same texts without importing the report, which is built on them.
Like the statistics, these import neither numpy nor pyarrow: a numpy scalar can only be met once
numpy is loaded, so they ask sys.modules for it.
"""

from __future__ import annotations

import html
import math
import sys
from datetime import datetime, timedelta
from decimal import Decimal
from typing import Any


def json_value(value: Any) -> Any:
    """A statistic as JSON can hold it, without losing what it says.

    Times are ISO 8601 text with their offset, durations ISO 8601 durations ("P2DT3H"), exact
    decimals their exact text, nan and None null, infinities "inf" / "-inf" (float() reads them
    back); dictionaries are converted value by value.
    """
    if isinstance(value, dict):
        return {str(key): json_value(item) for key, item in value.items()}
    if _is_numpy(value):
        value = _from_numpy(value)
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        if math.isnan(value):
            return None
        return value if math.isfinite(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, Decimal):
        if value.is_nan():
            return None
        return str(value) if value.is_finite() else ("inf" if value > 0 else "-inf")
    if isinstance(value, datetime):
        return value.isoformat()
    if isinstance(value, timedelta):
        return iso_duration(value)
    raise TypeError(f"a statistic of type {type(value).__name__} has no JSON form: {value!r}")


def _is_numpy(value: Any) -> bool:
    numpy = sys.modules.get("numpy")
    return numpy is not None and isinstance(value, numpy.generic)


def _from_numpy(value: Any) -> Any:
    import numpy as np

    # datetime64 and timedelta64 at nanoseconds would turn into bare integers.
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[us]").item()
    if isinstance(value, np.timedelta64):
        return value.astype("timedelta64[us]").item()
    return value.item()


def iso_duration(delta: timedelta) -> str:
    """An ISO 8601 duration in days, hours, minutes and seconds: "P59DT23H59M", "PT0S"."""
    sign = "-" if delta < timedelta(0) else ""
    delta = abs(delta)
    hours, rest = divmod(delta.seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    clock = "".join(f"{amount}{unit}" for amount, unit in ((hours, "H"), (minutes, "M")) if amount)
    if seconds or delta.microseconds:
        clock += f"{seconds}.{delta.microseconds:06d}".rstrip("0").rstrip(".") + "S"
    text = "P" + (f"{delta.days}D" if delta.days else "") + (f"T{clock}" if clock else "")
    return sign + (text if text != "P" else "PT0S")


def stat_text(value: Any, kind: str = "") -> str:
    """A statistic as a reader sees it: "12.35 %", "1,234.5", "2024-01-01 00:00", "59 days"."""
    if _is_numpy(value):
        value = _from_numpy(value)
    if value is None or (isinstance(value, (float, Decimal)) and value != value):
        return "–"
    if isinstance(value, datetime):
        return value.strftime("%Y-%m-%d %H:%M")
    if isinstance(value, timedelta):
        return _duration_text(value)
    if isinstance(value, bool) or not isinstance(value, (int, float, Decimal)):
        return str(value)
    if isinstance(value, (float, Decimal)) and not math.isfinite(value):
        return "∞" if value > 0 else "−∞"
    if kind == "percent":
        return f"{float(value) * 100:,.2f} %"
    if isinstance(value, int) or kind == "count":
        return f"{int(value):,}"
    if kind == "ratio":
        return f"{float(value):,.3f}"
    if isinstance(value, Decimal):
        # Exact: every significant digit the engine kept, without the column's padding zeros.
        return f"{value.normalize():,f}"
    return f"{value:,.2f}" if abs(value) >= 100 else f"{value:.6g}"


def _duration_text(delta: timedelta) -> str:
    sign = "−" if delta < timedelta(0) else ""
    delta = abs(delta)
    hours, rest = divmod(delta.seconds, 3600)
    clock = f"{hours:02d}:{rest // 60:02d}"
    if not delta.days:
        return sign + clock
    days = f"{delta.days} day{'s' if delta.days != 1 else ''}"
    return sign + (days if clock == "00:00" else f"{days} {clock}")


def html_table(head: list[str] | None, rows: list[list[str]], note: str = "") -> str:
    """A small HTML table of texts, with a header row when `head` is given and a note under it:
    how a notebook shows a result. Every text is escaped here, since parameters and errors are
    the user's own."""
    def row(cells: list[str], tag: str) -> str:
        return "<tr>" + "".join(f"<{tag}>{html.escape(cell)}</{tag}>" for cell in cells) + "</tr>"

    header = row(head, "th") if head else ""
    shown = f"<p>{html.escape(note)}</p>" if note else ""
    return f"<table>{header}{''.join(row(cells, 'td') for cells in rows)}</table>{shown}"
