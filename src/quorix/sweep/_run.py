"""One run of a sweep, as every backend's worker does it: an ordinary Backtest(...).launche() with
the run's params, its figures as a one-row Arrow table, and its full record when it may be among
the runs the sweep keeps.

Nothing a run does ends the worker's loop: an exception of a hook (KeyboardInterrupt included,
which in a worker can only come from a hook: workers ignore Ctrl-C), an engine refusal and a panic
all become the run's error text, and its traceback is kept whole beside it (and written at the
end of the run's log file). Only Ctrl-C (or SIGTERM) of a serial sweep goes on up.
"""

from __future__ import annotations

import copy
import os
import time
import traceback
from dataclasses import dataclass, field
from decimal import Decimal
from typing import TYPE_CHECKING, Any

from ._columns import TRACEBACK, outcome_row, standing
from ._logs import drain_engine_log, engine_log_to
from ._plan import Run
from ._strategy import StrategyRef
from .._errors import one_line
from ..__core import Backtest
from ..result import Result

if TYPE_CHECKING:
    import pyarrow as pa

# Per worker process: what the process-wide candle cache may hold, so that a worker running many
# backtests on the same files reads each window of a file once.
DEFAULT_CACHE_BYTES = 2 << 30

_prepared = False
# True in a worker: a strategy file that starts a sweep when it is loaded must not do so there.
in_worker = False


class WorkerLost(Exception):
    """The process running a run ended in the middle of it."""


@dataclass(frozen=True)
class Settings:
    """What every run of a sweep shares."""

    strategy: StrategyRef
    cash: Any
    margin: Any
    history_size: int
    data_dir: str
    options: dict
    metric: str
    keep: int
    log_dir: str | None
    cache_bytes: int


@dataclass(frozen=True)
class Job:
    run: Run
    # The standing (_columns.standing) a run must reach for its record to be sent back: that of
    # the sweep's last kept run when the job was sent (None while fewer than `keep` are kept).
    keep_from: tuple[int, float] | None


@dataclass
class Outcome:
    index: int
    row: pa.Table                            # outcome_row(): statistics, daily returns, wall
                                             # time, error, traceback
    # (fills, orders, equity, initial equity text, funding table or None without the option,
    # the sweep's data folder, fill model)
    record: tuple | None = None
    log: bytes | None = field(default=None, repr=False)  # the run's log, when sent back

    @property
    def failed(self) -> bool:
        return self.row.column("error")[0].is_valid

    def result(self) -> Result:
        fills, orders, equity, initial, funding, data_dir, fill_model = self.record
        return Result(fills, orders, equity, initial_equity=Decimal(initial), funding=funding,
                      data_dir=data_dir, fill_model=fill_model)


def prepare_worker(settings: Settings) -> None:
    """Once per worker process: the candle cache, and the mark that this is a worker."""
    global _prepared, in_worker
    in_worker = True
    if _prepared:
        return
    from .. import __core

    if hasattr(__core, "_set_candle_cache"):
        __core._set_candle_cache(settings.cache_bytes)
    _prepared = True


def run_job(job: Job, settings: Settings, *, log_path: str | None,
            data_dir: str | None = None) -> Outcome:
    """Runs one job with descriptor 1 on `log_path` (nowhere when None); `data_dir` replaces the
    sweep's when this worker reads the candles from elsewhere."""
    with engine_log_to(log_path):
        outcome = _run(job, settings, data_dir or settings.data_dir)
    text = outcome.row.column(TRACEBACK)[0].as_py()
    if log_path is not None and text is not None:
        # After the engine's last line, which the failed run has drained into the file.
        with open(log_path, "a", encoding="utf-8", errors="backslashreplace") as log:
            log.write(text)
    return outcome


def _run(job: Job, settings: Settings, data_dir: str) -> Outcome:
    run = job.run
    started = time.perf_counter()
    result = stats = returns = error = text = None
    try:
        backtest = Backtest(settings.strategy.load(), copy.deepcopy(run.params), run.begin,
                            run.end, list(run.symbols), cash=settings.cash,
                            margin=settings.margin, history_size=settings.history_size,
                            data_dir=data_dir, **settings.options)
        backtest.launche()
        result = backtest.result()
        stats = result.stats()
        returns = result.daily_returns()
    except BaseException as failure:  # noqa: BLE001 - PanicException and SystemExit included
        if isinstance(failure, KeyboardInterrupt) and not in_worker:
            raise
        error = one_line(failure)
        # The run's own frames, from the hook or Backtest on: this frame is the same in every
        # run and says nothing about the failure.
        text = "".join(traceback.format_exception(type(failure), failure,
                                                  failure.__traceback__.tb_next))
    seconds = time.perf_counter() - started
    if error is not None:
        drain_engine_log()  # the failed run's last lines go to its own log
    outcome = Outcome(run.index, outcome_row(stats, seconds, error, text, returns))
    if error is None and _worth_keeping(stats, job, settings):
        outcome.record = (result.fills, result.orders, result.equity, str(result.initial_equity),
                          result.funding if result.has_funding else None,
                          # The sweep's folder: a worker's own copy may be gone by then.
                          settings.data_dir, result.fill_model)
    return outcome


def _worth_keeping(stats: dict, job: Job, settings: Settings) -> bool:
    if settings.keep <= 0:
        return False
    # A run without a value (a Sharpe ratio of a run too short for one) is kept while there is
    # room, after every run with one.
    return (job.keep_from is None
            or standing(stats.get(settings.metric), settings.metric) >= job.keep_from)


def log_name(index: int) -> str:
    return f"run-{index:05d}.log"


def log_path(settings: Settings, run: Run) -> str | None:
    """The run's file in the sweep's log folder, or None without one."""
    if settings.log_dir is None:
        return None
    return os.path.join(settings.log_dir, log_name(run.index))


def failed(run: Run, error: BaseException, text: str | None = None) -> Outcome:
    """The outcome of a run that ended outside the run itself: its worker died, say. Its traceback
    is `text`, where the worker sent one, else the error line alone: no frame of the run is left
    to show."""
    line = one_line(error)
    return Outcome(run.index, outcome_row(None, 0.0, line, text or f"{line}\n"))


def past_time_limit(run: Run, seconds: float) -> Outcome:
    """The outcome of a run ended for running longer than the sweep's time limit."""
    return failed(run, TimeoutError(f"the run exceeded the time limit of {seconds:g} s"))
