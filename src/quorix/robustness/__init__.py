r"""Is the best run's edge real? Two figures over a sweep's (or an optimisation's) runs, from the
daily returns its table keeps (the `daily_returns` column), with no run again.

    from quorix import robustness
    robustness.deflated_sharpe(swept)    # the best Sharpe ratio, deflated by the number of tries
    robustness.pbo(swept)                # the probability that the best in sample is overfit

Both work on Sharpe ratios of daily returns at their own frequency, per day (mean over standard
deviation, n - 1, not annualised), as the papers' formulas are written; `deflated_sharpe` also
gives the best run's annualised figure (times sqrt(365), stats()' own Sharpe ratio).

Deflated Sharpe ratio (Bailey and López de Prado, "The Deflated Sharpe Ratio: Correcting for
Selection Bias, Backtest Overfitting and Non-Normality", Journal of Portfolio Management, 2014).
With SR the best run's Sharpe ratio over T daily returns of skewness g3 and kurtosis g4 (3 for a
normal law; both the moments' plain estimates, over n), N the number of independent trials and
V the variance (n - 1) of the trials' Sharpe ratios:

    SR0 = sqrt(V) * ((1 - gamma) * Z(1 - 1/N) + gamma * Z(1 - 1/(N e)))     (SR0 = 0 for N = 1)
    DSR = Phi((SR - SR0) * sqrt(T - 1) / sqrt(1 - g3 * SR + (g4 - 1) / 4 * SR^2))

Phi is the standard normal distribution function, Z its inverse, gamma = 0.5772156649... the
Euler–Mascheroni constant and e Euler's number. SR0 is the expected maximum Sharpe ratio of N
trials that have no edge; DSR is the probabilistic Sharpe ratio of SR against it: the
probability that the best run's true Sharpe ratio is above what luck alone would give the best
of N tries. With one trial, SR0 = 0 and DSR is the probabilistic Sharpe ratio against 0.

Probability of backtest overfitting (Bailey, Borwein, López de Prado and Zhu, "The Probability
of Backtest Overfitting", Journal of Computational Finance, 2017; working paper 2015), by
combinatorially symmetric cross-validation: the T days of the N runs are cut into S blocks of
consecutive days (S even; sizes differing by one at most); each of the C(S, S/2) ways to choose
half the blocks is an in-sample set, the other half its out-of-sample set. In each, the run with
the best in-sample Sharpe ratio is taken, and w = its out-of-sample rank / (N + 1) (rank 1 the
worst, N the best, ties in run order), its logit L = ln(w / (1 - w)). PBO is the share of
combinations with L <= 0: the in-sample best did no better than the median out of sample. The
performance degradation is the least-squares line of the chosen runs' out-of-sample Sharpe
ratios on their in-sample ones (a slope below 0: the better in sample, the worse out of it).
"""

from __future__ import annotations

import math
from itertools import combinations
from statistics import NormalDist
from typing import TYPE_CHECKING, Any

from ..sweep import DAILY_RETURNS

# numpy is imported by the functions that use it, so that `import quorix` does not load it.
if TYPE_CHECKING:
    import numpy as np

EULER_MASCHERONI = 0.5772156649015329
DEFAULT_PARTITIONS = 16
_NORMAL = NormalDist()


def deflated_sharpe(result, *, trials: int | None = None) -> dict[str, Any]:
    """The deflated Sharpe ratio of `result`'s best run (its `best()`, by its metric) against all
    its runs: a SweepResult, or any result of runs whose `table` has a `daily_returns` column and
    that has a `best()` (an OptimizeResult).

    trials  the number of independent trials N (default: the runs that have a Sharpe ratio,
            those that succeeded over two days at least with some variation): give fewer
            when many runs are near copies of each other

    Returns a dict: `sharpe` (the best run's, per day), `annualised_sharpe` (times sqrt(365),
    as stats() gives it), `expected_max_sharpe` (SR0, per day), `deflated_sharpe` (the
    probability, 0 to 1; None when the formula's variance term is not positive), `trials`
    (N), `observations` (T, the best run's days), `skewness`, `kurtosis` (of its daily
    returns, 3 for a normal law) and `sharpe_variance` (V, None with one trial). The module's
    docstring gives the formulas.
    """
    import numpy as np

    table = _runs_table(result, "deflated_sharpe")
    returns = table.column(DAILY_RETURNS).to_pylist()
    best = result.best()
    chosen = returns[best]
    if chosen is None or _sharpe(np.asarray(chosen, float)) is None:
        raise ValueError(f"the best run, run {best}, has no Sharpe ratio of its daily returns: "
                         "it needs two days at least, with some variation")
    chosen = np.asarray(chosen, float)
    sharpes = [value for value in (_sharpe(np.asarray(run, float)) for run in returns
                                   if run is not None) if value is not None]
    if trials is None:
        trials = len(sharpes)
    elif isinstance(trials, bool) or not isinstance(trials, int) or trials < 1:
        raise ValueError(f"trials must be a whole number of at least 1, not {trials!r}")
    sharpe = _sharpe(chosen)
    variance = float(np.var(sharpes, ddof=1)) if len(sharpes) >= 2 else None
    if trials == 1:
        expected = 0.0
    elif variance is None:
        raise ValueError(f"{trials} trials need the variance of the runs' Sharpe ratios, and "
                         f"only {len(sharpes)} run has one: give trials=1 for the probabilistic "
                         "Sharpe ratio against 0")
    else:
        expected = expected_max_sharpe(variance, trials)
    skewness, kurtosis = _moments(chosen)
    observations = len(chosen)
    return {
        "sharpe": sharpe,
        "annualised_sharpe": sharpe * math.sqrt(365),
        "expected_max_sharpe": expected,
        "deflated_sharpe": probabilistic_sharpe(sharpe, expected, observations, skewness,
                                                kurtosis),
        "trials": trials,
        "observations": observations,
        "skewness": skewness,
        "kurtosis": kurtosis,
        "sharpe_variance": variance,
    }


