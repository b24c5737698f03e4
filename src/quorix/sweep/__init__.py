"""Parameter sweeps: one strategy run over a grid of parameters, windows and symbol lists, on every
core of this machine or on a Ray cluster.

    from quorix import sweep
    swept = sweep(Crossing, {"fast": [12, 24, 48], "slow": [72, 96]},
                  begin="2024-01-01", end="2024-03-01",
                  symbols=[(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)])
    swept.table                      # one row per run: parameters, window, symbols, statistics
    swept.result(swept.best())       # the best run's full Result
    swept.params(swept.best())       # its params, window and pairs, to run it again alone

Every run is an ordinary Backtest(...).launche() with its own params, in a worker process that
runs many of them in turn; runs share nothing, so each gives what it gives when run alone. A run
that fails (a hook raises, the engine refuses or panics, its worker process dies, it runs past
the time limit) is a row with its error, and the sweep goes on.
"""

from __future__ import annotations

import copy
import heapq
import math
import os
from pathlib import Path
from typing import TYPE_CHECKING

from . import _run, _strategy
from ._columns import (DAILY_RETURNS, LOWER_IS_BETTER, METRICS, TRACEBACK, as_number, score,
                       standing)
from ._plan import Plan, Run, check_candle_files, make_plan
from ._progress import progress_bar
from ._run import (DEFAULT_CACHE_BYTES, Job, Outcome, Settings, failed, log_name, log_path,
                   run_job)
from ._signals import Terminated, sigterm_stops_the_sweep
from ._strategy import resolve
from .._errors import one_line
from ..result import STATS, Result, html_table, stat_text

if TYPE_CHECKING:
    import pandas
    import pyarrow as pa

BACKENDS = ("processes", "ray", "serial")
# The figures the best-runs tables show beside the metric and the parameters.
BEST_FIGURES = ("total_return", "sharpe", "max_drawdown", "fills")
# Rows of the best-runs table a notebook shows; the sweep's table holds them all.
NOTEBOOK_ROWS = 20
# Backtest's own arguments, which a sweep sets itself.
_SET_BY_SWEEP = frozenset({"strategy", "params", "begin", "end", "symbols", "cash", "margin",
                           "history_size", "data_dir"})


class Unfinished(Exception):
    """A run that had not ended when the sweep was stopped (Ctrl-C, SIGTERM)."""


