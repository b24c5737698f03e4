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
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING

from . import _run, _strategy
from ._columns import (DAILY_RETURNS, LOWER_IS_BETTER, METRICS, TRACEBACK, as_number,
                       outcome_values, row_of_values, score, standing)
from ._plan import (Plan, Run, check_candle_files, expand_symbols, expand_windows, make_plan,
                    parameter_column, symbols_text)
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
        return ranking(self.table, _check_metric(metric or self.metric))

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


def ranking(table: pa.Table, metric: str) -> list[int]:
    """The rows of a table of runs (SweepResult.table, OptimizeResult.table) from the best to the
    worst by `metric`, as SweepResult.ranking orders them."""
    failed = table.column("error").is_valid().to_pylist()
    standings = [standing(value, metric) for value in table.column(metric).to_pylist()]
    return sorted(range(len(standings)), key=lambda index: (
        failed[index], -standings[index][0], -standings[index][1], index))


def best_texts(swept: SweepResult, count: int) -> tuple[list[str], list[list[str]]]:
    """The columns and, as a reader sees them, the rows of the best `count` runs by the sweep's
    metric: the run's number, its parameters, the metric, a few other figures (BEST_FIGURES)
    and its error: the best-runs table of the command and of a notebook."""
    return ranked_texts(swept.table, swept.metric, swept.ranking()[:count],
                        ["run", *parameter_names(swept.table)])


def ranked_texts(table: pa.Table, metric: str, rows: list[int],
                 first: list[str]) -> tuple[list[str], list[list[str]]]:
    """The columns and, as a reader sees them, these rows of a table of runs: the columns
    `first` (what names a run), the metric, a few other figures (BEST_FIGURES) and the error."""
    kinds = {stat.key: stat.kind for stat in STATS}
    figures = [metric, *(name for name in BEST_FIGURES if name != metric)]
    columns = [*first, *figures, "error"]
    texts = []
    for index in rows:
        values = {name: table.column(name)[index].as_py() for name in columns}
        texts.append([stat_text(values[name], kinds.get(name, "")) if values[name] is not None
                      else "" if name == "error" else "–" for name in columns])
    return columns, texts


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
    _check_not_loading()
    keep = 1 if keep is None else keep
    collector = plan = None
    try:
        with runner(strategy, plan=(grid, begin, end, symbols), cash=cash, margin=margin, history_size=history_size,
                    data_dir=data_dir, options=options, metric=metric, backend=backend,
                    workers=workers, keep=keep, log_dir=log_dir, progress=progress,
                    address=address, cache_bytes=cache_bytes, timeout=timeout,
                    connect_timeout=connect_timeout) as runs:
            collector, plan = runs._collector, runs.plan
            runs.run_plan(plan.runs)
    except KeyboardInterrupt as interrupt:
        if collector is not None:
            interrupt.partial = SweepResult(_table(plan, collector.finished(plan)), metric,
                                            collector.kept, keep, plan.runs)
        raise
    return SweepResult(_table(plan, [collector.rows[run.index] for run in plan.runs]), metric,
                       collector.kept, keep, plan.runs)


class Runner:
    """Runs of one strategy on one backend, batch after batch, the backend (worker processes, a
    Ray cluster) kept between batches: what a search that picks each batch from the outcomes of
    the last builds on (quorix.optimize). Made by `runner()`.

    rows      {run index: its one-row table of statistics, wall_seconds, error and traceback, as
              in SweepResult.table}, every run so far, as they come
    kept      {run index: Result} of the best `keep` runs so far by the metric
    window    (begin, end, pairs) of every run, as engine time texts and a tuple of pairs (None
              for a sweep's plan, whose runs have their own)
    plan      the sweep's Plan, or None
    parallel  how many runs go at once: a batch of that many keeps every worker busy
    """

    def __init__(self, settings: Settings, collector: _Collector, backend: str, pool,
                 window: tuple | None, plan: Plan | None, parallel: int) -> None:
        self._settings, self._collector = settings, collector
        self._backend, self._pool = backend, pool   # pool: None for the serial backend
        self.window, self.plan, self.parallel = window, plan, parallel

    @property
    def rows(self) -> dict[int, pa.Table]:
        """{run index: its one-row table}, every run so far."""
        return self._collector.rows

    @property
    def kept(self) -> dict[int, Result]:
        """{run index: Result} of the best `keep` runs so far."""
        return self._collector.kept

    def run(self, batch: list[tuple[int, dict]]) -> list[pa.Table]:
        """Runs each (index, params) of the batch on the window and pairs of `runner()`; returns
        their rows in the batch's order. Ctrl-C (or SIGTERM) raises KeyboardInterrupt, `rows`
        holding the runs that ended before."""
        if self.window is None:
            raise TypeError("this runner was opened for a sweep's plan: use run_plan")
        begin, end, symbols = self.window
        runs = [Run(index, params, begin, end, symbols) for index, params in batch]
        _check_sendable(runs, self._backend)
        self.run_plan(runs)
        return [self.rows[run.index] for run in runs]

    def run_plan(self, runs: list[Run]) -> None:
        """Runs these runs of a sweep's plan, their params checked already."""
        if self._pool is None:
            for run in runs:
                job = Job(run, self._collector.keep_from())
                self._collector.add(run_job(job, self._settings,
                                            log_path=log_path(self._settings, run)))
        else:
            self._pool.run(runs)

    def skip(self, count: int = 1) -> None:
        """Moves the progress bar on by `count` for what needed no run (a pruned trial)."""
        for _ in range(count):
            self._collector.advance(False)


