"""backtesting.py: the empty strategy and the crossover on the candles as a DataFrame.

The DataFrame with backtesting.py's column names (Open, High, Low, Close, Volume) is made outside
the timed part; the timed run is Backtest(...) and run(), which also computes its statistics at
the end. The averages are computed once for the whole series with pandas (backtesting.py's
Strategy.I), as its documentation does, and read at each bar; market orders fill at the next
bar's open. The position still open at the end is left open, as in the other libraries.
"""

from __future__ import annotations

import os
import warnings

os.environ.setdefault("TQDM_DISABLE", "1")  # no progress bar on the terminal while timing

import backtesting  # noqa: E402
import pandas as pd  # noqa: E402
from backtesting import Backtest, Strategy  # noqa: E402

from candles import Span, frame  # noqa: E402
from crossover import CASH, FAST, SIZE, SLOW  # noqa: E402

NAME = "backtesting.py"
VERSION = backtesting.__version__


def average(values, length: int):
    return pd.Series(values).rolling(length).mean()


class Empty(Strategy):
    def init(self):
        pass

    def next(self):
        pass


class Crossover(Strategy):
    def init(self):
        self.fast = self.I(average, self.data.Close, FAST)
        self.slow = self.I(average, self.data.Close, SLOW)
        self.holding = False

    def next(self):
        fast, slow = self.fast[-1], self.slow[-1]
        before_fast, before_slow = self.fast[-2], self.slow[-2]
        if fast > slow and before_fast <= before_slow and not self.holding:
            self.buy(size=SIZE)
            self.holding = True
        elif fast < slow and before_fast >= before_slow and self.holding:
            self.position.close()
            self.holding = False


STRATEGIES = {"empty": Empty, "crossover": Crossover}


def prepare(span: Span) -> pd.DataFrame:
    return frame(span).rename(columns=str.capitalize)


def run(df: pd.DataFrame, strategy: str) -> int:
    """One backtest over the candles; returns the number of fills."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stats = Backtest(df, STRATEGIES[strategy], cash=CASH, commission=0.0).run()
    still_open = 1 if stats._strategy.position else 0
    return 2 * len(stats._trades) + still_open
