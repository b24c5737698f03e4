"""What the hooks a strategy leaves to quorix.Strategy cost: the same year run by a plain class
whose hooks are written as empty methods and by a quorix.Strategy that writes only what it needs.

- empty: run_bench.py's empty plain class against a quorix.Strategy that writes no hook;
- orders: trading_bench.py's Trader (one order a minute, its fills counted in `__on_order__`)
  against a quorix.Strategy that writes only the same `__on_timer__`.

One swap pair, a year; the candles are written by examples/generate_data.py into a temporary
folder. To compare two builds, run the script with each build's interpreter in turn. Usage:

    .venv/bin/python benchmarks/hook_bench.py [--repeat 3] [--quick]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

from quorix import Backtest, Strategy

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import HISTORY_MINUTES, Empty, pairs, steps, write_candles  # noqa: E402
from trading_bench import NO_FEE, QUIET, Trader  # noqa: E402


class Bare(Strategy):
    """A quorix.Strategy that writes no hook."""


class BareTrader(Strategy):
    """Trader's orders from a quorix.Strategy that writes its timer alone."""

    code = None
    __on_timer__ = Trader.__on_timer__


def run(folder: Path, strategy: type, begin: str, end: str) -> tuple[float, int]:
    """(seconds of one launche(), fills) of `strategy` on the first swap, candle loading
    included."""
    os.chdir(folder)
    code = pairs(1)[0]
    cls = type(strategy.__name__, (strategy,), {"code": code})
    backtest = Backtest(cls, None, begin, end, [(code, NO_FEE, NO_FEE, 10)], cash=10**9,
                        margin=10**9, history_size=HISTORY_MINUTES, log_level=QUIET)
    started = time.perf_counter()
    backtest.launche()
    seconds = time.perf_counter() - started
    return seconds, backtest.result().fills.num_rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept")
    parser.add_argument("--quick", action="store_true", help="a day instead of a year")
    args = parser.parse_args()
    year = ("2024-01-01", "2024-01-02") if args.quick else ("2024-01-01", "2024-12-31")
    minutes = steps(*year)

    with tempfile.TemporaryDirectory(prefix="quorix-hooks-") as temporary:
        root = Path(temporary)
        write_candles(root, pairs(1), *year)
        print(f"{pairs(1)[0]}, {year[0]} to {year[1]} ({minutes:,} minutes), best of "
              f"{args.repeat}:", flush=True)
        figures = {}
        for name, strategy in (("empty, plain class", Empty), ("empty, quorix.Strategy", Bare),
                               ("orders, plain class", Trader),
                               ("orders, quorix.Strategy", BareTrader)):
            seconds, fills = min(run(root, strategy, *year) for _ in range(args.repeat))
            figures[name] = seconds, fills
            print(f"  {name:<26} {seconds:8.3f} s  {minutes / seconds / 1e6:6.2f} M min/s  "
                  f"{fills:,} fills", flush=True)
        for kind in ("plain class", "quorix.Strategy"):
            (empty, _), (trading, fills) = figures[f"empty, {kind}"], figures[f"orders, {kind}"]
            per_fill = (trading - empty) / fills
            print(f"  per fill beside the empty run, {kind:<16} {per_fill * 1e6:6.2f} µs "
                  f"({1 / per_fill:10,.0f} fills/s)", flush=True)
        os.chdir(Path(__file__).resolve().parent)


if __name__ == "__main__":
    main()
