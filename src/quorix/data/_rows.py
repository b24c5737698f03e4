"""A pair's candles as numpy columns, and the rules that make a source's rows the engine's minutes.

The engine steps one minute at a time and reads row after row, so a candle file must hold exactly
one row per whole minute, in order, without a gap, and with numbers it can price. A source is
checked row by row here, all at once per column: values first (reported by source row, counted
from 0), then the order, the duplicates and the gaps (reported by minute).
"""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Self

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._layout import MINUTE_NS, PRICES, SCHEMA, first_few, moment_text, plural
from ._refusals import LiftableRefusal
from ._sources import FINISH, Source
from ._times import Instants, utc_nanos

TIME_TYPE = SCHEMA.field("time").type
# The longest gap filled by default, in minutes: a week. A longer one is more likely a stray row
# (a wrong year) than a market that stood still, and filling it could exhaust the memory.
MAX_GAP = 7 * 24 * 60
class Rows:
    """Equal-length numpy columns, one per field of a frozen dataclass, the times first: what the
    candles and the funding rates of a source are, and how their rows are picked and joined."""

    time: np.ndarray

    def __len__(self) -> int:
        return len(self.time)

    def columns(self) -> list[np.ndarray]:
        return [getattr(self, field.name) for field in fields(self)]

    def take(self, rows: np.ndarray) -> Self:
        """The rows picked by an index array or a boolean mask."""
        return type(self)(*(column[rows] for column in self.columns()))

    @classmethod
    def concat(cls, first: Self, second: Self) -> Self:
        return cls(*(np.concatenate(pair) for pair in zip(first.columns(), second.columns())))


@dataclass(frozen=True)
class Candles(Rows):
    """Equal-length columns: time in nanoseconds since the Unix epoch, float64 prices and volume."""

    time: np.ndarray
    open: np.ndarray
    high: np.ndarray
    low: np.ndarray
    close: np.ndarray
    volume: np.ndarray
    finish: np.ndarray

    @classmethod
    def from_table(cls, table: pa.Table) -> Candles:
        """From a table with the engine's schema."""
        time = pc.cast(table.column("time"), pa.int64()).to_numpy()
        values = [table.column(name).to_numpy() for name in (*PRICES, "volume")]
        return cls(time, *values, table.column("finish").to_numpy())

    def to_table(self) -> pa.Table:
        arrays = [pa.array(self.time).view(TIME_TYPE)]
        arrays += [pa.array(column) for column in self.columns()[1:]]
        return pa.Table.from_arrays(arrays, schema=SCHEMA)


def candles_from_source(source: Source, tz: str | None = None) -> tuple[Candles, Instants]:
    """The source's candles in its own row order, and how its times read (times without a zone
    in `tz`, UTC when None). Refuses missing values, negative values and times off the minute."""
    table, names = source.table, source.columns
    if table.num_rows == 0:
        raise ValueError("the source has no rows")
    for role, name in names.items():
        nulls = table.column(name).null_count
        if nulls:
            rows = pc.indices_nonzero(pc.is_null(table.column(name))).to_numpy()
            raise missing_values(role, name, rows)

    instants = utc_nanos(table.column(names["time"]), names["time"], tz)
    time = instants.nanos
    values = []
    for role in (*PRICES, "volume"):
        column = as_numbers(table.column(names[role]), role, names[role])
        unusable = np.flatnonzero(~np.isfinite(column))
        if len(unusable):
            raise missing_values(role, names[role], unusable)
        negative = np.flatnonzero(column < 0)
        if len(negative):
            raise ValueError(f"the {role} column '{names[role]}' has negative values at "
                             f"{plural(len(negative), 'row')}: {first_few(negative, str)} "
                             "(counted from 0)")
        values.append(column)
    finish = _finish(table, names.get(FINISH))

    off_minute = np.flatnonzero(time % MINUTE_NS)
    if len(off_minute):
        listed = first_few(off_minute, lambda row: f"{row} ({moment_text(time[row])})")
        raise ValueError(f"times not on a whole minute at {plural(len(off_minute), 'row')}: "
                         f"{listed} (counted from 0)")
    return Candles(time, *values, finish), instants


def in_time_order(candles: Candles, context: str = "") -> Candles:
    """Sorted by time (stably: the first of equal rows stays first), each minute once. Rows of
    the same minute that agree in every column are one candle given twice; rows that differ are
    refused, since either could be wrong. `context` starts the error's text."""
    if (np.diff(candles.time) < 0).any():
        candles = candles.take(np.argsort(candles.time, kind="stable"))
    repeated = candles.time[1:] == candles.time[:-1]
    if not repeated.any():
        return candles
    agree = np.logical_and.reduce([column[1:] == column[:-1] for column in candles.columns()])
    conflicts = np.unique(candles.time[1:][repeated & ~agree])
    if len(conflicts):
        raise ValueError(f"{context}different candles for {plural(len(conflicts), 'minute')}: "
                         f"{first_few(conflicts, moment_text)}")
    return candles.take(np.concatenate([[True], ~repeated]))