class SweepResult:
    """The runs of a sweep.

    table     a pyarrow.Table, one row per run in grid order: `run` (its index), one column per
              parameter (values that are not numbers, text or booleans as JSON text), `begin` and
              `end` (the window), `symbols` (as "BTC_SWAP:0.00045:0.00015:20, ..."), every
              statistic of Result.stats() but `pairs` (and its start and end, which are the
              window's), `daily_returns` (the run's Result.daily_returns() as a list, the
              series of its volatility and Sharpe ratio; null for a failed run),
              `wall_seconds` (the run's own time in its worker), `error` (null, or
              the error's type and message on one line) and `traceback` (null, or the error as
              Python prints it: the run's frames, from its hook or Backtest on, and the error;
              the error alone for a run ended from outside, its worker lost or past the time
              limit)
    metric    the statistic that ranks the runs (see `best`)
    """

    def __init__(self, table: pa.Table, metric: str, kept: dict[int, Result], keep: int,
                 runs: list[Run] | None = None) -> None:
        self.table = table
        self.metric = metric
        self._kept = kept
        self._keep = keep
        self._runs = runs

    def __len__(self) -> int:
        return self.table.num_rows

    def best(self, metric: str | None = None) -> int:
        """The index of the best run by `metric` (default: the sweep's). Larger is better, but
        for max_drawdown, max_drawdown_duration, volatility and fees, where smaller is; of equal
        runs, the first. Raises LookupError when no run has a value (all failed, say)."""
        metric = _check_metric(metric or self.metric)
        ranked = self.ranking(metric)
        if not ranked or score(self.table.column(metric)[ranked[0]].as_py(), metric) is None:
            raise LookupError(f"no run has a {metric}: {self._failed_text()}")
        return ranked[0]

    def ranking(self, metric: str | None = None) -> list[int]:
        """Every run's index from the best to the worst by `metric` (as for `best`), then the
        runs that succeeded without a value for it (too short for a Sharpe ratio, say), then the
        failed runs, each of these two in grid order."""
        metric = _check_metric(metric or self.metric)
        failed = self.table.column("error").is_valid().to_pylist()
        standings = [standing(value, metric) for value in self.table.column(metric).to_pylist()]
        return sorted(range(len(standings)), key=lambda index: (
            failed[index], -standings[index][0], -standings[index][1], index))

    def result(self, index: int) -> Result:
        """The full Result of run `index`, for the runs the sweep kept: the first `keep` of the
        ranking by its metric that succeeded. Other runs raise LookupError (run them alone again
        with `params(index)` to see theirs)."""
        index = self._checked(index)
        if index not in self._kept:
            raise LookupError(
                f"the result of run {index} was not kept: the sweep keeps the results of its "
                f"best {self._keep} runs by {self.metric} (keep=), here runs "
                f"{sorted(self._kept) or 'none'}")
        return self._kept[index]

    def params(self, index: int) -> dict:
        """What run `index` was given, to run it again alone: a dict of "params" (its params, a
        copy), "begin" and "end" (its window, as engine time texts) and "symbols" (its pairs, a
        list of (code, taker, maker, lever) tuples). The keys are Backtest's keyword names:
        Backtest(strategy, **swept.params(i), ...) with the sweep's other arguments (cash,
        margin, history_size, data_dir, options) is that run."""
        index = self._checked(index)
        if self._runs is None:
            raise LookupError("this SweepResult was not made by sweep(): it does not know the "
                              "runs' params")
        run = self._runs[index]
        return {"params": copy.deepcopy(run.params), "begin": run.begin, "end": run.end,
                "symbols": list(run.symbols)}

    def _checked(self, index: int) -> int:
        if not -len(self) <= index < len(self):
            raise IndexError(f"run {index} out of range: the sweep has {len(self)} runs")
        return index % len(self)

    def to_pandas(self) -> pandas.DataFrame:
        """The table as a pandas DataFrame (needs pandas)."""
        try:
            import pandas  # noqa: F401
        except ImportError as missing:
            raise ImportError("SweepResult.to_pandas needs pandas, which is not installed: "
                              "pip install pandas") from missing
        return self.table.to_pandas()

    def _failed_text(self) -> str:
        errors = self.table.column("error")
        return f"{len(errors) - errors.null_count} failed"

    def _repr_html_(self) -> str:
        """The best runs as a table, as `quorix sweep` prints them: what a notebook shows."""
        columns, rows = best_texts(self, NOTEBOOK_ROWS)
        better = "smaller" if self.metric in LOWER_IS_BETTER else "larger"
        shown = (f"the best {len(rows)} of {len(self):,} runs" if len(rows) < len(self)
                 else f"all {len(self):,} runs")
        return html_table(columns, rows, f"Ranked by {self.metric} ({better} is better): "
                                          f"{shown}, {self._failed_text()}.")

    def __repr__(self) -> str:
        try:
            index = self.best()
        except LookupError:
            return (f"<SweepResult {len(self)} runs, {self._failed_text()}, none with a "
                    f"{self.metric}>")
        value = as_number(self.table.column(self.metric)[index].as_py())
        shown = ", ".join(f"{name}={self.table.column(name)[index].as_py()!r}"
                          for name in parameter_names(self.table))
        return (f"<SweepResult {len(self)} runs, {self._failed_text()}, best {self.metric} "
                f"{value:.4g} at run {index}{': ' + shown if shown else ''}>")


def best_texts(swept: SweepResult, count: int) -> tuple[list[str], list[list[str]]]:
    """The columns and, as a reader sees them, the rows of the best `count` runs by the sweep's
    metric: the run's number, its parameters, the metric, a few other figures (BEST_FIGURES)
    and its error: the best-runs table of the command and of a notebook."""
    kinds = {stat.key: stat.kind for stat in STATS}
    table = swept.table
    figures = [swept.metric, *(name for name in BEST_FIGURES if name != swept.metric)]
    columns = ["run", *parameter_names(table), *figures, "error"]
    rows = []
    for index in swept.ranking()[:count]:
        values = {name: table.column(name)[index].as_py() for name in columns}
        rows.append([stat_text(values[name], kinds.get(name, "")) if values[name] is not None
                     else "" if name == "error" else "–" for name in columns])
    return columns, rows


def parameter_names(table: pa.Table) -> list[str]:
    """The parameter columns of a sweep's table: those between `run` and `begin`."""
    return table.column_names[1:table.column_names.index("begin")]


