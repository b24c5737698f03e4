"""Candles of one `Interval` built from a pair's one-minute candles, for `Strategy.history`.

A pair's batch is aggregated once per interval (numpy over the whole batch: every bucket, the
future ones too); a call during the run only counts how many buckets have ended and slices. The
candle still forming is grown from where the previous call left it, so asking for it every
minute reads each minute once.

Buckets come from the times, never from row counts, so a minute missing from the data leaves
every later candle in its place. They are aligned at UTC+08:00 as the engine's timers are:

    Min .. Min30, Hour .. Hour12, Day   from midnight at +08:00 (Hour4: 00:00, 04:00, 08:00, ...)
    Day3                                from 1970-01-01 00:00 at +08:00, every three days
    Week                                from Monday 00:00 at +08:00
    Month                               from the first of the month, 00:00 at +08:00
"""

from __future__ import annotations

from dataclasses import dataclass
from datetime import timedelta

import numpy as np
import pyarrow as pa

from .__core import _ZONE, Interval

_MINUTE = 60 * 10**9
_DAY = 1440 * _MINUTE
_OFFSET = _ZONE.utcoffset(None) // timedelta(microseconds=1) * 1000

# The fixed-length intervals: (length, the start of one bucket in local nanoseconds since
# 1970-01-01 00:00). 1970-01-01 was a Thursday, so weeks start four days later.
_FIXED = {
    Interval.Min: (_MINUTE, 0),
    Interval.Min3: (3 * _MINUTE, 0),
    Interval.Min5: (5 * _MINUTE, 0),
    Interval.Min15: (15 * _MINUTE, 0),
    Interval.Min30: (30 * _MINUTE, 0),
    Interval.Hour: (60 * _MINUTE, 0),
    Interval.Hour2: (120 * _MINUTE, 0),
    Interval.Hour4: (240 * _MINUTE, 0),
    Interval.Hour8: (480 * _MINUTE, 0),
    Interval.Hour12: (720 * _MINUTE, 0),
    Interval.Day: (_DAY, 0),
    Interval.Day3: (3 * _DAY, 0),
    Interval.Week: (7 * _DAY, 4 * _DAY),
}


def _buckets(times: np.ndarray, interval: Interval) -> tuple[np.ndarray, np.ndarray]:
    """The start and the end (UTC nanoseconds) of the bucket of each time (UTC nanoseconds)."""
    local = times + _OFFSET
    if interval == Interval.Month:
        months = local.view("datetime64[ns]").astype("datetime64[M]")
        start = months.astype("datetime64[ns]").view(np.int64)
        end = (months + np.timedelta64(1, "M")).astype("datetime64[ns]").view(np.int64)
    else:
        length, origin = _FIXED[interval]
        start = (local - origin) // length * length + origin
        end = start + length
    return start - _OFFSET, end - _OFFSET


@dataclass
class _Forming:
    """The candle of bucket `bucket` over the rows from its first up to `upto`, excluded."""

    bucket: int
    upto: int
    high: float
    low: float
    volume: float


class IntervalCandles:
    """Every candle of one interval over one pair's batch, and the views of it up to a row."""

    def __init__(self, minutes: pa.RecordBatch, interval: Interval) -> None:
        self.minutes = minutes
        self._times = minutes.column("time").cast(pa.int64()).to_numpy()
        self._open = minutes.column("open").to_numpy()
        self._high = minutes.column("high").to_numpy()
        self._low = minutes.column("low").to_numpy()
        self._close = minutes.column("close").to_numpy()
        self._volume = minutes.column("volume").to_numpy()
        starts, ends = _buckets(self._times, interval)
        first = np.flatnonzero(np.diff(starts, prepend=starts[:1] - 1))
        if len(first) and self._times[0] != starts[0]:
            # The batch begins inside this bucket: its open, high and low would be those of a
            # part of the interval only, so it is no candle of the interval.
            first = first[1:]
        self._first = first
        self._starts = starts[first]
        self._ends = ends[first]
        self._forming: _Forming | None = None
        if len(first):
            last = np.append(first[1:], len(self._times)) - 1
            columns = [
                self._starts,
                self._open[first],
                np.maximum.reduceat(self._high, first),
                np.minimum.reduceat(self._low, first),
                self._close[last],
                np.add.reduceat(self._volume, first),
                np.logical_and.reduceat(minutes.column("finish").to_numpy(zero_copy_only=False),
                                        first),
            ]
            self.candles = pa.RecordBatch.from_arrays(
                [pa.array(column).cast(field.type) for column, field in
                 zip(columns, minutes.schema)], schema=minutes.schema)
        else:
            self.candles = minutes.slice(0, 0)

    def up_to(self, current: int, partial: bool) -> pa.RecordBatch:
        """The candles whose every minute is at or before the row `current`'s; with `partial`,
        then the one still forming over its rows before `current`, if it has any."""
        completed = int(np.searchsorted(self._ends, self._times[current] + _MINUTE, side="right"))
        candles = self.candles.slice(0, completed)
        bucket = int(np.searchsorted(self._first, current, side="right")) - 1
        if not partial or bucket < completed or self._first[bucket] == current:
            return candles
        return pa.concat_batches([candles, self._forming_candle(bucket, current)])

    def _forming_candle(self, bucket: int, current: int) -> pa.RecordBatch:
        begin = int(self._first[bucket])
        state = self._forming
        if state is None or state.bucket != bucket or state.upto > current:
            state = self._forming = _Forming(bucket, begin, self._high[begin], self._low[begin], 0.0)
        if state.upto < current:
            rows = slice(state.upto, current)
            state.high = np.maximum(state.high, self._high[rows].max())
            state.low = np.minimum(state.low, self._low[rows].min())
            state.volume += self._volume[rows].sum()
            state.upto = current
        values = [self._starts[bucket], self._open[begin], state.high, state.low,
                  self._close[current - 1], state.volume, False]
        return pa.RecordBatch.from_arrays(
            [pa.array([value]).cast(field.type) for value, field in zip(values, self.minutes.schema)],
            schema=self.minutes.schema)
