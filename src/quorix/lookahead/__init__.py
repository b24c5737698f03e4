"""The look-ahead check: does a strategy decide anything from candles it could not have seen yet?

    from quorix import check_lookahead
    btc = (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)
    checked = check_lookahead(Crossing, begin="2024-01-01", end="2024-02-01", symbols=[btc],
                              params={"fast": 24}, samples=20, seed=1)
    checked.clean       # False when some decision used a later candle
    checked.verdict     # the outcome on one line

The strategy runs once over the whole window, then again from the same begin to each of
`samples` minutes t drawn among the window's. A run that ends at t loads nothing after t: not in
the history batch, not in any hook. A strategy that decides only from what it has seen places
the same orders up to t in both runs and makes the same fills; any difference is a decision
taken from a minute after t. The runs are one sweep (quorix.sweep, one window per t), on its
worker processes unless told otherwise.
"""

from __future__ import annotations

import random
from datetime import datetime, timedelta

from ._compare import ADMISSION, FILL, first_difference
from ._result import LookaheadResult
from .._time import instant, moment_text
from ..sweep import sweep

MINUTE = timedelta(minutes=1)


def check_lookahead(strategy, *, begin, end, symbols, params=None, samples: int = 20,
                    seed=None, cash=1000, margin=1000, history_size: int = 5000, data_dir=None,
                    options: dict | None = None, backend: str = "processes",
                    workers: int | None = None, address: str | None = None,
                    progress: bool = True, timeout: float | None = None,
                    connect_timeout: float = 30) -> LookaheadResult:
    """Checks that `strategy` decides nothing from the candles after the current minute.

    strategy, symbols, cash, margin, history_size, data_dir, options, backend, workers, address,
    progress, timeout, connect_timeout
                as for quorix.sweep, for every run (each run builds its own strategy object by
                calling the class)
    begin, end  the window, as for Backtest: `end` is its last minute
    params      the strategy's params, a dict (default {}), as a sweep hands them
    samples     how many minutes t to check: that many drawn without replacement among the
                window's minutes after `begin` and before `end` (all of them when there are
                fewer)
    seed        the draw's seed (an int, or None for a new draw each time)

    Compared up to each t: the orders placed at or before t as they were admitted (pair,
    direction, side, size, price, time placed, remark, kind, trigger and conditions), and the
    fills made at or before t. The orders' later status does not count (the minutes after t
    decide it; a cancellation shows only through the fills it prevents), nor the orders the run
    ending at t places at t after the full run's (its `__on_stop__` runs there and may place
    orders the full run does not). A run ending at t that fails where the full run did not is
    look-ahead too. The runs read the candle files and write nothing.

    Returns a LookaheadResult: the earliest minute at which any run parted from the full run,
    with its pair and the order or fill in both versions, or the minutes checked when none did.
    Raises RuntimeError when the full run fails.
    """
    if params is None:
        params = {}
    if not isinstance(params, dict):
        raise TypeError(f"params must be a dict of the strategy's parameters, not "
                        f"{type(params).__name__} ({params!r})")
    ends = sample_minutes(begin, end, samples, seed)
    runs = sweep(strategy, [params], begin=[(begin, end), *((begin, moment) for moment in ends)],
                 symbols=symbols, cash=cash, margin=margin, history_size=history_size,
                 data_dir=data_dir, options=options, backend=backend, workers=workers,
                 keep=len(ends) + 1, address=address, progress=progress, timeout=timeout,
                 connect_timeout=connect_timeout)
    errors = runs.table.column("error").to_pylist()
    if errors[0] is not None:
        raise RuntimeError(f"the full run failed: {errors[0]}")
    full = runs.result(0)
    findings = []
    for index, moment in enumerate(ends, start=1):
        if errors[index] is not None:
            findings.append((moment, 1, LookaheadResult(False, ends, moment, end=moment,
                                                        error=errors[index])))
            continue
        short = runs.result(index)
        difference = first_difference(full.orders, full.fills, short.orders, short.fills,
                                      moment)
        if difference is not None:
            findings.append((difference.minute, 0, LookaheadResult(
                False, ends, difference.minute, difference.pair,
                {"full": difference.full, "short": difference.short}, difference.table, moment,
                place=difference.place)))
    if not findings:
        return LookaheadResult(True, ends)
    # The earliest minute found by any run: a later cut can show an earlier decision.
    return min(findings, key=lambda found: found[:2])[2]


def sample_minutes(begin, end, samples: int, seed=None) -> list[datetime]:
    """The minutes whose shortened runs a check compares, in order: `samples` of the window's
    minutes after `begin` and before `end`, drawn without replacement by a random.Random(seed)
    (all of them when there are fewer). The first minute is left out, as a run must end after it
    begins; the last, as a run ending there is the full run."""
    if isinstance(samples, bool) or not isinstance(samples, int) or samples < 1:
        raise ValueError(f"samples must be a whole number of at least 1, not {samples!r}")
    first, last = instant(begin, "begin"), instant(end, "end")
    count = (last - first) // MINUTE
    if count < 2:
        raise ValueError(f"the window {moment_text(first)} - {moment_text(last)} has no minute "
                         "to check: it needs one between its first minute and its last")
    drawn = random.Random(seed).sample(range(1, count), min(samples, count - 1))
    return [first + step * MINUTE for step in sorted(drawn)]


__all__ = ["ADMISSION", "FILL", "LookaheadResult", "check_lookahead", "sample_minutes"]
