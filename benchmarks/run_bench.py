"""Whole backtests timed from Python: what the engine adds to a strategy's own hooks, and how a
run grows with the number of pairs.

- baseline: a Python loop that calls an empty strategy's __on_backtest_tick__() and
  __on_timer__(Timer.Minutely) once per simulated minute of a year: the least any minute loop
  that calls Python hooks can cost;
- engine: launche() over the same year on one pair with the same empty strategy (candle loading,
  prices, account recomputation, matching and every timer call included), also with the funding
  option (eight-hourly funding rates: what the option costs a minute without a position);
- scale: 0, 1, 5 and 20 pairs over a month, 20 pairs over a year, and all 395 pairs over a week.

The candles are written by examples/generate_data.py into a temporary folder, which is the
working folder of the runs. Usage:

    .venv/bin/python benchmarks/run_bench.py [--repeat 3] [--quick]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from datetime import timedelta
from decimal import Decimal
from pathlib import Path

from quorix import Backtest, Codes, LogLevel, Timer

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import generate_data  # noqa: E402

HISTORY_MINUTES = 24 * 60
FEE = Decimal("0.0005")


class Empty:
    """A strategy whose twelve hooks do nothing."""

    def __on_inject_context__(self, context): pass
    def __on_inject_backtest__(self, backtest): pass
    def __on_init__(self, params): pass
    def __on_stop__(self): pass
    def __on_history_candle__(self, code, batch): pass
    def __on_candle__(self, *args): pass
    def __on_backtest_tick__(self): pass
    def __on_timer__(self, timer): pass
    def __on_position__(self, side): pass
    def __on_order__(self, order): pass
    def __on_cash__(self): pass
    def __on_margin__(self): pass


def pairs(count: int) -> list[Codes]:
    """Half swaps, half spot pairs, spread over the catalogue; all 395 for the whole catalogue."""
    members = Codes.members()
    if count >= len(members):
        return list(members)
    swaps = [code for code in members if code.is_swap()]
    spots = [code for code in members if code.is_spot()]
    chosen = [code for pair in zip(swaps, spots) for code in pair]
    return chosen[:count]


def steps(begin: str, end: str) -> int:
    span = generate_data.parse_time(end) - generate_data.parse_time(begin)
    return int(span.total_seconds()) // 60 + 1


def write_candles(folder: Path, codes: list[Codes], begin: str, end: str,
                  funding: bool = False) -> None:
    """Candles for a run from begin to end with HISTORY_MINUTES of history before it, and the
    swaps' funding rates with `funding`."""
    first = generate_data.parse_time(begin) - timedelta(minutes=HISTORY_MINUTES)
    started = time.perf_counter()
    generate_data.generate(folder, [generate_data.synthetic_pair(code) for code in codes], first,
                           generate_data.parse_time(end), funding=funding)
    print(f"  wrote {len(codes)} pairs, {begin} to {end}, in {time.perf_counter() - started:.1f} s",
          flush=True)


def launch(folder: Path, codes: list[Codes], begin: str, end: str,
           history: int = HISTORY_MINUTES, **options) -> float:
    """Seconds of one launche(), candle loading included; `options` are Backtest's."""
    os.chdir(folder)
    backtest = Backtest(Empty, None, begin, end, [(code, FEE, FEE, 1) for code in codes],
                        history_size=history, log_level=(LogLevel.Warn, LogLevel.Warn),
                        **options)
    started = time.perf_counter()
    backtest.launche()
    return time.perf_counter() - started


def loading_only(folder: Path, codes: list[Codes], begin: str, end: str) -> float:
    """Seconds of a run of the two minutes up to `end` whose history reaches back as far as that
    of a run from `begin`: it loads the rows that run loads, and nearly all of it is loading."""
    last = generate_data.parse_time(end)
    before = (last - timedelta(minutes=1)).strftime("%Y-%m-%d %H:%M")
    return launch(folder, codes, before, last.strftime("%Y-%m-%d %H:%M"),
                  history=HISTORY_MINUTES + steps(begin, end) - 2)


def best(repeat: int, measure) -> float:
    return min(measure() for _ in range(repeat))


def baseline(count: int) -> float:
    strategy = Empty()
    tick, timer, minutely = strategy.__on_backtest_tick__, strategy.__on_timer__, Timer.Minutely
    started = time.perf_counter()
    for _ in range(count):
        tick()
        timer(minutely)
    return time.perf_counter() - started


def report(name: str, pair_count: int, minutes: int, seconds: float) -> None:
    per_step = seconds / minutes * 1e6
    per_pair = f"{per_step / pair_count * 1000:8.0f} ns" if pair_count else " " * 11
    print(f"{name:<34} {seconds:8.3f} s {minutes / seconds:12,.0f} min/s {per_step:8.2f} µs/min"
          f" {per_pair}/pair-min", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept")
    parser.add_argument("--quick", action="store_true", help="a day, a day and an hour instead of "
                        "a year, a month and a week (to try the script)")
    args = parser.parse_args()
    year = ("2024-01-01", "2024-01-02") if args.quick else ("2024-01-01", "2024-12-31")
    month = ("2024-01-01", "2024-01-02") if args.quick else ("2024-01-01", "2024-01-31")
    week = ("2024-01-01", "2024-01-01 01:00") if args.quick else ("2024-01-01", "2024-01-08")

    with tempfile.TemporaryDirectory(prefix="quorix-bench-") as temporary:
        root = Path(temporary)
        print("candles:", flush=True)
        write_candles(root / "year", pairs(20), *year, funding=True)
        write_candles(root / "month", pairs(20), *month)
        write_candles(root / "week", pairs(395), *week)

        minutes = steps(*year)
        print(f"\none pair over {year[0]} to {year[1]} ({minutes:,} minutes), "
              f"best of {args.repeat}:")
        python = best(args.repeat, lambda: baseline(minutes))
        engine = best(args.repeat, lambda: launch(root / "year", pairs(1), *year))
        report("baseline: Python loop, two hooks", 0, minutes, python)
        report("engine: launche(), empty hooks", 1, minutes, engine)
        funded = best(args.repeat, lambda: launch(root / "year", pairs(1), *year, funding=True))
        report("engine: the same, funding=True", 1, minutes, funded)
        loading = best(args.repeat, lambda: loading_only(root / "year", pairs(1), *year))
        print(f"  of which loading the file: {loading:.3f} s")
        print(f"engine / baseline: {engine / python:.2f} (without the loading: "
              f"{(engine - loading) / python:.2f})")

        print("\nscale (candle loading included):")
        minutes = steps(*month)
        for count in (0, 1, 5, 20):
            report(f"{count:>3} pairs, {minutes:,} minutes", count, minutes,
                   best(args.repeat, lambda: launch(root / "month", pairs(count), *month)))
        minutes = steps(*year)
        report(f" 20 pairs, {minutes:,} minutes", 20, minutes,
               best(1, lambda: launch(root / "year", pairs(20), *year)))
        loading = loading_only(root / "year", pairs(20), *year)
        print(f"  of which loading the files: {loading:.3f} s")
        minutes = steps(*week)
        report(f"395 pairs, {minutes:,} minutes", 395, minutes,
               best(args.repeat, lambda: launch(root / "week", pairs(395), *week)))
        loading = best(args.repeat, lambda: loading_only(root / "week", pairs(395), *week))
        print(f"  of which loading the files: {loading:.3f} s")
        os.chdir(Path(__file__).resolve().parent)


if __name__ == "__main__":
    main()
