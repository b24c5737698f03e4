"""The folds of a walk-forward: training and test windows laid over [begin, end), checked before
any run starts.

    make_folds("2024-01-01", "2024-07-01", train="90D", test="30D")
    # Fold(number=0, train_begin=2024-01-01 00:00, train_end=2024-03-30 23:59,
    #      test_begin=2024-03-31 00:00, test_end=2024-04-29 23:59), ...

A window [a, b) is the engine's run from a to b less one minute, both minutes included (a
backtest's end is its last minute), so a fold's training ends the minute before its test begins
and no training run sees a minute of its test window.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from datetime import datetime, timedelta

from .._time import instant, moment_text

MINUTE = timedelta(minutes=1)
# A span as a text: a whole number and its unit (weeks, days, hours, minutes). "M" is not one of
# them: it would read as a month to some and a minute to others.
_SPAN = re.compile(r"(\d+)(W|D|H|min)", re.IGNORECASE)
_UNITS = {"w": timedelta(weeks=1), "d": timedelta(days=1), "h": timedelta(hours=1),
          "min": MINUTE}


@dataclass(frozen=True)
class Fold:
    number: int
    train_begin: datetime
    train_end: datetime     # the training's last minute
    test_begin: datetime    # the minute after train_end
    test_end: datetime      # the test's last minute


def span(value, name: str) -> timedelta:
    """A window's length: a timedelta, or a text such as "90D", "4W", "12H" or "30min"."""
    if isinstance(value, str):
        matched = _SPAN.fullmatch(value.strip())
        if matched is None:
            raise ValueError(f'{name} must be a timedelta or a text such as "90D", "4W", "12H" or '
                             f'"30min" (a whole number of weeks, days, hours or minutes), not '
                             f"{value!r}")
        value = int(matched[1]) * _UNITS[matched[2].lower()]
    elif not isinstance(value, timedelta):
        raise TypeError(f'{name} must be a timedelta or a text such as "90D", "4W", "12H" or '
                        f'"30min", not a {type(value).__name__}')
    if value <= timedelta(0) or value % MINUTE:
        raise ValueError(f"{name} must be a positive whole number of minutes, not "
                         f"{span_text(value)}")
    return value


def span_text(value: timedelta) -> str:
    """A span as the texts that give it: 90D, 12H, 30min (or Python's text for one that is not
    whole minutes)."""
    for unit, size in (("D", timedelta(days=1)), ("H", timedelta(hours=1)), ("min", MINUTE)):
        if value > timedelta(0) and not value % size:
            return f"{value // size}{unit}"
    return str(value)


def make_folds(begin, end, train, test, step=None, anchored: bool = False) -> list[Fold]:
    """Every fold whose test window ends by `end`; a fold that does not fit whole is dropped."""
    train, test = span(train, "train"), span(test, "test")
    step = test if step is None else span(step, "step")
    if step < test:
        raise ValueError(f"step ({span_text(step)}) must be at least test ({span_text(test)}): "
                         "test windows that overlap cannot be chained into one equity curve")
    first, last = instant(begin, "begin"), instant(end, "end")
    if first >= last:
        raise ValueError(f"the walk-forward does not begin before it ends: {moment_text(first)} "
                         f"- {moment_text(last)}")
    folds = []
    while (test_begin := first + train + len(folds) * step) + test <= last:
        folds.append(Fold(len(folds), first if anchored else test_begin - train,
                          test_begin - MINUTE, test_begin, test_begin + test - MINUTE))
    if not folds:
        raise ValueError(f"no fold fits between {moment_text(first)} and {moment_text(last)}: a "
                         f"fold needs {span_text(train)} of training and {span_text(test)} of "
                         f"test, {span_text(train + test)} in all, and the walk-forward has "
                         f"{span_text(last - first)}")
    return folds
