"""backtrader: the empty strategy and the crossover on the candles as a PandasData feed.

The feed is built from the DataFrame outside the timed part; the timed run is Cerebro with the
feed, the strategy and the broker's cash, and cerebro.run() (which loads the feed, with its
default preload and vectorised indicators). Cerebro runs with stdstats=False: no observers, the
least work backtrader does per bar. The averages are backtrader's SMA indicators; market orders
fill at the next bar's open.
"""

from __future__ import annotations

import backtrader as bt
import pandas as pd

from candles import Span, frame
from crossover import CASH, FAST, SIZE, SLOW

NAME = "backtrader"
VERSION = bt.__version__


class Counting(bt.Strategy):
    """Counts the filled orders."""

    def __init__(self):
        self.fills = 0

    def notify_order(self, order):
        if order.status == order.Completed:
            self.fills += 1


class Empty(Counting):
    def next(self):
        pass


class Crossover(Counting):
    def __init__(self):
        super().__init__()
        self.fast = bt.indicators.SimpleMovingAverage(self.data.close, period=FAST)
        self.slow = bt.indicators.SimpleMovingAverage(self.data.close, period=SLOW)
        self.holding = False

    def next(self):
        fast, slow = self.fast[0], self.slow[0]
        before_fast, before_slow = self.fast[-1], self.slow[-1]
        if fast > slow and before_fast <= before_slow and not self.holding:
            self.buy(size=SIZE)
            self.holding = True
        elif fast < slow and before_fast >= before_slow and self.holding:
            self.sell(size=SIZE)
            self.holding = False


STRATEGIES = {"empty": Empty, "crossover": Crossover}


def prepare(span: Span) -> pd.DataFrame:
    return frame(span)


def run(df: pd.DataFrame, strategy: str) -> int:
    """One backtest over the candles; returns the number of fills."""
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bt.feeds.PandasData(dataname=df, timeframe=bt.TimeFrame.Minutes,
                                        compression=1, openinterest=None))
    cerebro.addstrategy(STRATEGIES[strategy])
    cerebro.broker.setcash(CASH)
    (result,) = cerebro.run()
    return result.fills
