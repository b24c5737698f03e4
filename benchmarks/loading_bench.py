"""Speed of candle loading: one pair's year of one-minute candles (525,600 rows) read, checked and
cut by the engine, for each buffer compression of the files.

    .venv/bin/python benchmarks/loading_bench.py

The run is made of loading alone as far as it can be: `history_size` covers the whole year and the
backtest range is the year's last two minutes, so the window is the whole file and the loop makes
two steps. The hooks do nothing. `month ms` is a run whose window is June alone (its history from
June 1st to a range of the month's last two minutes), out of the same year's file: what a month's
run pays for a file that holds a year. The time of a run over a ten-row file (`fixed`) is what a run
costs besides reading its candles; pyarrow reading the same file into a table is shown for
comparison (on one thread, batches joined, as the engine does). Best of 7 launches, each on a new Backtest, after one warm-up.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.feather as feather
import pyarrow.ipc as ipc

from quorix import Backtest, Codes, LogLevel

# The candle schema of the sample-data generator and the empty strategy of the whole-run
# benchmarks, shared rather than written out again.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import Empty as Silent  # noqa: E402
from generate_data import SCHEMA  # noqa: E402  (run_bench puts examples/ on the path)

ROWS = 525_600  # 2023, minute by minute
FIRST_NS = 1_672_502_400 * 10**9  # 2023-01-01 00:00:00 +08:00
MINUTE_NS = 60 * 10**9
BEGIN = "2023-12-31 23:58"
END = "2023-12-31 23:59"
HISTORY = ROWS - 2
JUNE = ("2023-06-30 23:58", "2023-06-30 23:59", 30 * 1440 - 2)
REPEAT = 7
PAIR = (Codes.BTC_SWAP, 0, 0, 1)
FILE = Path("data/swap/BTC_USDC_USDC.feather")
def candles(rows, first_ns):
    """A random walk of prices at two decimals, like a real pair's: what compression meets."""
    steps = pc.subtract(pc.random(rows, initializer=2023), 0.5)
    prices = pc.round(pc.multiply(pc.exp(pc.cumulative_sum(pc.multiply(steps, 0.002))), 42_000),
                      2)
    wiggle = pc.round(pc.multiply(pc.random(rows, initializer=7), 20), 2)
    opens = prices
    closes = pa.concat_arrays([prices.slice(1), prices.slice(rows - 1)])
    volume = pc.round(pc.multiply(pc.random(rows, initializer=11), 50), 4)
    times = pa.array(range(first_ns, first_ns + rows * MINUTE_NS, MINUTE_NS), pa.int64())
    return pa.Table.from_arrays([
        times.cast(SCHEMA.field("time").type),
        opens,
        pc.add(pc.max_element_wise(opens, closes), wiggle),
        pc.subtract(pc.min_element_wise(opens, closes), wiggle),
        closes,
        volume,
        pa.array([True] * (rows - 1) + [False]),
    ], schema=SCHEMA)


def read_with_pyarrow():
    """The engine's work done by pyarrow: the whole file, one thread, batches joined. Seconds."""
    start = time.perf_counter()
    options = ipc.IpcReadOptions(use_threads=False)
    ipc.open_file(pa.OSFile(str(FILE)), options=options).read_all().combine_chunks()
    return time.perf_counter() - start


def launch(history, begin=BEGIN, end=END):
    """Seconds of one launche() of a new backtest over two minutes, by default the year's last."""
    backtest = Backtest(Silent, None, begin, end, [PAIR], history_size=history,
                        log_level=(LogLevel.Warn, LogLevel.Warn))
    start = time.perf_counter()
    backtest.launche()
    return time.perf_counter() - start


def best(measure):
    measure()
    return min(measure() for _ in range(REPEAT))


def main():
    year = candles(ROWS, FIRST_NS)
    table_mb = year.nbytes / 1e6
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        FILE.parent.mkdir(parents=True)

        feather.write_feather(candles(10, FIRST_NS + (ROWS - 10) * MINUTE_NS), FILE)
        fixed = best(lambda: launch(8))
        print(f"{ROWS:,} rows, {table_mb:.1f} MB in memory; a run over a 10-row file: "
              f"{fixed * 1e3:.2f} ms")
        print(f"{'compression':12s} {'file MB':>8s} {'engine ms':>10s} {'file MB/s':>10s} "
              f"{'table MB/s':>11s} {'pyarrow ms':>11s} {'month ms':>9s}")
        for compression in ("uncompressed", "lz4", "zstd"):
            feather.write_feather(year, FILE, compression=compression)
            file_mb = FILE.stat().st_size / 1e6
            engine = best(lambda: launch(HISTORY))
            reference = best(read_with_pyarrow)
            month = best(lambda: launch(JUNE[2], JUNE[0], JUNE[1]))
            print(f"{compression:12s} {file_mb:8.1f} {engine * 1e3:10.1f} "
                  f"{file_mb / engine:10.0f} {table_mb / engine:11.0f} {reference * 1e3:11.1f} "
                  f"{month * 1e3:9.1f}")


if __name__ == "__main__":
    main()
