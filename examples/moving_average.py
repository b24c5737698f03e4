"""A moving-average crossover on hourly prices, the first strategy most traders write.

For each pair it keeps a fast and a slow simple moving average of the price at every full hour.
When the fast average crosses above the slow one (a golden cross) the trend has turned up, when it
crosses below (a death cross) it has turned down. The averages start from the candles before the
backtest begins, so the first hour already has both. Every day the strategy logs its equity.

Run it from the repository root (the README's first command does): it writes the sample candles
into ./data first if they are not there.
"""

from __future__ import annotations

import sys
from collections import deque
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc

from quorix import Backtest, Codes, LogLevel, Timer

sys.path.insert(0, str(Path(__file__).resolve().parent))
import generate_data  # noqa: E402  (the sample-data generator beside this file)

NANOS_PER_HOUR = 3_600_000_000_000


class MovingAverage:
    """A simple moving average over a fixed number of values, updated in constant time."""

    def __init__(self, length: int):
        self.length = length
        self.values: deque[float] = deque(maxlen=length)
        self.total = 0.0

    def push(self, value: float) -> None:
        if len(self.values) == self.length:
            self.total -= self.values[0]
        self.values.append(value)
        self.total += value

    def ready(self) -> bool:
        return len(self.values) == self.length

    def value(self) -> float:
        return self.total / len(self.values)


class MovingAverageCrossover:
    """params: {"fast": hours, "slow": hours}."""

    def __on_inject_context__(self, context):
        self.context = context

    def __on_inject_backtest__(self, backtest):
        self.backtest = backtest

    def __on_init__(self, params):
        self.fast_hours = params["fast"]
        self.slow_hours = params["slow"]
        self.averages: dict[Codes, tuple[MovingAverage, MovingAverage]] = {}
        self.trend: dict[Codes, int] = {}  # +1 fast above slow, -1 below, 0 not known yet
        self.crosses: dict[Codes, int] = {}

    def __on_history_candle__(self, code, batch: pa.RecordBatch):
        # The batch runs up to the end of the backtest: only the rows before its start are the
        # past. The price the timer sees at a full hour is that minute's open, so the history
        # uses the same prices.
        times = batch.column("time")
        past = pc.less(times, pa.scalar(self.backtest.begin, times.type))
        nanos = times.cast(pa.int64())
        # UTC+08:00 is a whole number of hours away from UTC, so its hours start where UTC's do.
        hour_starts = pc.multiply(pc.divide(nanos, NANOS_PER_HOUR), NANOS_PER_HOUR)
        on_the_hour = pc.and_(past, pc.equal(nanos, hour_starts))
        hourly = pc.filter(batch.column("open"), on_the_hour).to_pylist()

        fast, slow = MovingAverage(self.fast_hours), MovingAverage(self.slow_hours)
        for price in hourly[-self.slow_hours:]:
            fast.push(price)
            slow.push(price)
        self.averages[code] = (fast, slow)
        self.trend[code] = self.direction(fast, slow)
        self.crosses[code] = 0
        averages = (f"fast {fast.value():.6g}, slow {slow.value():.6g}" if slow.ready()
                    else f"the averages start after {self.slow_hours} hours")
        self.context.show_log(LogLevel.Info, f"{code}: {len(hourly)} hours of history, {averages}")

    def __on_candle__(self, *args):
        pass

    def __on_backtest_tick__(self):
        pass

    def __on_timer__(self, timer):
        if timer == Timer.Hourly:
            for code, (fast, slow) in self.averages.items():
                self.on_hour(code, fast, slow)
        elif timer == Timer.Daily:
            context = self.context
            context.show_log(LogLevel.Info, f"equity {context.get_equity()} "
                             f"(cash {context.cash.total}, margin {context.margin.total})")

    def on_hour(self, code, fast: MovingAverage, slow: MovingAverage) -> None:
        price = self.context.symbols[code].last_price
        fast.push(float(price))
        slow.push(float(price))
        trend = self.direction(fast, slow)
        if trend and self.trend[code] and trend != self.trend[code]:
            self.crosses[code] += 1
            name = "golden cross, buy" if trend > 0 else "death cross, sell"
            self.context.show_log(LogLevel.Info, f"{code} {name} at {price}: "
                                  f"fast {fast.value():.6g}, slow {slow.value():.6g}")
            # Signals are logged; order entry comes with the trading API.
        if trend:
            self.trend[code] = trend

    @staticmethod
    def direction(fast: MovingAverage, slow: MovingAverage) -> int:
        if not slow.ready() or fast.value() == slow.value():
            return 0
        return 1 if fast.value() > slow.value() else -1

    def __on_stop__(self):
        for code, count in self.crosses.items():
            self.context.show_log(LogLevel.Info, f"{code}: {count} crossovers, last price "
                                  f"{self.context.symbols[code].last_price}")

    def __on_position__(self, side):
        pass

    def __on_order__(self, order):
        pass

    def __on_cash__(self):
        pass

    def __on_margin__(self):
        pass


def main() -> None:
    generate_data.generate(Path.cwd(), if_missing=True, report=print)
    backtest = Backtest(
        MovingAverageCrossover, {"fast": 24, "slow": 72}, "2024-01-01", "2024-03-01",
        [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20),   # code, taker, maker, lever
         (Codes.PURR, Decimal("0.0007"), Decimal("0.0002"), 1)],
        cash=1000, margin=1000, history_size=7 * 24 * 60,                # a week before 2024-01-01
    )
    backtest.launche()


if __name__ == "__main__":
    main()
