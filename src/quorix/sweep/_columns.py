"""The columns a sweep's run fills in: its statistics, its daily returns, its wall time, its error
and traceback, and which way each statistic is better.

A run's figures travel as a one-row Arrow table built here, in the process that ran it, so that
every backend hands back the same types whichever worker ran the run and whether it failed.
"""

from __future__ import annotations

import math
from datetime import datetime, timedelta
from decimal import Decimal
from functools import cache
from typing import TYPE_CHECKING, Any

from ..result import STATS
from ..__core import _candle_schema

if TYPE_CHECKING:
    import pyarrow as pa

# stats()' start and end are the first and last minute of the run: the window's begin and end,
# which the table holds for failed runs too. `pairs` is a dict per pair, which has no column.
NOT_COLUMNS = frozenset({"start", "end", "pairs"})
# The statistics that have a column, in the table's order, with their kinds ("time", "count", ...).
STAT_KINDS = {stat.key: stat.kind for stat in STATS if stat.key not in NOT_COLUMNS}
# The run's daily returns (Result.daily_returns), kept so that the figures that compare the runs
# with each other (quorix.robustness) need no run again.
DAILY_RETURNS = "daily_returns"
WALL = "wall_seconds"
ERROR = "error"
TRACEBACK = "traceback"

# Statistics where less is better; every other metric is better when larger. A drawdown is a
# positive fraction of the peak (0.1 is 10 %), so the shallowest is the best.
LOWER_IS_BETTER = frozenset({"max_drawdown", "max_drawdown_duration", "volatility", "fees"})
# What a sweep can rank its runs by: the figures of a run's outcome, not its length or its times,
# nor the benchmark's own return or how closely a run follows it (beta, correlation), which
# describe the market and the run's exposure to it and are no better larger than smaller.
NOT_RANKED = frozenset({"duration", "benchmark_return", "beta", "correlation"})
METRICS = tuple(key for key, kind in STAT_KINDS.items()
                if key not in NOT_RANKED and kind != "time")


def time_type() -> pa.DataType:
    """The engine's own zone and unit for times, as in the candle files and a run's tables."""
    return _candle_schema().field("time").type


def duration_type() -> pa.DataType:
    import pyarrow as pa

    return pa.duration("us")


# The Arrow types are made at first use, so that knowing the metrics does not import pyarrow.
@cache
def stat_fields() -> tuple[pa.Field, ...]:
    """The statistics' columns, typed by their kinds."""
    import pyarrow as pa

    kind_types = {"time": time_type(), "duration": duration_type(), "count": pa.int64()}
    return tuple(pa.field(key, kind_types.get(kind, pa.float64()))
                 for key, kind in STAT_KINDS.items())


def outcome_row(stats: dict[str, Any] | None, seconds: float, error: str | None,
                traceback: str | None, daily_returns: Any = None) -> pa.Table:
    """One run's statistics and daily returns (None for a failed run), wall time, error and
    traceback as a one-row table.

    A statistic that stats() gains later and this module does not know yet becomes a column of
    its own, typed by its value, after the known ones.
    """
    import pyarrow as pa

    stats = stats or {}
    fields, values = [], []
    for field in stat_fields():
        fields.append(field)
        values.append(_value(stats.get(field.name)))
    known = STAT_KINDS.keys() | NOT_COLUMNS
    for key, value in stats.items():
        if key not in known:
            fields.append(pa.field(key, _type_of(value)))
            values.append(_value(value))
    fields += [pa.field(DAILY_RETURNS, pa.list_(pa.float64())), pa.field(WALL, pa.float64()),
               pa.field(ERROR, pa.string()), pa.field(TRACEBACK, pa.string())]
    values += [None if daily_returns is None else list(map(float, daily_returns)),
               float(seconds), error, traceback]
    return pa.Table.from_pydict({field.name: [value] for field, value in zip(fields, values)},
                                schema=pa.schema(fields))


def outcome_values(row: pa.Table) -> dict[str, Any]:
    """A run's one-row table (outcome_row) as JSON values, to keep in a database: the columns
    that have a value, durations in seconds. row_of_values(outcome_values(row)) is `row`."""
    values = {}
    for name, column in zip(row.column_names, row.columns):
        value = column[0].as_py()
        if value is not None:
            values[name] = value.total_seconds() if isinstance(value, timedelta) else value
    return values


def row_of_values(values: dict[str, Any]) -> pa.Table:
    """The one-row table of a run kept as outcome_values() wrote it."""
    stats = {name: timedelta(seconds=value) if STAT_KINDS.get(name) == "duration" else value
             for name, value in values.items()
             if name not in (DAILY_RETURNS, WALL, ERROR, TRACEBACK)}
    return outcome_row(stats, values.get(WALL, 0.0), values.get(ERROR), values.get(TRACEBACK),
                       values.get(DAILY_RETURNS))


def _value(value: Any) -> Any:
    if isinstance(value, Decimal):
        return float(value)
    if value is None or isinstance(value, (bool, int, float, datetime, timedelta)):
        return value
    return str(value)


def _type_of(value: Any) -> pa.DataType:
    import pyarrow as pa

    if isinstance(value, bool):
        return pa.bool_()
    if isinstance(value, int):
        return pa.int64()
    if isinstance(value, (float, Decimal)):
        return pa.float64()
    if isinstance(value, datetime):
        return time_type()
    if isinstance(value, timedelta):
        return duration_type()
    if value is None:
        return pa.null()
    return pa.string()


def as_number(value: Any) -> float | None:
    """A statistic as a float (a duration in seconds), or None for no value or NaN."""
    if value is None:
        return None
    if isinstance(value, timedelta):
        value = value.total_seconds()
    number = float(value)
    return None if math.isnan(number) else number


def score(value: Any, metric: str) -> float | None:
    """The metric's value as a number where larger is better, or None when the run has none (it
    failed, or the figure is undefined for it)."""
    number = as_number(value)
    if number is None:
        return None
    return -number if metric in LOWER_IS_BETTER else number


def standing(value: Any, metric: str) -> tuple[int, float]:
    """Where a run that succeeded stands by the metric, larger is better: every run with a value
    above every run without one (undefined for it, as a Sharpe ratio of a run shorter than two
    days), which stand level with each other."""
    number = score(value, metric)
    return (0, 0.0) if number is None else (1, number)
