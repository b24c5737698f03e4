"""TPE against the grid on a strategy whose best parameters are known: how close
quorix.optimize's TPE comes to the grid's best Sharpe ratio, and after how many runs.

The candles of BTC_SWAP follow a sine wave of PERIOD minutes with some noise (written into a
temporary folder);
the strategy buys half a BTC_SWAP at minute `buy_at` of each period and sells it `hold` minutes
later. Buying at the trough and holding half a period is the best there is; the grid over every
buy_at (0 .. PERIOD - 1) and hold (1 .. PERIOD - 1) finds it exactly, in PERIOD * (PERIOD - 1)
runs, and TPE is given `--trials` runs per seed. Usage:

    .venv/bin/python benchmarks/optimize_bench.py [--quick] [--trials N] [--seeds N]
"""

from __future__ import annotations

import argparse
import math
import random
import tempfile
import time
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path

from quorix import Codes, Direction, Side, Timer, optimize, sweep

PAIRS = [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)]
BEGIN, END = "2024-01-02 00:00", "2024-01-07 00:00"
# Within this fraction of the grid's best Sharpe ratio counts as found.
CLOSE = 0.05


class Cycle:
    """Buys half a BTC_SWAP at minute params["buy_at"] of each params["period"] minutes and
    sells it params["hold"] minutes later, each order filling at the next minute's open."""

    def __on_inject_context__(self, context):
        self.context = context

    def __on_inject_backtest__(self, backtest): pass

    def __on_init__(self, params):
        self.period, self.buy_at, self.hold = params["period"], params["buy_at"], params["hold"]
        self.minute, self.bought = 0, None

    def __on_stop__(self): pass
    def __on_history_candle__(self, code, batch): pass
    def __on_candle__(self, *args): pass
    def __on_backtest_tick__(self): pass

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        self.minute += 1
        symbol = self.context.symbols[Codes.BTC_SWAP]
        if self.bought is None and self.minute % self.period == self.buy_at:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, Decimal("0.5"),
                                     symbol.last_price * 2)
            self.bought = self.minute
        elif self.bought is not None and self.minute - self.bought == self.hold:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Sell,
                                     symbol.position.long.size.avail, symbol.last_price / 2)
            self.bought = None

    def __on_position__(self, side): pass
    def __on_order__(self, order): pass
    def __on_cash__(self): pass
    def __on_margin__(self): pass


def write_sine_candles(folder: Path, period: int) -> Path:
    """A minute candle of BTC_SWAP for every minute around [BEGIN, END), its open on a sine wave
    of `period` minutes with noise."""
    import pyarrow as pa
    import pyarrow.feather as feather

    from quorix.__core import _candle_schema
    from quorix.data import candle_path

    china = timezone(timedelta(hours=8))
    first = datetime(2024, 1, 1, tzinfo=china)
    minutes = 8 * 24 * 60
    # The noise gives each day's profit a spread, so that the Sharpe ratio rewards the cycle's
    # profit and not only a long exposure; seeded, so every run of the benchmark sees one market.
    noise = random.Random(1)
    opens = [100 + 10 * math.sin(2 * math.pi * index / period) + noise.gauss(0, 3)
             for index in range(minutes)]
    table = pa.table({
        "time": [first + timedelta(minutes=index) for index in range(minutes)],
        "open": opens, "high": [price + 0.5 for price in opens],
        "low": [price - 0.5 for price in opens], "close": opens,
        "volume": [1000.0] * minutes, "finish": [True] * minutes}, schema=_candle_schema())
    path = candle_path(folder, Codes.BTC_SWAP)
    path.parent.mkdir(parents=True, exist_ok=True)
    feather.write_feather(table, path)
    return folder


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a period of 12 minutes")
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--seeds", type=int, default=3)
    args = parser.parse_args()
    period = 12 if args.quick else 32
    common = {"begin": BEGIN, "end": END, "symbols": PAIRS, "history_size": 10,
              "metric": "sharpe", "progress": False, "workers": 2}
    with tempfile.TemporaryDirectory() as temporary:
        data = write_sine_candles(Path(temporary) / "data", period)
        strategy = f"{Path(__file__).resolve()}:Cycle"
        started = time.perf_counter()
        grid = sweep(strategy, {"period": [period], "buy_at": list(range(period)),
                                "hold": list(range(1, period))}, data_dir=data, keep=0,
                     **common)
        grid_seconds = time.perf_counter() - started
        best = grid.best()
        optimum = grid.table.column("sharpe")[best].as_py()
        print(f"grid: {len(grid)} runs in {grid_seconds:.1f} s, best Sharpe {optimum:.3f} at "
              f"buy_at={grid.params(best)['params']['buy_at']}, "
              f"hold={grid.params(best)['params']['hold']}")
        for seed in range(args.seeds):
            started = time.perf_counter()
            found = optimize(strategy, {"period": period, "buy_at": range(period),
                                        "hold": range(1, period)}, data_dir=data,
                             trials=args.trials, sampler="tpe", seed=seed, keep=0, **common)
            seconds = time.perf_counter() - started
            values = [value if value is not None else -math.inf
                      for value in found.table.column("sharpe").to_pylist()]
            reached = next((index + 1 for index, value in enumerate(values)
                            if value >= optimum - CLOSE * abs(optimum)), None)
            top = found.best()
            print(f"tpe seed {seed}: {args.trials} trials in {seconds:.1f} s, best Sharpe "
                  f"{values[top]:.3f} ({values[top] / optimum:.1%} of the grid's) at "
                  f"buy_at={found.params(top)['params']['buy_at']}, "
                  f"hold={found.params(top)['params']['hold']}; within {CLOSE:.0%} after "
                  f"{reached if reached is not None else 'more than ' + str(args.trials)} runs")


if __name__ == "__main__":
    main()