@contextmanager
def runner(strategy, *, begin=None, end=None, symbols=None, plan: tuple | None = None, cash=1000,
           margin=1000, history_size: int = 5000, data_dir=None, options: dict | None = None,
           metric: str = "sharpe", backend: str = "processes", workers: int | None = None,
           keep: int = 1, log_dir=None, progress: bool = True, address: str | None = None,
           cache_bytes: int = DEFAULT_CACHE_BYTES, timeout: float | None = None,
           connect_timeout: float = 30, total: int = 0,
           noun: str = "runs") -> Iterator[Runner]:
    """A Runner of `strategy` on the window [begin, end) and the pairs `symbols` (or of the runs
    of a sweep: plan=(grid, begin, end, symbols)), the other arguments as for sweep(); `total`
    and `noun` are what the progress bar counts. The checks are sweep's, made before the first
    run; the worker processes, or the local Ray, end when the block does, whichever way it
    ends."""
    _check_not_loading()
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
    keep = _count(keep, "keep", least=0)
    workers = None if workers is None else _count(workers, "workers", least=1)
    options = _check_options(options)
    window = None
    if plan is None:
        (begin, end), = expand_windows(begin, end)
        (pairs,) = expand_symbols(symbols) if symbols else ((),)
        window = begin, end, pairs
        codes = list(dict.fromkeys(pair[0] for pair in pairs))
    else:
        plan = make_plan(*plan)
        _check_sendable(plan.runs, backend)
        codes = plan.codes()
        total = len(plan.runs)
    reference = resolve(strategy, backend)
    folder = Path(os.path.abspath("data" if data_dir is None else data_dir))
    files = check_candle_files(folder, codes)
    if log_dir is not None:
        log_dir = Path(log_dir).resolve()
        log_dir.mkdir(parents=True, exist_ok=True)
    if log_dir is None:
        # The lines would be dropped: better not to write them at all.
        options.setdefault("log_level", _quiet())
    settings = Settings(reference, cash, margin, history_size, str(folder), options, metric, keep,
                        None if log_dir is None else str(log_dir), cache_bytes)

    with sigterm_stops_the_sweep(), progress_bar(total, progress, noun) as bar:
        collector = _Collector(metric, keep, bar, log_dir)
        if backend == "serial":
            yield Runner(settings, collector, backend, None, window, plan, 1)
        elif backend == "processes":
            from ._processes import Pool

            size = workers or os.cpu_count() or 1
            pool = Pool(settings, collector, size, timeout)
            try:
                yield Runner(settings, collector, backend, pool, window, plan, size)
            finally:
                pool.close()
        else:
            from ._ray import RaySession

            session = RaySession(settings, collector, workers, address, files, timeout,
                                 connect_timeout)
            try:
                yield Runner(settings, collector, backend, session, window, plan,
                             workers or session.cpus)
            finally:
                session.close()


def _check_not_loading() -> None:
    if _run.in_worker or _strategy.loading:
        raise RuntimeError(
            "quorix.sweep was called while a sweep loaded the strategy's file: the file starts a "
            "sweep when it is loaded; put that call under `if __name__ == \"__main__\":`")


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

    def __init__(self, metric: str, keep: int, bar, log_dir: Path | None) -> None:
        self.rows: dict[int, pa.Table] = {}
        self.kept: dict[int, Result] = {}
        self._heap: list[tuple[tuple[int, float], int]] = []
        self._metric, self._keep, self._bar, self._log_dir = metric, keep, bar, log_dir

    def keep_from(self) -> tuple[int, float] | None:
        """The standing a run must reach to be kept, as far as the runs so far tell."""
        return self._heap[0][0] if self._keep and len(self._heap) >= self._keep else None

    def finished(self, plan: Plan) -> list[pa.Table]:
        """The rows, those of the runs that have not ended as failed: for a sweep stopped midway."""
        return [self.rows[run.index] if run.index in self.rows else failed(run, Unfinished(
                    "the sweep was stopped before this run ended")).row
                for run in plan.runs]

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
        self.advance(outcome.failed)

    def advance(self, failed: bool) -> None:
        self._bar.advance(failed)


def _table(plan: Plan, rows: list[pa.Table]) -> pa.Table:
    """The plan's columns beside the runs' outcomes, one row per run in grid order."""
    import pyarrow as pa

    outcomes = pa.concat_tables(rows, promote_options="permissive")
    table = plan.table()
    for name in outcomes.column_names:
        table = table.append_column(outcomes.schema.field(name), outcomes.column(name))
    return table.combine_chunks()


__all__ = ["BACKENDS", "BEST_FIGURES", "DAILY_RETURNS", "LOWER_IS_BETTER", "METRICS", "Runner",
           "SweepResult", "best_texts", "outcome_values", "parameter_column", "ranked_texts",
           "ranking", "row_of_values", "runner", "sweep", "symbols_text"]
