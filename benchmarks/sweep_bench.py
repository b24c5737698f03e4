"""Parameter sweeps timed on every backend: how many runs a second, how that grows with the
workers, and what each backend adds to a run.

- grid: the example's moving-average crossover (examples/moving_average.py) over 8 fast and 8
  slow lengths, 64 runs of a month of BTC_SWAP each, given as "path.py:Class" as a user would;
  with 1 and with every worker, on worker processes, on a local Ray, and in turn in this process;
- overhead: what a backend adds to each run beside the run itself, the sweep's time times its
  workers over the runs, less the runs' own mean time (wall_seconds, measured in the worker);
- empty runs: 256 runs of two minutes without pairs, nearly all overhead (a task's scheduling,
  the job and the one-row table there and back), and the CPU time the driver (this process)
  spends per run, which bounds the rate of a sweep on any number of cores;
- candle cache: 64 runs of one day on a file of a year, in this process (which reads the file
  at every launch) and on one worker process (whose engine keeps the file's table after the
  first launch, where the engine has that cache);
- shipping: a year of BTC_SWAP candles put into Ray's object store by the driver and written
  into a node's copy by a task, as for a node without the data folder.

The candles are written by examples/generate_data.py into a temporary folder. Usage:

    .venv/bin/python benchmarks/sweep_bench.py [--quick]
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

from quorix import Codes, Strategy, sweep
from quorix.data import candle_path
from quorix.sweep._ray import start_local_ray
from quorix.sweep._ray_data import CACHE_VARIABLE, UNSEEN_VARIABLE, node_folder, ship

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
import generate_data  # noqa: E402

STRATEGY = f"{ROOT / 'examples' / 'moving_average.py'}:MovingAverageCrossover"
PAIRS = [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)]
HISTORY = 240 * 60  # the slowest average's hours
driver_seconds = 0.0


def grid(quick: bool) -> dict:
    if quick:
        return {"fast": [12, 24], "slow": [72, 96]}
    return {"fast": [4, 8, 12, 16, 24, 32, 48, 64],
            "slow": [72, 96, 120, 144, 168, 192, 216, 240]}


def timed(**arguments) -> tuple[float, object]:
    """The sweep's wall time, and the sweep; the CPU time this process spent on it, the driver's
    share, is kept in `driver_seconds`."""
    global driver_seconds
    started, cpu = time.perf_counter(), time.process_time()
    swept = sweep(progress=False, **arguments)
    seconds = time.perf_counter() - started
    driver_seconds = time.process_time() - cpu
    errors = [error for error in swept.table.column("error").to_pylist() if error]
    if errors:
        raise SystemExit(f"{len(errors)} runs failed: {errors[0]}")
    return seconds, swept


def report(name: str, workers: int, seconds: float, swept, start: float = 0.0) -> None:
    """The sweep's rate, and per run its own time and what the backend added: the time the
    workers were busy or waiting, less the start of the workers, over the runs."""
    runs = len(swept)
    own = sum(swept.table.column("wall_seconds").to_pylist()) / runs
    overhead = (seconds - start) * workers / runs - own
    print(f"{name:<28} {runs:>4} runs {seconds:7.2f} s {runs / seconds:8.1f} runs/s   "
          f"run {own * 1e3:7.2f} ms + overhead {overhead * 1e3:6.2f} ms, "
          f"driver CPU {driver_seconds / runs * 1e3:5.2f} ms", flush=True)


def start_time(backend: str, workers: int, folder: Path) -> float:
    """How long a sweep of one empty run per worker takes: the workers' start."""
    seconds, _ = timed(strategy=Strategy, grid={"n": list(range(workers))}, backend=backend,
                       workers=workers, begin="2024-01-01 00:00", end="2024-01-01 00:01",
                       symbols=[], data_dir=folder)
    return seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a 2 x 2 grid over a day")
    args = parser.parse_args()
    month = ("2024-01-01", "2024-01-02") if args.quick else ("2024-01-01", "2024-01-31")
    cores = os.cpu_count() or 1

    with tempfile.TemporaryDirectory(prefix="quorix-sweep-bench-") as temporary:
        folder = Path(temporary)
        first = generate_data.parse_time(month[0]) - timedelta(minutes=HISTORY)
        generate_data.generate(folder / "month", [generate_data.synthetic_pair(Codes.BTC_SWAP)],
                               first, generate_data.parse_time(month[1]))
        common = {"begin": month[0], "end": month[1], "symbols": PAIRS,
                  "data_dir": folder / "month" / "data", "history_size": HISTORY,
                  "metric": "total_return"}
        sweep_grid = grid(args.quick)
        print(f"grid: {len(sweep_grid['fast']) * len(sweep_grid['slow'])} runs of "
              f"{month[0]} to {month[1]}, one pair, {cores} cores\n", flush=True)

        seconds, serial = timed(strategy=STRATEGY, grid=sweep_grid, backend="serial", **common)
        report("serial", 1, seconds, serial)
        rates = {}
        for workers in sorted({1, cores}):
            start = start_time("processes", workers, folder)
            print(f"processes: {workers} workers start in {start:.2f} s", flush=True)
            seconds, swept = timed(strategy=STRATEGY, grid=sweep_grid, backend="processes",
                                   workers=workers, **common)
            report(f"processes, {workers} workers", workers, seconds, swept, start)
            rates["processes", workers] = len(swept) / seconds

        print("\n64 runs of one day on a file of a year (every launch reads the whole file):",
              flush=True)
        year = folder / "year"
        generate_data.generate(year, [generate_data.synthetic_pair(Codes.BTC_SWAP)],
                               generate_data.parse_time("2024-01-01"),
                               generate_data.parse_time("2024-12-31"))
        day = {"begin": "2024-06-01", "end": "2024-06-02", "symbols": PAIRS,
               "data_dir": year / "data", "history_size": HISTORY, "metric": "total_return"}
        seconds, swept = timed(strategy=STRATEGY, grid=sweep_grid, backend="serial", **day)
        report("serial, no candle cache", 1, seconds, swept)
        start = start_time("processes", 1, folder)
        seconds, swept = timed(strategy=STRATEGY, grid=sweep_grid, backend="processes",
                               workers=1, **day)
        report("processes, candle cache", 1, seconds, swept, start)

        started = time.perf_counter()
        os.environ[UNSEEN_VARIABLE] = str(folder / "unseen")
        os.environ[CACHE_VARIABLE] = str(folder / "node-cache")
        start_local_ray(num_cpus=cores, runtime_env={"env_vars": {
            UNSEEN_VARIABLE: str(folder / "unseen"), CACHE_VARIABLE: str(folder / "node-cache")}})
        print(f"local Ray started in {time.perf_counter() - started:.1f} s", flush=True)
        import ray

        try:
            # Ray starts its worker processes at the first tasks; they then serve every sweep.
            start = start_time("ray", cores, folder)
            print(f"ray: the first {cores} tasks took {start:.2f} s", flush=True)
            for workers in sorted({1, cores}):
                seconds, swept = timed(strategy=STRATEGY, grid=sweep_grid, backend="ray",
                                       workers=workers, **common)
                report(f"ray, {workers} tasks at once", workers, seconds, swept)
                rates["ray", workers] = len(swept) / seconds
            for backend in ("processes", "ray"):
                print(f"speed-up of {cores} workers over 1, {backend}: "
                      f"{rates[backend, cores] / rates[backend, 1]:.2f}", flush=True)

            print("\nempty runs (two minutes, no pair):")
            empty = {"strategy": Strategy, "grid": {"n": list(range(256))},
                     "begin": "2024-01-01 00:00", "end": "2024-01-01 00:01", "symbols": [],
                     "data_dir": folder}
            for backend, workers in (("serial", 1), ("processes", cores), ("ray", cores)):
                start = start_time(backend, workers, folder) if backend == "processes" else 0
                seconds, swept = timed(backend=backend, workers=workers, **empty)
                report(f"{backend}, {workers} workers", workers, seconds, swept, start)

            print("\nshipping a year of candles to a node without them:")
            files = [candle_path(year / "data", Codes.BTC_SWAP)]
            size = sum(path.stat().st_size for path in files)
            started = time.perf_counter()
            source = ship(ray, year / "data", files)
            put = time.perf_counter() - started
            (folder / "unseen").mkdir()
            hidden = folder / "unseen" / "data"
            hidden.symlink_to(year / "data")
            source = ship(ray, hidden, [candle_path(hidden, Codes.BTC_SWAP)])
            started = time.perf_counter()
            node_folder(source)
            copied = time.perf_counter() - started
            print(f"{size / 1e6:.1f} MB: put {put * 1e3:.0f} ms, fetched and written on the "
                  f"node {copied * 1e3:.0f} ms", flush=True)
        finally:
            ray.shutdown()


if __name__ == "__main__":
    main()
