"""Times write_html() on the result of a busy year: 525,600 minutes of equity, 500,000 fills on
three pairs and 250,000 round trips, and gives the size of the page it writes.

The result is made by hand with the tables a backtest's result carries (tests/python/
made_results.py), so the figures are those of the report alone. Usage:

    .venv/bin/python benchmarks/report_bench.py [--repeat 3]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from made_results import made_result  # noqa: E402

from quorix.report import write_html  # noqa: E402

MINUTES = 365 * 24 * 60
FILLS = {"BTC_SWAP": 250_000, "ETH_SWAP": 150_000, "PURR": 100_000}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs to take the best of")
    args = parser.parse_args()

    started = time.perf_counter()
    result = made_result(minutes=MINUTES, fills=FILLS)
    print(f"result made in {time.perf_counter() - started:.2f} s: {result.equity.num_rows:,} "
          f"minutes, {result.fills.num_rows:,} fills, {result.trades.num_rows:,} round trips")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "report.html"
        times = []
        for _ in range(args.repeat):
            started = time.perf_counter()
            write_html(result, path, prices=False)
            times.append(time.perf_counter() - started)
        runs = ", ".join(f"{t:.2f}" for t in times)
        size = os.path.getsize(path) / 2**20
        print(f"write_html: best {min(times):.2f} s of {args.repeat} ({runs}), page {size:.2f} MiB")


if __name__ == "__main__":
    main()
