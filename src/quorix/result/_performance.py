"""Performance figures of a run: its equity curve, its round trips and its fills.

Every function takes numpy arrays and returns plain Python values (float, int, None), so that the
statistics a caller gets are ordinary numbers; an undefined figure is None.
"""

from __future__ import annotations

import math
from datetime import timedelta
from typing import Any

import numpy as np

from .._time import moment
from ._fills import FillArrays
from ._round_trips import RoundTrips
from ..__core import _ZONE

# Crypto trades every day of the year, so daily figures are annualised over 365 days, not 252.
DAYS_PER_YEAR = 365
NANOS_PER_DAY = 86_400_000_000_000
# The engine's days (and its Daily timer) start at midnight UTC+08:00.
ZONE_OFFSET_NANOS = _ZONE.utcoffset(None) // timedelta(microseconds=1) * 1000
# The figures that compare a run with its buy-and-hold benchmark, in the order stats() gives them.
BENCHMARK_FIGURES = ("benchmark_return", "alpha", "beta", "correlation", "information_ratio")


def duration(nanos: int) -> timedelta:
    return timedelta(microseconds=int(nanos) // 1000)


def ratio(numerator: float, denominator: float) -> float | None:
    return numerator / denominator if denominator else None


def daily_returns(times: np.ndarray, equity: np.ndarray, initial: float) -> np.ndarray:
    """Each UTC+08:00 day's last equity against the day before's, the first day's against
    the initial equity."""
    if len(times) == 0:
        return np.empty(0)
    days = (times + ZONE_OFFSET_NANOS) // NANOS_PER_DAY
    closes = equity[np.flatnonzero(np.append(days[1:] != days[:-1], True))]
    previous = np.concatenate([[initial], closes[:-1]])
    with np.errstate(divide="ignore", invalid="ignore"):
        return closes / previous - 1


def return_figures(returns: np.ndarray) -> dict[str, float | None]:
    """Annualised volatility, Sharpe and Sortino ratios of daily returns (risk-free rate 0)."""
    if len(returns) < 2:
        return {"volatility": None, "sharpe": None, "sortino": None}
    scale = math.sqrt(DAYS_PER_YEAR)
    mean = float(returns.mean())
    deviation = float(returns.std(ddof=1))
    # The downside deviation counts every day, the gaining ones as 0: the usual target of 0.
    downside = math.sqrt(float(np.mean(np.minimum(returns, 0.0) ** 2)))
    sharpe, sortino = ratio(mean, deviation), ratio(mean, downside)
    return {
        "volatility": deviation * scale,
        "sharpe": None if sharpe is None else sharpe * scale,
        "sortino": None if sortino is None else sortino * scale,
    }


def benchmark_figures(times: np.ndarray, equity: np.ndarray, benchmark: np.ndarray | None,
                      initial: float) -> dict[str, float | None]:
    """The run against its benchmark over the same daily returns as the Sharpe ratio's:
    `Result.stats()` gives the formulas."""
    figures: dict[str, float | None] = dict.fromkeys(BENCHMARK_FIGURES)
    if benchmark is None or not len(benchmark) or initial <= 0:
        return figures
    figures["benchmark_return"] = float(benchmark[-1]) / initial - 1
    run = daily_returns(times, equity, initial)
    held = daily_returns(times, benchmark, initial)
    if len(run) < 2:
        return figures
    excess = run - held
    information = ratio(float(excess.mean()), float(excess.std(ddof=1)))
    if information is not None:
        figures["information_ratio"] = information * math.sqrt(DAYS_PER_YEAR)
    covariance = np.cov(run, held, ddof=1)
    run_variance, held_variance = float(covariance[0, 0]), float(covariance[1, 1])
    beta = ratio(float(covariance[0, 1]), held_variance)
    if beta is None:
        return figures
    figures["beta"] = beta
    figures["alpha"] = (float(run.mean()) - beta * float(held.mean())) * DAYS_PER_YEAR
    figures["correlation"] = ratio(float(covariance[0, 1]),
                                   math.sqrt(run_variance * held_variance))
    return figures


def drawdown(times: np.ndarray, equity: np.ndarray, initial: float) -> tuple[float, timedelta]:
    """The deepest fall below a previous peak, as a fraction of that peak, and the longest time
    from a peak to the first minute back at it (or to the last minute, if it never got back).

    The initial equity is the first peak, at the first minute's time.
    """
    if len(equity) == 0:
        return 0.0, timedelta(0)
    peaks = np.maximum.accumulate(np.concatenate([[initial], equity]))[1:]
    with np.errstate(divide="ignore", invalid="ignore"):
        depth = np.where(peaks > 0, 1 - equity / peaks, 0.0)
    below = equity < peaks
    # The time of the latest peak up to each minute, then strictly before it.
    peak_times = np.maximum.accumulate(np.where(below, times[0], times))
    since = np.concatenate([[times[0]], peak_times[:-1]])
    # A stretch below a peak lasts until the minute that regains it, which counts too.
    measured = below | np.concatenate([[False], below[:-1]])
    longest = int(np.max(times[measured] - since[measured], initial=0))
    return max(float(depth.max()), 0.0), duration(longest)


def exposure(fills: FillArrays, times: np.ndarray) -> float | None:
    """The fraction of the run's minutes at which any side held a position.

    A minute's row shows the account after that minute's fills, so a side counts from the minute
    of the fill that grew it to the minute of the fill that left it flat (excluded).
    """
    minutes = len(times)
    if minutes == 0:
        return None
    if len(fills) == 0:
        return 0.0
    order = fills.side_order
    key = fills.side_key[order]
    begin = np.searchsorted(times, fills.time[order], side="left")
    # Each fill's holding lasts until the next fill of its side, the last one until the end.
    end = np.append(begin[1:], minutes)
    end[np.append(key[1:] != key[:-1], True)] = minutes
    held = fills.position_size[order] != 0
    edges = (np.bincount(begin[held], minlength=minutes + 1)
             - np.bincount(end[held], minlength=minutes + 1))
    sides_held = np.cumsum(edges[:minutes])
    return int(np.count_nonzero(sides_held)) / minutes


def trade_figures(net_profit: np.ndarray) -> dict[str, Any]:
    """Win rate, profit factor and the average, best and worst results of closed round trips."""
    if len(net_profit) == 0:
        return dict.fromkeys(
            ("win_rate", "profit_factor", "average_trade", "best_trade", "worst_trade"))
    gains = float(net_profit[net_profit > 0].sum())
    losses = -float(net_profit[net_profit < 0].sum())
    return {
        "win_rate": int(np.count_nonzero(net_profit > 0)) / len(net_profit),
        "profit_factor": ratio(gains, losses),
        "average_trade": float(net_profit.mean()),
        "best_trade": float(net_profit.max()),
        "worst_trade": float(net_profit.min()),
    }


def pair_figures(fills: FillArrays, trips: RoundTrips) -> dict[str, dict[str, Any]]:
    """Per pair, in the order of their first fills: counts, profit, fees, win rate, turnover."""
    pairs = len(fills.codes)
    closed = trips.closed
    code = trips.code[closed]
    net_profit = trips.net_profit[closed]
    round_trips = np.bincount(code, minlength=pairs)
    wins = np.bincount(code[net_profit > 0], minlength=pairs)
    columns = zip(
        fills.codes.to_pylist(),
        np.bincount(fills.code, minlength=pairs).tolist(),
        round_trips.tolist(),
        np.bincount(code, weights=net_profit, minlength=pairs).tolist(),
        np.bincount(fills.code, weights=fills.fee, minlength=pairs).tolist(),
        wins.tolist(),
        np.bincount(fills.code, weights=fills.notional, minlength=pairs).tolist(),
        strict=True,
    )
    return {
        name: {"fills": count, "round_trips": trips_done, "net_profit": profit, "fees": fees,
               "win_rate": ratio(won, trips_done), "turnover": turnover}
        for name, count, trips_done, profit, fees, won, turnover in columns
    }


def curve_figures(times: np.ndarray, equity: np.ndarray, initial: float) -> dict[str, Any]:
    """The figures of `Result.stats()` that the equity curve alone gives, start to calmar."""
    minutes = len(times)
    final = float(equity[-1]) if minutes else initial
    span = int(times[-1] - times[0]) if minutes else 0
    total_return = final / initial - 1 if initial > 0 else None
    cagr = None
    if total_return is not None and span > 0:
        if final <= 0:
            cagr = -1.0
        else:
            with np.errstate(over="ignore"):
                cagr = float(np.power(final / initial, DAYS_PER_YEAR * NANOS_PER_DAY / span)) - 1
    depth, longest = drawdown(times, equity, initial)
    return {
        "start": moment(times[0]) if minutes else None,
        "end": moment(times[-1]) if minutes else None,
        "duration": duration(span) if minutes else None,
        "initial_equity": initial,
        "final_equity": final,
        "total_return": total_return,
        "cagr": cagr,
        **return_figures(daily_returns(times, equity, initial)),
        "max_drawdown": depth,
        "max_drawdown_duration": longest,
        "calmar": ratio(cagr, depth) if cagr is not None else None,
    }


def statistics(times: np.ndarray, equity: np.ndarray, initial: float, orders: int,
               fills: FillArrays, trips: RoundTrips,
               benchmark: np.ndarray | None) -> dict[str, Any]:
    """The figures of `Result.stats()`, which documents them; `benchmark` is the buy-and-hold
    value at each minute, None where there is none."""
    closed = trips.closed
    return {
        **curve_figures(times, equity, initial),
        **benchmark_figures(times, equity, benchmark, initial),
        "orders": orders,
        "fills": len(fills),
        "round_trips": int(np.count_nonzero(closed)),
        "open_trades": int(np.count_nonzero(trips.open)),
        **trade_figures(trips.net_profit[closed]),
        "fees": float(fills.fee.sum()),
        "turnover": float(fills.notional.sum()),
        "exposure": exposure(fills, times),
        "pairs": pair_figures(fills, trips),
    }
