"""A swap's funding rates as numpy columns, from any source `write_funding` takes, and the rules
that make them a funding file the engine pays from.

The engine pays each row once, at the first minute at or after its time, so the rows of a file are
distinct times in increasing order, each with a finite rate. The bounds (min, max) that exchanges
publish with a rate are optional: NaN where a source has none.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._layout import first_few, moment_text, plural
from ._rows import Rows, as_numbers, missing_values
from ._sources import Source
from ._times import Instants, utc_nanos
from ..__core import _funding_file_schema

# The funding file's columns as the engine reads them by name: time, rate, min, max.
SCHEMA = _funding_file_schema()
# Each column's names in sources, the preferred first, compared in any case.
ALIASES = {
    "time": ("time", "funding_time", "fundingtime", "calc_time", "timestamp", "date", "datetime"),
    "rate": ("rate", "funding_rate", "fundingrate", "last_funding_rate"),
    "min": ("min", "min_rate"),
    "max": ("max", "max_rate"),
}
REQUIRED = {"time", "rate"}


@dataclass(frozen=True)
class FundingRows(Rows):
    """Equal-length columns: time in nanoseconds since the Unix epoch, float64 rate and bounds."""

    time: np.ndarray
    rate: np.ndarray
    min: np.ndarray
    max: np.ndarray

    @classmethod
    def from_table(cls, table: pa.Table) -> FundingRows:
        """From a funding file's table: time and rate, and the bounds when it has them."""
        time = pc.cast(table.column("time"), pa.int64()).to_numpy()
        nan = np.full(len(time), np.nan)
        bounds = [pc.fill_null(table.column(name), np.nan).to_numpy()
                  if name in table.column_names else nan for name in ("min", "max")]
        return cls(time, table.column("rate").to_numpy(), *bounds)

    def to_table(self) -> pa.Table:
        arrays = [pa.array(self.time).view(SCHEMA.field("time").type)]
        arrays += [pa.array(column, pa.float64()) for column in self.columns()[1:]]
        return pa.Table.from_arrays(arrays, schema=SCHEMA)


def funding_from_source(source: Source, tz: str | None = None) -> tuple[FundingRows, Instants]:
    """The source's rows in its own order, and how its times read (as candles' times read).
    Refuses a missing time or rate, and a rate that is not finite."""
    table, names = source.table, source.columns
    if table.num_rows == 0:
        raise ValueError("the source has no rows")
    for role in ("time", "rate"):
        column = table.column(names[role])
        if column.null_count:
            raise missing_values(role, names[role], pc.indices_nonzero(pc.is_null(column)).to_numpy())
    instants = utc_nanos(table.column(names["time"]), names["time"], tz)
    time = instants.nanos
    rate = as_numbers(table.column(names["rate"]), "rate", names["rate"])
    unusable = np.flatnonzero(~np.isfinite(rate))
    if len(unusable):
        raise missing_values("rate", names["rate"], unusable)
    bounds = []
    for role in ("min", "max"):
        if role not in names:
            bounds.append(np.full(len(time), np.nan))
            continue
        column = pc.fill_null(table.column(names[role]), np.nan)
        bounds.append(as_numbers(column, role, names[role]))
    return FundingRows(time, rate, *bounds), instants


def funding_in_time_order(rows: FundingRows, context: str = "") -> FundingRows:
    """Sorted by time (stably), each time once. Rows of the same time that agree in every column
    are one row given twice; rows that differ are refused, since either could be wrong."""
    if (np.diff(rows.time) < 0).any():
        rows = rows.take(np.argsort(rows.time, kind="stable"))
    repeated = rows.time[1:] == rows.time[:-1]
    if not repeated.any():
        return rows
    # NaN bounds agree with NaN bounds.
    agree = np.logical_and.reduce([
        (column[1:] == column[:-1]) | (np.isnan(column[1:]) & np.isnan(column[:-1]))
        for column in rows.columns()[1:]])
    conflicts = np.unique(rows.time[1:][repeated & ~agree])
    if len(conflicts):
        raise ValueError(f"{context}different funding rates for {plural(len(conflicts), 'time')}: "
                         f"{first_few(conflicts, moment_text)}")
    return rows.take(np.concatenate([[True], ~repeated]))
