"""Times quorix, backtrader, nautilus_trader and backtesting.py on the same candles and strategies.

One swap pair (BTC_SWAP), every minute of 2024 (a day with --quick), written by
examples/generate_data.py into a temporary folder. Each library's input is made from the Feather
file before any timing (quorix reads the file itself, inside its run). Two strategies, the same
in every library: empty (nothing at any bar) and the moving-average crossover of crossover.py.

The runs are interleaved, every library once per strategy and then again, --repeat times; the
table gives the best (and the median) seconds of each pair and their ratio to quorix's, and the
number of fills, which must agree across the libraries. Not part of the test suite. Usage, with
the peers of requirements.txt installed beside quorix:

    .venv/bin/python benchmarks/peers/run_peers.py [--repeat 3] [--quick] [--only quorix,backtrader]
"""

from __future__ import annotations

import argparse
import gc
import platform
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import candles  # noqa: E402

LIBRARIES = {
    "quorix": "peer_quorix",
    "backtesting.py": "peer_backtesting",
    "nautilus_trader": "peer_nautilus",
    "backtrader": "peer_backtrader",
}
STRATEGIES = ("empty", "crossover")


def seconds_text(value: float) -> str:
    return f"{value:.3f} s" if value < 1 else f"{value:.2f} s"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each pair (default 3)")
    parser.add_argument("--quick", action="store_true", help="a day of candles instead of a year")
    parser.add_argument("--only", default=",".join(LIBRARIES),
                        help="comma-separated libraries to run (quorix is always run)")
    args = parser.parse_args(argv)
    names = ["quorix"] + [name for name in args.only.split(",") if name and name != "quorix"]
    unknown = [name for name in names if name not in LIBRARIES]
    if unknown:
        parser.error(f"unknown libraries {unknown}; known: {', '.join(LIBRARIES)}")

    modules = {name: __import__(LIBRARIES[name]) for name in names}
    with tempfile.TemporaryDirectory(prefix="quorix-peers-") as folder:
        span = candles.write(Path(folder), args.quick)
        print(f"candles: {candles.CODE} from {span.begin} to {span.end} (UTC+08:00), "
              f"{len(candles.frame(span))} minutes", flush=True)
        inputs = {}
        for name, module in modules.items():
            started = time.perf_counter()
            inputs[name] = module.prepare(span)
            print(f"{name} input made in {time.perf_counter() - started:.2f} s (not timed)",
                  flush=True)

        seconds = {(name, strategy): [] for name in names for strategy in STRATEGIES}
        fills = {}
        for round_ in range(1, args.repeat + 1):
            for strategy in STRATEGIES:
                for name, module in modules.items():
                    gc.collect()
                    started = time.perf_counter()
                    count = module.run(inputs[name], strategy)
                    elapsed = time.perf_counter() - started
                    seconds[name, strategy].append(elapsed)
                    fills.setdefault((name, strategy), set()).add(count)
                    print(f"  round {round_}: {name:16} {strategy:9} {elapsed:8.3f} s, "
                          f"{count} fills", flush=True)

    print()
    print(f"Python {platform.python_version()}, {platform.machine()}, "
          f"{platform.platform(terse=True)}; best and median of {args.repeat} runs")
    header = "| Library | Version |"
    rule = "|---|---|"
    for strategy in STRATEGIES:
        header += f" {strategy} best | median | × quorix | fills |"
        rule += "---:|---:|---:|---:|"
    print(header)
    print(rule)
    for name, module in modules.items():
        row = f"| {name} | {module.VERSION} |"
        for strategy in STRATEGIES:
            times = seconds[name, strategy]
            base = min(seconds["quorix", strategy])
            counts = "/".join(str(count) for count in sorted(fills[name, strategy]))
            row += (f" {seconds_text(min(times))} | {seconds_text(statistics.median(times))} | "
                    f"{min(times) / base:.1f} | {counts} |")
        print(row)


if __name__ == "__main__":
    main()
