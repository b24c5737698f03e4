"""The engine's instants as Python shows them: nanoseconds since the Unix epoch as aware datetimes
at the engine's zone, UTC+08:00 (a result's start and end, the minutes of a candle file)."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

from .__core import _ZONE

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def moment(ns: int) -> datetime:
    """Nanoseconds since the Unix epoch as an aware datetime at UTC+08:00 (to the microsecond)."""
    return (_EPOCH + timedelta(microseconds=int(ns) // 1000)).astimezone(_ZONE)
