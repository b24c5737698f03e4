"""The buy-and-hold benchmark of a run, minute by minute (the figures that compare the run with
it are _performance's, on its daily returns).

The benchmark is what the run's money would have made in the pairs the run traded, without
trading them: at the first minute the initial equity is shared equally among those pairs, each
share bought at that minute's open and held to the end. Its value at a minute is the sum over
the pairs of share * open / first open. A minute without a candle keeps the pair's last open, as
a holder's position keeps its last price; a pair whose candles begin after the first minute is
bought at its first open and keeps its share as cash until then.
"""

from __future__ import annotations

import numpy as np
import pyarrow as pa

from ._fills import as_float, as_nanos


def buy_and_hold(times: np.ndarray, candles: dict[str, pa.Table], initial: float,
                 ) -> tuple[np.ndarray | None, str | None]:
    """The benchmark's value at each of the minutes `times` (nanoseconds) over the pairs of
    `candles` (each a table of time and open), or None and the sentence that says why there is
    none: a pair has no usable open within the run."""
    shares = np.zeros(len(times))
    share = initial / len(candles)
    for code, table in candles.items():
        opens = as_float(table.column("open"))
        # A candle whose open is not a price (NaN, zero) cannot be bought or valued at.
        usable = np.isfinite(opens) & (opens > 0)
        opens = opens[usable]
        if not len(opens):
            return None, f"No prices: {code} has no candle with an open within the run's minutes."
        when = as_nanos(table.column("time"))[usable]
        # A candle every minute of the run is the usual case; searching a year of minutes
        # among the candles' times would cost most of stats().
        if len(when) == len(times) and np.array_equal(when, times):
            held = opens
        else:
            held = opens[np.maximum(np.searchsorted(when, times, side="right") - 1, 0)]
        shares += share * (held / opens[0])
    return shares, None
