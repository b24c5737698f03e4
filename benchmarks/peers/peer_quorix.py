"""quorix: the empty strategy and the crossover as quorix.Strategy subclasses on one swap pair.

A quorix hook runs at the start of a minute, when the pair's price is the minute's open; the
other libraries call theirs at a bar's close. So that the crossover trades the same minutes as
theirs, it reads the current minute's close from the candle batch the engine hands over (turned
into a list once, before the first minute) and places its order then; the engine fills it at the
next minute's open, as the others fill their market orders. A market order is a limit far beyond
the price, which fills at the open as a taker.
"""

from __future__ import annotations

from decimal import Decimal
from importlib.metadata import version

import quorix
from quorix import Backtest, Direction, LogLevel, OrderStatus, Side

from candles import CODE, Span
from crossover import CASH, FAST, SIZE, SLOW

NAME = "quorix"
VERSION = version("quorix")
QUIET = (LogLevel.Warn, LogLevel.Warn)
NO_FEE = Decimal(0)
LEVER = 1


class Empty(quorix.Strategy):
    """Does nothing at any minute (every hook is the base class's no-op)."""

    def __on_init__(self, params):
        self.fills = 0


class Crossover(quorix.Strategy):
    """The fast and slow averages as running sums over the closes, updated every minute."""

    def __on_init__(self, params):
        self.fills = 0
        self.closes: list[float] = []
        self.row = 0
        self.fast_sum = self.slow_sum = 0.0
        self.previous: tuple[float, float] | None = None
        self.holding = False

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        self.closes = batch.column("close").to_pylist()

    def __on_backtest_tick__(self):
        closes, row = self.closes, self.row
        self.row = row + 1
        close = closes[row]
        self.fast_sum += close
        self.slow_sum += close
        if row >= FAST:
            self.fast_sum -= closes[row - FAST]
        if row >= SLOW:
            self.slow_sum -= closes[row - SLOW]
        if row < SLOW - 1:
            return
        fast, slow = self.fast_sum / FAST, self.slow_sum / SLOW
        previous, self.previous = self.previous, (fast, slow)
        if previous is None:
            return
        if fast > slow and previous[0] <= previous[1] and not self.holding:
            price = self.context.symbols[CODE].last_price
            self.context.place_order(CODE, Direction.Long, Side.Buy, Decimal(SIZE), price * 2)
            self.holding = True
        elif fast < slow and previous[0] >= previous[1] and self.holding:
            price = self.context.symbols[CODE].last_price
            self.context.place_order(CODE, Direction.Long, Side.Sell, Decimal(SIZE), price / 2)
            self.holding = False

    def __on_order__(self, order):
        if order.status == OrderStatus.Complete:
            self.fills += 1


STRATEGIES = {"empty": Empty, "crossover": Crossover}


def prepare(span: Span) -> Span:
    """quorix reads the Feather file itself, inside the timed run."""
    return span


def run(span: Span, strategy: str) -> int:
    """One backtest over the span; returns the number of fills."""
    made = []

    def make():
        made.append(STRATEGIES[strategy]())
        return made[-1]

    backtest = Backtest(make, None, span.begin, span.end, [(CODE, NO_FEE, NO_FEE, LEVER)],
                        cash=0, margin=CASH, history_size=0, log_level=QUIET,
                        data_dir=span.folder / "data")
    backtest.launche()
    return made[-1].fills