def expected_max_sharpe(variance: float, trials: int) -> float:
    """The expected maximum Sharpe ratio of `trials` independent trials without an edge whose
    Sharpe ratios vary by `variance`: SR0 of the module's docstring."""
    if trials == 1:
        return 0.0
    return math.sqrt(variance) * (
        (1 - EULER_MASCHERONI) * _NORMAL.inv_cdf(1 - 1 / trials)
        + EULER_MASCHERONI * _NORMAL.inv_cdf(1 - 1 / (trials * math.e)))


def probabilistic_sharpe(sharpe: float, benchmark: float, observations: int, skewness: float,
                         kurtosis: float) -> float | None:
    """The probability that the true Sharpe ratio of `observations` returns whose estimate is
    `sharpe` exceeds `benchmark` (both at the returns' frequency); None when the variance term
    1 - skewness * sharpe + (kurtosis - 1) / 4 * sharpe^2 is not positive."""
    spread = 1 - skewness * sharpe + (kurtosis - 1) / 4 * sharpe ** 2
    if spread <= 0:
        return None
    return _NORMAL.cdf((sharpe - benchmark) * math.sqrt(observations - 1) / math.sqrt(spread))


def pbo(result, *, partitions: int = DEFAULT_PARTITIONS) -> dict[str, Any]:
    """The probability of backtest overfitting of `result`'s runs (a SweepResult, or any result
    whose `table` has a `daily_returns` column, as an OptimizeResult), by combinatorially
    symmetric cross-validation over their daily returns, with the Sharpe ratio per day as the
    runs' performance. The runs that failed are left out; the others must cover the same days
    (one window: runs over different windows have returns of different days, which the column
    does not date, so they are refused rather than lined up).

    partitions  S, the number of blocks of consecutive days: even, 2 at least, and no more than
                the days (C(S, S/2) combinations: 12,870 for the default 16)

    Returns a dict: `pbo` (the share of combinations whose in-sample best ranks at or below the
    median out of sample), `logits` (one per combination), `ranks` (the out-of-sample rank of
    each combination's in-sample best, 1 the worst to `runs` the best), `in_sample` and
    `out_of_sample` (that run's Sharpe ratios, per day), `slope` and `intercept` (the
    performance degradation: out_of_sample ~ slope * in_sample + intercept, None when the
    in-sample values do not vary), `probability_of_loss` (the share with an out-of-sample
    Sharpe ratio below 0), `combinations`, `partitions`, `runs` and `observations` (days). The
    module's docstring gives the method.
    """
    import numpy as np

    table = _runs_table(result, "pbo")
    if isinstance(partitions, bool) or not isinstance(partitions, int) or partitions < 2 \
            or partitions % 2:
        raise ValueError(f"partitions must be an even whole number of at least 2, not "
                         f"{partitions!r}")
    returns = [run for run in table.column(DAILY_RETURNS).to_pylist() if run is not None]
    if len(returns) < 2:
        raise ValueError(f"pbo compares runs: it needs two runs with daily returns at least, "
                         f"and {'this result has' if len(returns) == 1 else 'there are'} "
                         f"{len(returns) or 'none'}")
    _check_one_window(table)
    lengths = sorted({len(run) for run in returns})
    if len(lengths) > 1:
        raise ValueError(f"pbo compares runs over the same days, and these have {lengths[0]} to "
                         f"{lengths[-1]} daily returns")
    days = lengths[0]
    if partitions > days:
        raise ValueError(f"partitions is {partitions}, but the runs have {days} daily returns: "
                         "a block needs a day at least")
    return cscv(np.asarray(returns, float).T, partitions)


