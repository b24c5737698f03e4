"""A moving-average crossover as a signal strategy (quorix.signals: the targets computed once in
numpy, the trading done by the engine) against the same crossover written with hooks (the
averages kept up to date in `__on_backtest_tick__`, orders placed from Python), one swap pair,
a year. Both place the same orders and must fill alike: the script checks that the fills match.

The candles are written by examples/generate_data.py into a temporary folder. Usage:

    .venv/bin/python benchmarks/signals_bench.py [--repeat 3] [--quick]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from decimal import Decimal
from pathlib import Path

import numpy as np

import quorix
from quorix import Backtest, Direction, Side, Strategy

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import HISTORY_MINUTES, pairs, steps, write_candles  # noqa: E402
from trading_bench import NO_FEE, QUIET  # noqa: E402

FAST, SLOW = 60, 240
SIZE = Decimal("0.01")
CODE = pairs(1)[0]


def crossover(params, candles):
    """Long SIZE while the fast average of the opens is above the slow one, short otherwise;
    nothing before the slow window fills (history rows dropped by their length)."""
    opens = candles[CODE].column("open").to_numpy()[HISTORY_MINUTES:]
    sums = np.concatenate(([0.0], np.cumsum(opens)))
    index = np.arange(1, len(opens) + 1)
    fast = (sums[index] - sums[np.maximum(index - FAST, 0)]) / FAST
    slow = (sums[index] - sums[np.maximum(index - SLOW, 0)]) / SLOW
    targets = np.where(fast > slow, float(SIZE), -float(SIZE))
    targets[:SLOW - 1] = np.nan
    return {CODE: targets}


SignalCross = quorix.signals(crossover)


class HookCross(Strategy):
    """The same decisions from a Python tick: the running sum of the opens (added in the order
    numpy's cumsum adds them, so the averages are the same floats) and the orders that take the
    position to the target."""

    def __on_init__(self, params):
        self.sums = [0.0]

    def __on_backtest_tick__(self):
        symbol = self.context.symbols[CODE]
        sums = self.sums
        sums.append(sums[-1] + float(symbol.last_price))
        seen = len(sums) - 1
        if seen < SLOW:
            return
        fast = (sums[seen] - sums[seen - FAST]) / FAST
        slow = (sums[seen] - sums[seen - SLOW]) / SLOW
        target = SIZE if fast > slow else -SIZE
        position = symbol.position
        held_long, held_short = position.long.size.total, position.short.size.total
        want_long, want_short = max(target, 0), max(-target, 0)
        for direction, side, size in ((Direction.Long, Side.Sell, held_long - want_long),
                                      (Direction.Short, Side.Buy, held_short - want_short),
                                      (Direction.Long, Side.Buy, want_long - held_long),
                                      (Direction.Short, Side.Sell, want_short - held_short)):
            if size > 0:
                self.context.place_market_order(CODE, direction, side, size)


def run(folder: Path, strategy: type, begin: str, end: str) -> tuple[float, list]:
    """(seconds of one launche(), the fills without their order ids)."""
    os.chdir(folder)
    backtest = Backtest(strategy, None, begin, end, [(CODE, NO_FEE, NO_FEE, 10)], cash=10**9,
                        margin=10**9, history_size=HISTORY_MINUTES, log_level=QUIET)
    started = time.perf_counter()
    backtest.launche()
    seconds = time.perf_counter() - started
    return seconds, backtest.result().fills.drop_columns(["order_id"]).to_pylist()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept")
    parser.add_argument("--quick", action="store_true", help="a day instead of a year")
    args = parser.parse_args()
    year = ("2024-01-01", "2024-01-02") if args.quick else ("2024-01-01", "2024-12-31")
    minutes = steps(*year)
    with tempfile.TemporaryDirectory(prefix="quorix-signals-") as temporary:
        root = Path(temporary)
        write_candles(root, [CODE], *year)
        print(f"{CODE}, {year[0]} to {year[1]} ({minutes:,} minutes), best of {args.repeat}:",
              flush=True)
        fills = {}
        for name, strategy in (("crossover, hooks", HookCross),
                               ("crossover, signals", SignalCross)):
            runs = [run(root, strategy, *year) for _ in range(args.repeat)]
            seconds = min(s for s, _ in runs)
            fills[name] = runs[0][1]
            print(f"  {name:<20} {seconds:8.3f} s  {minutes / seconds / 1e6:6.2f} M min/s  "
                  f"{len(runs[0][1]):,} fills", flush=True)
        same = fills["crossover, hooks"] == fills["crossover, signals"]
        print(f"  same fills: {same}", flush=True)
        os.chdir(Path(__file__).resolve().parent)


if __name__ == "__main__":
    main()