def sweep(strategy, grid, *, begin, end=None, symbols, cash=1000, margin=1000,
          history_size: int = 5000, data_dir=None, options: dict | None = None,
          metric: str = "sharpe", backend: str = "processes", workers: int | None = None,
          keep: int | None = None, log_dir=None, progress: bool = True,
          address: str | None = None, cache_bytes: int = DEFAULT_CACHE_BYTES,
          timeout: float | None = None, connect_timeout: float = 30) -> SweepResult:
    """Runs `strategy` once per parameter set of `grid`, window and symbol list.

    strategy   the class, or "path/to/file.py:Class" or "module:Class", which worker processes
               load themselves (a class defined in an interactive session or a notebook cannot
               be imported by a new process: give its file, or use backend="ray" or "serial")
    grid       {name: [values, ...]} for the Cartesian product of the values (the last name
               varies fastest), or a list of params dicts; each run's params is one of them
    begin, end the window, as for Backtest (a text, a datetime or a date; a datetime or a date
               becomes its engine text at UTC+08:00, as params(i) shows it); or
               begin=[(begin, end), ...] and no end for several windows (walk-forward), each
               crossed with the grid
    symbols    a list of (code, taker, maker, lever) as for Backtest, or a list of such lists,
               each crossed with the grid
    cash, margin, history_size, data_dir
               as for Backtest (data_dir None: ./data, now); the pairs' candle files must exist
    options    more Backtest keyword arguments, passed to every run as they are (without a log
               folder log_level defaults to (Error, Error): the lines would be dropped anyway)
    metric     the statistic that ranks the runs: one of METRICS (see SweepResult.best)
    backend    "processes" (worker processes on this machine), "ray" (tasks on a Ray cluster:
               `address`, the Ray this process runs, or a local one) or "serial" (here, in turn)
    workers    processes, or Ray tasks at once (default: every core; for Ray, twice the cluster's)
    keep       how many runs keep their full Result for `result()`: the best by metric (default
               1; 0 keeps none)
    log_dir    a folder that gets each run's engine log as run-00042.log; None drops the logs.
               They never reach the terminal, where the progress bar (standard error, when it is a
               terminal and `progress`) shows the runs done, failed and left
    cache_bytes
               each worker process's candle cache, where the engine has one
    timeout    seconds a run may take (default: no limit); a run past it is ended (its worker
               process killed and replaced, or its Ray task cancelled) and is a row with its
               error. The serial backend cannot end a run and refuses it
    connect_timeout
               seconds to wait for the Ray cluster at `address` to answer (default 30)

    Ctrl-C stops the sweep with KeyboardInterrupt, and so does SIGTERM (a KeyboardInterrupt named
    Terminated); its `partial` is the SweepResult of the runs that ended before, the others rows
    of the error "Unfinished: ...". The worker processes, or the local Ray that the sweep
    started, end with it; they also end when this process is killed.
    """
    if _run.in_worker or _strategy.loading:
        raise RuntimeError(
            "quorix.sweep was called while a sweep loaded the strategy's file: the file starts a "
            "sweep when it is loaded; put that call under `if __name__ == \"__main__\":`")
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}, not "
                         f"{backend!r}")
    if backend == "ray":
        from ._ray import import_ray

        import_ray()
    elif address is not None:
        raise ValueError("address names a Ray cluster: it needs backend=\"ray\"")
    timeout = None if timeout is None else _seconds(timeout, "timeout", "or None, ")
    connect_timeout = _seconds(connect_timeout, "connect_timeout", "")
    if timeout is not None and backend == "serial":
        raise ValueError("timeout needs backend=\"processes\" or \"ray\": a serial run "
                         "cannot be ended")
    metric = _check_metric(metric)
    keep = 1 if keep is None else _count(keep, "keep", least=0)
    workers = None if workers is None else _count(workers, "workers", least=1)
    options = _check_options(options)
    plan = make_plan(grid, begin, end, symbols)
    _check_sendable(plan.runs, backend)
    reference = resolve(strategy, backend)
    folder = Path(os.path.abspath("data" if data_dir is None else data_dir))
    files = check_candle_files(folder, plan.codes())
    if log_dir is not None:
        log_dir = Path(log_dir).resolve()
        log_dir.mkdir(parents=True, exist_ok=True)
    if log_dir is None:
        # The lines would be dropped: better not to write them at all.
        options.setdefault("log_level", _quiet())
    settings = Settings(reference, cash, margin, history_size, str(folder), options, metric, keep,
                        None if log_dir is None else str(log_dir), cache_bytes)

    collector = None
    try:
        with sigterm_stops_the_sweep(), progress_bar(len(plan.runs), progress) as bar:
            collector = _Collector(len(plan.runs), metric, keep, bar, log_dir)
            if backend == "serial":
                for run in plan.runs:
                    job = Job(run, collector.keep_from())
                    collector.add(run_job(job, settings, log_path=log_path(settings, run)))
            elif backend == "processes":
                from ._processes import run_processes

                run_processes(plan.runs, settings, collector, workers or os.cpu_count() or 1,
                              timeout)
            else:
                from ._ray import run_ray

                run_ray(plan.runs, settings, collector, workers, address, files, timeout,
                        connect_timeout)
    except KeyboardInterrupt as interrupt:
        if collector is not None:
            interrupt.partial = SweepResult(_table(plan, collector.finished(plan)), metric,
                                            collector.kept, keep, plan.runs)
        raise
    return SweepResult(_table(plan, collector.rows), metric, collector.kept, keep, plan.runs)


