"""Monte Carlo simulations of a run: its closed round trips reordered or resampled, or its daily
returns resampled in blocks, each simulation an equity path of its own.

Every simulation is a row of an (n, steps) array, so that n paths cost a few numpy operations
and no Python loop over them.
"""

from __future__ import annotations

import math

import numpy as np

from ._performance import DAYS_PER_YEAR, NANOS_PER_DAY

METHODS = ("trades", "bootstrap", "days")
DEFAULT_BLOCK = 5
QUANTILES = (0.05, 0.5, 0.95)
FIGURES = ("final_return", "max_drawdown", "sharpe")


def check(n, method: str, block) -> None:
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise ValueError(f"n must be a whole number of at least 1, not {n!r}")
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, not "
                         f"{method!r}")
    if block is not None:
        if method != "days":
            raise ValueError('block is the length of the resampled stretches of days: it needs '
                             'method="days"')
        if isinstance(block, bool) or not isinstance(block, int) or block < 1:
            raise ValueError(f"block must be a whole number of days of at least 1, not {block!r}")


def trade_paths(profits: np.ndarray, initial: float, n: int, rng: np.random.Generator,
                resample: bool) -> np.ndarray:
    """(n, trades + 1) equity paths: the initial equity, then after each trade the initial
    equity plus the net profits so far, in a shuffled (or, resampling, a drawn) order."""
    count = len(profits)
    if resample:
        drawn = profits[rng.integers(0, count, size=(n, count))]
    else:
        drawn = rng.permuted(np.broadcast_to(profits, (n, count)), axis=1)
    paths = np.empty((n, count + 1))
    paths[:, 0] = initial
    np.cumsum(drawn, axis=1, out=paths[:, 1:])
    paths[:, 1:] += initial
    return paths


def day_paths(returns: np.ndarray, initial: float, n: int, rng: np.random.Generator,
              block: int) -> np.ndarray:
    """(n, days + 1) equity paths of the daily returns resampled in blocks of `block` days in
    a row (circular: a block that runs past the last day goes on from the first), as many as
    make up the run's days, the last one cut short."""
    days = len(returns)
    blocks = -(-days // block)
    starts = rng.integers(0, days, size=(n, blocks, 1))
    picked = ((starts + np.arange(block)) % days).reshape(n, blocks * block)[:, :days]
    paths = np.empty((n, days + 1))
    paths[:, 0] = initial
    paths[:, 1:] = initial * np.cumprod(1 + returns[picked], axis=1)
    return paths


def figures(paths: np.ndarray, initial: float, periods_per_year: float | None,
            final: np.ndarray | None = None) -> dict[str, np.ndarray]:
    """Each path's final return, its deepest fall below a previous peak (as a fraction of the
    peak, as stats()' max_drawdown) and the Sharpe ratio of its step returns, annualised by
    `periods_per_year` steps (NaN without it, with fewer than two steps or no variation).
    `final` replaces the paths' last values where the caller knows them exactly."""
    ends = paths[:, -1] if final is None else final
    peaks = np.maximum.accumulate(paths, axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        depth = np.where(peaks > 0, 1 - paths / peaks, 0.0).max(axis=1)
        steps = paths[:, 1:] / paths[:, :-1] - 1
        sharpe = np.full(len(paths), np.nan)
        if steps.shape[1] >= 2 and periods_per_year:
            deviation = steps.std(axis=1, ddof=1)
            sharpe = np.where(deviation > 0, steps.mean(axis=1) / deviation, np.nan)
            sharpe *= math.sqrt(periods_per_year)
    return {"final_return": ends / initial - 1, "max_drawdown": np.maximum(depth, 0.0),
            "sharpe": sharpe}


def trades_per_year(count: int, span_nanos: int) -> float | None:
    """How many trades a year the run made, over its span: the Sharpe ratio of trade steps is
    annualised by it, as the daily one is by 365."""
    return count * DAYS_PER_YEAR * NANOS_PER_DAY / span_nanos if span_nanos > 0 else None


def summary(table, method: str) -> dict:
    """The 5, 50 and 95 % quantiles of each figure of monte_carlo()'s table (a Sharpe ratio
    that is undefined for a simulation left out) and the share of simulations ending below the
    start."""
    found: dict = {"method": method, "simulations": table.num_rows}
    for name in FIGURES:
        values = np.asarray(table.column(name).to_numpy(zero_copy_only=False), float)
        values = values[~np.isnan(values)]
        found[name] = {f"{quantile:.0%}": (float(np.quantile(values, quantile)) if len(values)
                                           else None) for quantile in QUANTILES}
    finals = np.asarray(table.column("final_return").to_numpy(zero_copy_only=False), float)
    found["probability_below_start"] = float(np.mean(finals < 0))
    return found