def cscv(returns: np.ndarray, partitions: int) -> dict[str, Any]:
    """pbo()'s figures for a (days, runs) array of returns, checked by the caller."""
    import numpy as np

    days, runs = returns.shape
    blocks = np.array_split(np.arange(days), partitions)
    # Each block's count, sums and sums of squares per run: a combination's Sharpe ratios are
    # then sums over its blocks, one matrix product for all of them.
    counts = np.array([len(block) for block in blocks], float)
    sums = np.array([returns[block].sum(axis=0) for block in blocks])
    squares = np.array([(returns[block] ** 2).sum(axis=0) for block in blocks])
    chosen = np.zeros((math.comb(partitions, partitions // 2), partitions))
    for row, picked in enumerate(combinations(range(partitions), partitions // 2)):
        chosen[row, list(picked)] = 1.0
    inside = _sharpes(chosen @ counts, chosen @ sums, chosen @ squares)
    outside = _sharpes((1 - chosen) @ counts, (1 - chosen) @ sums, (1 - chosen) @ squares)
    rows = np.arange(len(chosen))
    best = np.argmax(inside, axis=1)
    # Rank 1 the worst: the runs below the chosen one, plus those level with it that come
    # before it, plus itself.
    chosen_out = outside[rows, best][:, None]
    ranks = ((outside < chosen_out).sum(axis=1)
             + ((outside == chosen_out) & (np.arange(runs) < best[:, None])).sum(axis=1) + 1)
    relative = ranks / (runs + 1)
    logits = np.log(relative / (1 - relative))
    in_sample, out_of_sample = inside[rows, best], outside[rows, best]
    slope = intercept = None
    finite = np.isfinite(in_sample) & np.isfinite(out_of_sample)
    if finite.sum() >= 2 and np.ptp(in_sample[finite]) > 0:
        slope, intercept = (float(value) for value in
                            np.polyfit(in_sample[finite], out_of_sample[finite], 1))
    return {
        "pbo": float(np.mean(logits <= 0)),
        "logits": logits.tolist(),
        "ranks": ranks.tolist(),
        "in_sample": _listed(in_sample),
        "out_of_sample": _listed(out_of_sample),
        "slope": slope,
        "intercept": intercept,
        "probability_of_loss": float(np.mean(out_of_sample < 0)),
        "combinations": len(chosen),
        "partitions": partitions,
        "runs": runs,
        "observations": days,
    }


def _sharpes(counts: np.ndarray, sums: np.ndarray, squares: np.ndarray) -> np.ndarray:
    """Sharpe ratios (mean over standard deviation, n - 1) from counts (one per row), sums and
    sums of squares; a run without variation ranks below every other: -inf."""
    import numpy as np

    counts = counts[:, None]
    mean = sums / counts
    with np.errstate(divide="ignore", invalid="ignore"):
        variance = (squares - sums * mean) / (counts - 1)
        sharpe = mean / np.sqrt(variance)
    return np.where(variance > 0, sharpe, -np.inf)


def _listed(values: np.ndarray) -> list[float | None]:
    import numpy as np

    return [float(value) if np.isfinite(value) else None for value in values]


def _sharpe(returns: np.ndarray) -> float | None:
    if len(returns) < 2:
        return None
    deviation = float(returns.std(ddof=1))
    return float(returns.mean()) / deviation if deviation > 0 else None


def _moments(returns: np.ndarray) -> tuple[float, float]:
    """The skewness and kurtosis (not in excess: 3 for a normal law) of the returns, from their
    plain central moments (over n)."""
    import numpy as np

    centred = returns - returns.mean()
    variance = float(np.mean(centred ** 2))
    if variance == 0:
        return 0.0, 3.0
    return (float(np.mean(centred ** 3)) / variance ** 1.5,
            float(np.mean(centred ** 4)) / variance ** 2)


def _runs_table(result, name: str):
    table = getattr(result, "table", None)
    if table is None or not hasattr(table, "column_names"):
        raise TypeError(f"{name} takes the result of a sweep or an optimisation (a table of "
                        f"runs), not {type(result).__name__}")
    if DAILY_RETURNS not in table.column_names:
        raise ValueError(f"the result's table has no {DAILY_RETURNS} column: it was made "
                         "before sweeps kept them; run the sweep again")
    return table


def _check_one_window(table) -> None:
    if "begin" not in table.column_names or "end" not in table.column_names:
        return
    windows = {(begin, end) for begin, end, returns in zip(
        table.column("begin").to_pylist(), table.column("end").to_pylist(),
        table.column(DAILY_RETURNS).to_pylist()) if returns is not None}
    if len(windows) > 1:
        raise ValueError(f"pbo compares runs over the same days, and these runs have "
                         f"{len(windows)} windows: give it the runs of one window")


__all__ = ["DEFAULT_PARTITIONS", "EULER_MASCHERONI", "cscv", "deflated_sharpe",
           "expected_max_sharpe", "pbo", "probabilistic_sharpe"]