def _check_metric(metric: str) -> str:
    if metric not in METRICS:
        raise ValueError(f"metric {metric!r} is not one of the statistics a sweep ranks by: "
                         f"{', '.join(METRICS)}")
    return metric


def _count(value, name: str, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise ValueError(f"{name} must be a whole number of at least {least}, not {value!r}")
    return value


def _seconds(value, name: str, or_none: str) -> float:
    if (isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value)
            or value <= 0):
        raise ValueError(f"{name} must be a positive number of seconds, {or_none}not {value!r}")
    return value


def _check_sendable(runs, backend: str) -> None:
    """Every run's params can be sent to the workers (pickled): checked before the first run, so
    that a value that cannot (a lambda, a generator, an open file) is refused at once rather than
    ending the sweep when its run comes, hours of finished runs later."""
    if backend == "serial":
        return
    if backend == "ray":
        from ray.cloudpickle import dumps
    else:
        from multiprocessing.reduction import ForkingPickler

        dumps = ForkingPickler.dumps
    for run in runs:
        try:
            dumps(run.params)
        except Exception as refusal:  # noqa: BLE001 - pickling raises whatever a value raises
            name, value = next(((f"params[{key!r}]", value) for key, value in run.params.items()
                                if not _pickles(value, dumps)), ("params", run.params))
            raise TypeError(f"run {run.index} cannot be sent to the workers: {name} is "
                            f"{value!r}, which cannot be pickled ({one_line(refusal)})") from None


def _pickles(value, dumps) -> bool:
    try:
        dumps(value)
    except Exception:  # noqa: BLE001
        return False
    return True


def _check_options(options) -> dict:
    if options is None:
        return {}
    if not isinstance(options, dict) or not all(isinstance(key, str) for key in options):
        raise TypeError(f"options must be a dict of Backtest keyword arguments, not {options!r}")
    taken = sorted(_SET_BY_SWEEP & options.keys())
    if taken:
        raise ValueError(f"options may not set {', '.join(taken)}: they are sweep's own "
                         "arguments")
    return dict(options)


def _quiet() -> tuple:
    from ..__core import LogLevel

    return LogLevel.Error, LogLevel.Error


class _Collector:
    """Gathers the runs' outcomes as they come, in any order, and keeps the records of the best
    `keep` runs: a heap of (standing, -index), the worst kept run on top. A run that succeeded
    without a value for the metric is kept while there is room, after every run with one."""

    def __init__(self, total: int, metric: str, keep: int, bar, log_dir: Path | None) -> None:
        self.rows: list[pa.Table | None] = [None] * total
        self.kept: dict[int, Result] = {}
        self._heap: list[tuple[tuple[int, float], int]] = []
        self._metric, self._keep, self._bar, self._log_dir = metric, keep, bar, log_dir

    def keep_from(self) -> tuple[int, float] | None:
        """The standing a run must reach to be kept, as far as the runs so far tell."""
        return self._heap[0][0] if self._keep and len(self._heap) >= self._keep else None

    def finished(self, plan: Plan) -> list[pa.Table]:
        """The rows, those of the runs that have not ended as failed: for a sweep stopped midway."""
        return [row if row is not None else failed(run, Unfinished(
                    "the sweep was stopped before this run ended")).row
                for run, row in zip(plan.runs, self.rows)]

    def add(self, outcome: Outcome) -> None:
        self.rows[outcome.index] = outcome.row
        if outcome.log is not None and self._log_dir is not None:
            (self._log_dir / log_name(outcome.index)).write_bytes(outcome.log)
        if outcome.record is not None and self._keep:
            entry = (standing(outcome.row.column(self._metric)[0].as_py(), self._metric),
                     -outcome.index)
            if len(self._heap) < self._keep:
                heapq.heappush(self._heap, entry)
                self.kept[outcome.index] = outcome.result()
            elif entry > self._heap[0]:
                dropped = heapq.heapreplace(self._heap, entry)
                del self.kept[-dropped[1]]
                self.kept[outcome.index] = outcome.result()
        self._bar.advance(outcome.failed)


def _table(plan: Plan, rows: list[pa.Table]) -> pa.Table:
    """The plan's columns beside the runs' outcomes, one row per run in grid order."""
    import pyarrow as pa

    outcomes = pa.concat_tables(rows, promote_options="permissive")
    table = plan.table()
    for name in outcomes.column_names:
        table = table.append_column(outcomes.schema.field(name), outcomes.column(name))
    return table.combine_chunks()


__all__ = ["BACKENDS", "BEST_FIGURES", "DAILY_RETURNS", "LOWER_IS_BETTER", "METRICS", "SweepResult", "best_texts",
           "sweep"]
