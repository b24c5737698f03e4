"""The engine's instants as Python shows them: nanoseconds since the Unix epoch as aware datetimes
at the engine's zone, UTC+08:00 (a result's start and end, the minutes of a candle file); a
window's begin or end given by the user as the engine reads it, and a minute as the texts show
it."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

from .__core import _ZONE, Context

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def moment(ns: int) -> datetime:
    """Nanoseconds since the Unix epoch as an aware datetime at UTC+08:00 (to the microsecond)."""
    return (_EPOCH + timedelta(microseconds=int(ns) // 1000)).astimezone(_ZONE)


def instant(moment, name: str) -> datetime:
    """`moment` (a time text, a datetime or a date) as the engine reads it; ValueError naming the
    argument `name` when it is no time."""
    try:
        return Context.to_time(moment)
    except RuntimeError:
        raise ValueError(f"{name} is not a time: {moment!r} (expected 2024-01-01, "
                         "2024-01-01 08:00 or 2024-01-01 08:00:00 at UTC+08:00, or an aware "
                         "datetime)") from None


def moment_text(moment: datetime) -> str:
    """A minute as the texts of the windows show it: 2024-01-01 08:00."""
    return f"{moment:%Y-%m-%d %H:%M}"
