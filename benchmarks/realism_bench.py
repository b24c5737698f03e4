"""What the realism options cost: the one-order-a-minute year of trading_bench.py with every
option of Backtest on, beside the same year with none, and the empty strategy likewise.

- options off: no realism keyword at all (the engine's own rules);
- every option: slippage=0.0005, fill_model="range", liquidation=True, funding=True (the
  eight-hourly funding rates of examples/generate_data.py), volume_limit=0.1. The trader's size
  is far below a tenth of any minute's volume, so it fills as often as without the limit, and
  its leverage (10) is within the pair's maximum.

The goal: every option on costs at most 1.5 times the year without them; with them off a run
costs what it did before they existed (compare run_bench.py's and trading_bench.py's figures
across commits for that). The candles are written into a temporary folder. Usage:

    .venv/bin/python benchmarks/realism_bench.py [--repeat 5] [--quick]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from decimal import Decimal
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import best, launch, pairs, steps, write_candles  # noqa: E402
from trading_bench import trade  # noqa: E402

EVERY_OPTION = {"slippage": Decimal("0.0005"), "fill_model": "range", "liquidation": True,
                "funding": True, "volume_limit": Decimal("0.1")}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure; the best is kept")
    parser.add_argument("--quick", action="store_true", help="a day instead of a year")
    args = parser.parse_args()
    year = ("2024-01-01", "2024-01-02") if args.quick else ("2024-01-01", "2024-12-31")
    swap = pairs(1)[0]

    with tempfile.TemporaryDirectory(prefix="quorix-realism-") as temporary:
        folder = Path(temporary)
        print("candles:", flush=True)
        write_candles(folder, [swap], *year, funding=True)
        print(f"\n{swap}, {year[0]} to {year[1]} ({steps(*year):,} minutes), best of "
              f"{args.repeat}, options off and on in turn:", flush=True)
        figures = {}
        for name, options in (("off", {}), ("every option", EVERY_OPTION)):
            empty = best(args.repeat, lambda: launch(folder, [swap], *year, **options))
            runs = [trade(folder, [swap], swap, *year, **options) for _ in range(args.repeat)]
            seconds, fills = min(runs)
            figures[name] = (empty, seconds, fills)
            print(f"  {name:<13} empty {empty:7.3f} s   one order a minute {seconds:7.3f} s, "
                  f"{fills:,} fills", flush=True)
        (empty_off, off, fills_off), (empty_on, on, fills_on) = figures.values()
        print(f"\nevery option ÷ off: empty {empty_on / empty_off:.2f}, one order a minute "
              f"{on / off:.2f} (goal: at most 1.5); fills {fills_on:,} against {fills_off:,}",
              flush=True)


if __name__ == "__main__":
    main()
