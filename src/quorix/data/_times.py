"""A source's time column as the instants it stands for: nanoseconds since the Unix epoch, UTC.

- timestamps of any unit and zone: their instant; naive ones are taken in the zone given (UTC
  unless told otherwise);
- dates: midnight in that zone;
- integers: epochs in seconds, milliseconds, microseconds or nanoseconds, the unit told by their
  magnitude;
- texts: ISO 8601, with a zone offset or naive (then in that zone).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._layout import plural

# The zone of times that carry none, unless the caller names another.
NAIVE_ZONE = "UTC"

# (unit, nanoseconds per unit, magnitude below which an epoch is read in that unit). 10^11 s is
# the year 5138, while today's epochs in the next unit (1.7e12 ms) lie far above 10^11: a present
# day in any unit falls well inside one band.
# Every int64 magnitude lies below 2^63.
EPOCH_UNITS = [("s", 10**9, 10**11), ("ms", 10**6, 10**14), ("us", 10**3, 10**17), ("ns", 1, 2**63)]


@dataclass(frozen=True)
class Instants:
    """A time column read: int64 nanoseconds since the epoch, UTC; the epoch unit when it held
    integers (None otherwise); and the zone its times without one were read in (None when every
    time carried its zone, or was an epoch)."""

    nanos: np.ndarray
    epoch_unit: str | None
    naive_zone: str | None


def check_zone(tz: object) -> None:
    """Refuses what is neither a zone name of the zone database nor a fixed offset ('+08:00')."""
    if tz is None:
        return
    if not isinstance(tz, str):
        raise TypeError(f"tz must be a zone name or an offset, as a str, not {type(tz).__name__}")
    try:
        pc.assume_timezone(pa.array([0], pa.timestamp("s")), tz)
    except pa.ArrowInvalid:
        raise ValueError(f"tz must be a zone name such as 'Europe/London' or an offset such as "
                         f"'+08:00', not {tz!r}") from None


def utc_nanos(column: pa.ChunkedArray, name: str, tz: str | None = None) -> Instants:
    """The column's instants; times without a zone are read in `tz` (UTC when None). The
    column holds no null."""
    kind = column.type
    if pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind):
        column = _parse_texts(column.cast(pa.string()), name)
    elif pa.types.is_date(kind):
        column = pc.cast(column, pa.timestamp("ns"))
    elif pa.types.is_integer(kind):
        unit, nanos_per_unit = epoch_unit(column, name)
        try:
            nanos = pc.multiply_checked(pc.cast(column, pa.int64()), nanos_per_unit)
        except pa.ArrowInvalid:
            raise _out_of_range(name) from None
        return Instants(nanos.to_numpy(), unit, None)
    elif not pa.types.is_timestamp(kind):
        raise ValueError(f"the time column '{name}' holds {kind}: expected timestamps, integer "
                         "epochs (s, ms, us or ns) or ISO 8601 texts")
    naive_zone = None if column.type.tz else (tz or NAIVE_ZONE)
    try:
        # A timestamp is stored as its UTC instant whatever its zone, so only the unit changes.
        nanos = pc.cast(column, pa.timestamp("ns", tz=column.type.tz))
    except pa.ArrowInvalid:
        raise _out_of_range(name) from None
    if naive_zone is not None and naive_zone != NAIVE_ZONE:
        nanos = _in_zone(nanos, naive_zone, name)
    return Instants(pc.cast(nanos, pa.int64()).to_numpy(), None, naive_zone)


def _in_zone(naive: pa.ChunkedArray, zone: str, name: str) -> pa.ChunkedArray:
    """Naive times as the instants they name in `zone`. A time that a clock change skips or
    repeats names no single instant: refused, rather than one guessed."""
    try:
        return pc.assume_timezone(naive, zone)
    except pa.ArrowInvalid:
        pass
    # The times that read differently at the earliest and the latest reading are those.
    earliest, latest = (pc.assume_timezone(naive, zone, ambiguous=pick, nonexistent=pick)
                        for pick in ("earliest", "latest"))
    unclear = np.flatnonzero(pc.not_equal(earliest, latest).to_numpy(zero_copy_only=False))
    first = pc.strftime(pc.cast(naive.take([int(unclear[0])]), pa.timestamp("s"), safe=False),
                        "%Y-%m-%d %H:%M:%S")[0].as_py()
    raise ValueError(f"the time column '{name}' holds {plural(len(unclear), 'time')} that a "
                     f"clock change in {zone} skips or repeats, the first {first}")


def epoch_unit(column: pa.ChunkedArray, name: str) -> tuple[str, int]:
    """The unit of integer epochs, and its nanoseconds, from the smallest and largest magnitude;
    a column whose ends read in different units is refused rather than half misread."""
    try:
        magnitudes = pc.min_max(pc.abs_checked(pc.cast(column, pa.int64())))
    except pa.ArrowInvalid:
        raise _out_of_range(name) from None
    smallest, largest = magnitudes["min"].as_py(), magnitudes["max"].as_py()
    low, high = _band(smallest), _band(largest)
    if low != high:
        raise ValueError(f"the time column '{name}' mixes epoch units: {smallest} reads as "
                         f"{low[0]} and {largest} as {high[0]}")
    return low[0], low[1]


def _band(magnitude: int) -> tuple[str, int]:
    return next((unit, nanos_per_unit) for unit, nanos_per_unit, below in EPOCH_UNITS
                if magnitude < below)


def _parse_texts(texts: pa.ChunkedArray, name: str) -> pa.ChunkedArray:
    try:
        return pc.cast(texts, pa.timestamp("ns", tz="UTC"))  # every text with a zone offset
    except pa.ArrowInvalid:
        pass
    try:
        return pc.cast(texts, pa.timestamp("ns"))  # naive texts, read as UTC
    except pa.ArrowInvalid as error:
        raise ValueError(f"the time column '{name}' holds texts that are not all ISO 8601 times of "
                         "the years 1677 to 2262, either all with a zone offset or all without "
                         f"({error})") from None


def _out_of_range(name: str) -> ValueError:
    return ValueError(f"the time column '{name}' holds instants outside the years 1677 to 2262, "
                      "which nanoseconds cannot count")