def describe_gaps(time: np.ndarray) -> tuple[int, str] | None:
    """The missing minutes between sorted, distinct whole minutes, and the gaps they make up
    ('after 2024-01-01 00:03:00 +08:00 (5 minutes), ...'); None without a gap."""
    steps = np.diff(time) // MINUTE_NS
    gaps = np.flatnonzero(steps > 1)
    if not len(gaps):
        return None
    missing = int((steps[gaps] - 1).sum())
    listed = first_few(gaps, lambda gap: f"after {moment_text(time[gap])} "
                                         f"({plural(int(steps[gap]) - 1, 'minute')})")
    return missing, f"{plural(missing, 'minute')} missing in {plural(len(gaps), 'gap')}: {listed}"


def check_max_gap(max_gap: object) -> None:
    if isinstance(max_gap, bool) or not isinstance(max_gap, int):
        raise TypeError(f"max_gap must be a whole number of minutes, not {type(max_gap).__name__}")
    if max_gap < 1:
        raise ValueError(f"max_gap must be 1 minute or more, not {max_gap}")


def check_gaps(time: np.ndarray, fill: bool, max_gap: int, context: str = "") -> int:
    """The minutes missing between sorted, distinct whole minutes, which close_gaps would fill.
    Refuses any gap without `fill`, and with it each gap of more than `max_gap` minutes, naming
    its first and last missing minute: before anything that size is made."""
    gaps = describe_gaps(time)
    if gaps is None:
        return 0
    missing, text = gaps
    if not fill:
        raise LiftableRefusal(f"{context}{text}", "fill_gaps")
    lengths = np.diff(time) // MINUTE_NS - 1
    long = np.flatnonzero(lengths > max_gap)
    if len(long):
        listed = first_few(long, lambda gap: f"{plural(int(lengths[gap]), 'minute')} from "
                                             f"{moment_text(time[gap] + MINUTE_NS)} to "
                                             f"{moment_text(time[gap + 1] - MINUTE_NS)}")
        raise LiftableRefusal(f"{context}{plural(len(long), 'gap')} of more than "
                         f"{plural(max_gap, 'minute')}, too long to fill: {listed}", "max_gap")
    return missing


def close_gaps(candles: Candles, fill: bool, max_gap: int,
               context: str = "") -> tuple[Candles, int]:
    """Candles in order, each minute once, with no minute missing between the first and the last,
    and how many minutes were filled. Without `fill` a gap is refused, and with it a gap of more
    than `max_gap` minutes. A filled minute is a minute in which nothing traded: open, high, low
    and close at the close before it, volume 0."""
    missing = check_gaps(candles.time, fill, max_gap, context)
    if not missing:
        return candles, 0
    minutes = int((candles.time[-1] - candles.time[0]) // MINUTE_NS) + 1
    present = np.zeros(minutes, dtype=bool)
    present[(candles.time - candles.time[0]) // MINUTE_NS] = True
    # For every minute, the row of that minute or else the last row before it.
    row = np.cumsum(present) - 1
    close_before = candles.close[row]
    filled = Candles(
        candles.time[0] + np.arange(minutes, dtype=np.int64) * MINUTE_NS,
        *(np.where(present, column[row], close_before)
          for column in (candles.open, candles.high, candles.low)),
        close_before,
        np.where(present, candles.volume[row], 0.0),
        np.where(present, candles.finish[row], True),
    )
    return filled, missing


def as_numbers(column: pa.ChunkedArray, role: str, name: str) -> np.ndarray:
    """Any integer, float or decimal column as float64; texts and booleans are no prices, even
    where pyarrow would cast them."""
    kind = column.type
    if not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_decimal(kind)):
        raise ValueError(f"the {role} column '{name}' holds {kind}: expected numbers")
    # Unsafe: an integer beyond 2^53 becomes the nearest float rather than an error.
    return pc.cast(column, pa.float64(), safe=False).to_numpy()


def _finish(table: pa.Table, name: str | None) -> np.ndarray:
    """The source's own finish flags, or True for every row: a source without them holds the
    candles of minutes that are over."""
    if name is None:
        return np.ones(table.num_rows, dtype=bool)
    column = table.column(name)
    if not pa.types.is_boolean(column.type):
        raise ValueError(f"the finish column '{name}' holds {column.type}: expected booleans "
                         "(true for a candle whose minute is over)")
    return column.to_numpy()


def missing_values(role: str, name: str, rows: np.ndarray) -> ValueError:
    return ValueError(f"the {role} column '{name}' has missing values (null, NaN or infinite) at "
                      f"{plural(len(rows), 'row')}: {first_few(rows, str)} (counted from 0)")
