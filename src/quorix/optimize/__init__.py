"""Parameter search with Optuna: a strategy's parameters picked by a sampler (TPE, random,
CMA-ES, grid) run after run, each run an ordinary backtest on the sweep's workers.

    from quorix import optimize
    found = optimize(Crossing, {"fast": range(5, 50, 5), "slow": (20, 200)},
                     begin="2024-01-01", end="2024-03-01",
                     symbols=[(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                     trials=200, seed=1, constraints=lambda p: p["fast"] < p["slow"],
                     study_name="crossing")
    found.table                      # one row per trial: number, state, params, statistics
    found.params(found.best())       # the best trial's params, window and pairs
    found.importance()               # which parameters mattered

The runs go through quorix.sweep's runner (worker processes, Ray or serial) in batches of
`workers`: the sampler is asked for a batch, the batch runs, and each trial is told its metric,
so a Ray cluster needs no storage shared with this process. Needs the `optimize` extra:
pip install quorix[optimize].
"""

from __future__ import annotations

import copy
import logging
import math
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING

from ..result import Result, html_table
from ..sweep import (LOWER_IS_BETTER, METRICS, as_number, outcome_values, parameter_column,
                     ranked_texts, ranking, row_of_values, runner)
from ._space import Space, read_space

if TYPE_CHECKING:
    import optuna
    import pyarrow as pa

SAMPLERS = ("tpe", "random", "cmaes", "grid")
DIRECTIONS = ("maximize", "minimize")
# Where a study named without a storage is kept, from the folder the call runs in.
DEFAULT_STORAGE = Path(".quorix") / "studies.db"
# The trial's user attribute that keeps its run: statistics, wall_seconds, error, traceback.
RUN_ATTRIBUTE = "quorix"
# Rows of the best-trials table a notebook shows.
NOTEBOOK_ROWS = 20
UNFINISHED = "Unfinished: the study was stopped before this trial ended"
_CREATE_ATTEMPTS = 3


class OptimizeResult:
    """The trials of a study.

    table     a pyarrow.Table, one row per trial of the study (those of earlier calls and of
              other processes writing the same study included) in trial order: `number`,
              `state` (COMPLETE, PRUNED, FAIL, RUNNING), one column per parameter, every
              statistic of the trial's run as in SweepResult.table, `wall_seconds`, `error` and
              `traceback`. A trial pruned by the constraints has no run; a run without a value
              for the metric is a pruned trial with its statistics
    metric    the statistic the study optimises
    study     the Optuna study
    """

    def __init__(self, study: optuna.Study, space: Space, metric: str, kept: dict[int, Result],
                 keep: int, window: dict) -> None:
        self.study, self.metric = study, metric
        self._space, self._kept, self._keep, self._window = space, kept, keep, window
        self.table = _table(study, space)

    def __len__(self) -> int:
        return self.table.num_rows

    def best(self) -> int:
        """The number of the best trial by the metric (of equal ones, the first). Raises
        LookupError when no trial has a value."""
        ranked = self.ranking()
        if not ranked or self.table.column("state")[ranked[0]].as_py() != "COMPLETE":
            raise LookupError(f"no trial has a {self.metric}: {self.states_text()}")
        return ranked[0]

    def ranking(self) -> list[int]:
        """The trials' numbers from the best to the worst by the metric, then the trials without
        a value for it, then the failed ones."""
        return ranking(self.table, self.metric)

    def params(self, number: int) -> dict:
        """What trial `number` was given, to run it again alone: "params", "begin", "end" and
        "symbols", as SweepResult.params gives them (Backtest's keyword names)."""
        trial = self.study.trials[self._checked(number)]
        return {"params": copy.deepcopy(self._space.params(trial.params)), **self._window,
                "symbols": list(self._window["symbols"])}

    def result(self, number: int) -> Result:
        """The full Result of trial `number`, for the best `keep` trials that this call ran.
        Others raise LookupError (run them alone again with `params(number)`)."""
        number = self._checked(number)
        if number not in self._kept:
            raise LookupError(
                f"the result of trial {number} was not kept: optimize keeps the results of the "
                f"best {self._keep} trials it ran by {self.metric} (keep=), here trials "
                f"{sorted(self._kept) or 'none'}")
        return self._kept[number]

    def importance(self) -> dict[str, float]:
        """Optuna's importance of each searched parameter for the metric (its default
        evaluator, over the complete trials), summing to 1, the most important first."""
        import optuna

        return optuna.importance.get_param_importances(self.study)

    def _checked(self, number: int) -> int:
        if not -len(self) <= number < len(self):
            raise IndexError(f"trial {number} out of range: the study has {len(self)} trials")
        return number % len(self)

    def states_text(self) -> str:
        """How many trials are in each state, as "6 complete, 2 pruned, 1 fail"."""
        states = self.table.column("state").to_pylist()
        return ", ".join(f"{states.count(state):,} {state.lower()}"
                         for state in dict.fromkeys(states)) or "no trial"

    def _repr_html_(self) -> str:
        """The best trials as a table: what a notebook shows."""
        order = self.ranking()[:NOTEBOOK_ROWS]
        columns, rows = ranked_texts(self.table, self.metric, order,
                                     ["number", "state", *self._space.names])
        better = "smaller" if self.metric in LOWER_IS_BETTER else "larger"
        return html_table(columns, rows, f"Ranked by {self.metric} ({better} is better): the "
                                         f"best {len(rows)} of {len(self):,} trials; "
                                         f"{self.states_text()}.")

    def __repr__(self) -> str:
        try:
            number = self.best()
        except LookupError:
            return f"<OptimizeResult {len(self)} trials, {self.states_text()}>"
        trial = self.study.trials[number]
        shown = ", ".join(f"{name}={value!r}" for name, value in trial.params.items())
        return (f"<OptimizeResult {len(self)} trials, best {self.metric} {trial.value:.4g} at "
                f"trial {number}: {shown}>")


def import_optuna():
    try:
        import optuna
    except ImportError as missing:
        raise ImportError("quorix.optimize needs Optuna, which is not installed: "
                          "pip install quorix[optimize]") from missing
    return optuna


def optimize(strategy, space, *, begin, end, symbols, cash=1000, margin=1000,
             history_size: int = 5000, data_dir=None, options: dict | None = None,
             metric: str = "sharpe", direction: str = "maximize", trials: int = 100,
             sampler="tpe", seed: int | None = None, constraints=None,
             backend: str = "processes", workers: int | None = None,
             address: str | None = None, storage: str | None = None,
             study_name: str | None = None, keep: int = 1, log_dir=None,
             progress: bool = True, timeout: float | None = None) -> OptimizeResult:
    """Searches `space` for the parameters of `strategy` that give the best `metric`.

    strategy, begin, end, symbols, cash, margin, history_size, data_dir, options
               as for quorix.sweep, with one window and one list of pairs
    space      {name: spec}: a list (a choice of its values), range(...) (integers with its
               step), (low, high) of integers or floats (uniform, both ends included),
               (low, high, "log"), {"low", "high", "step", "log"} as JSON writes it, or an
               Optuna distribution; any other value is passed to every run as it is
    metric     the statistic to optimise: one of quorix.sweep.METRICS
    direction  "maximize" or "minimize": the metric's own way (minimize for max_drawdown,
               max_drawdown_duration, volatility and fees), which the study states
    trials     how many trials the study holds when the call ends: a study that already has
               some (a name given again) runs only the rest. A pruned trial counts; a trial that
               was stopped unfinished does not
    sampler    "tpe", "random", "cmaes", "grid" (every combination of lists and ranges, in an
               order `seed` shuffles; the study ends with the grid) or an optuna BaseSampler
    seed       makes the sampler's choices, and so the study, the same each time
    constraints
               constraints(params) -> bool: a trial whose params it rejects is pruned without a
               run (fast >= slow, say)
    backend, workers, address, timeout, keep, log_dir, progress
               as for quorix.sweep: the runs go to its workers in batches of `workers` trials
               (default: as many as run at once); a run that fails is a failed trial with its
               error and traceback, and the study goes on. keep counts trials; the logs are
               named after the trials' numbers (run-00042.log)
    storage    an Optuna storage URL (sqlite:///path.db, postgresql://...); several processes
               or machines may write one study there at once
    study_name the study's name in the storage; with no storage the study is kept in
               ./.quorix/studies.db, so that a second call with the same name continues it.
               Neither: the study lives in memory for this call only

    A run without a value for the metric (a Sharpe ratio of a run shorter than two days) is a
    pruned trial: Optuna needs a number, and its samplers rank a pruned trial below every
    complete one, steering away, where a failed one they ignore.

    Ctrl-C (or SIGTERM) stops the study with KeyboardInterrupt once the trials that finished
    are told; those still running are told as failed (Unfinished) and not counted, and the
    interrupt's `partial` is the OptimizeResult so far.
    """
    optuna = import_optuna()
    space = read_space(space)
    if direction not in DIRECTIONS:
        raise ValueError(f"direction must be \"maximize\" or \"minimize\", not {direction!r}")
    if metric in METRICS and (direction == "minimize") != (metric in LOWER_IS_BETTER):
        natural = "minimize" if metric in LOWER_IS_BETTER else "maximize"
        raise ValueError(f"{metric} is better {'smaller' if natural == 'minimize' else 'larger'}"
                         f": its study needs direction=\"{natural}\", not {direction!r}")
    if isinstance(trials, bool) or not isinstance(trials, int) or trials < 1:
        raise ValueError(f"trials must be a whole number of at least 1, not {trials!r}")
    if constraints is not None and not callable(constraints):
        raise TypeError(f"constraints must be a function of the params, not {constraints!r}")
    sampler, grid_size = _sampler(optuna, sampler, seed, space)
    with _quiet_optuna(optuna):
        study = _study(optuna, storage, study_name, direction, sampler)
    left = trials - _counted(study)
    with runner(strategy, begin=begin, end=end, symbols=symbols, cash=cash, margin=margin,
                history_size=history_size, data_dir=data_dir, options=options, metric=metric,
                backend=backend, workers=workers, keep=keep, log_dir=log_dir, progress=progress,
                address=address, timeout=timeout, total=max(left, 0), noun="trials") as runs:
        window = dict(zip(("begin", "end", "symbols"), runs.window))
        size = workers or runs.parallel
        pending: dict = {}   # number: a trial asked and not told yet
        try:
            with _quiet_optuna(optuna):
                while (count := min(size, trials - _counted(study),
                                    _grid_left(study, sampler, grid_size))) > 0:
                    batch = []
                    for _ in range(count):
                        trial = study.ask(space.distributions)
                        pending[trial.number] = trial
                        params = space.params(trial.params)
                        if constraints is not None and not constraints(params):
                            study.tell(pending.pop(trial.number),
                                       state=optuna.trial.TrialState.PRUNED)
                            runs.skip()
                        else:
                            batch.append((trial.number, params))
                    for (number, _), row in zip(batch, runs.run(batch)):
                        _tell(optuna, study, pending.pop(number), row, metric)
        except BaseException as stop:
            # What finished is told; what did not is failed, not left running in the storage.
            with _quiet_optuna(optuna):
                for number, trial in pending.items():
                    if number in runs.rows:
                        _tell(optuna, study, trial, runs.rows[number], metric)
                    else:
                        trial.set_user_attr(RUN_ATTRIBUTE, {"error": UNFINISHED,
                                                            "traceback": UNFINISHED + "\n"})
                        study.tell(trial, state=optuna.trial.TrialState.FAIL)
            if isinstance(stop, KeyboardInterrupt):
                stop.partial = OptimizeResult(study, space, metric, dict(runs.kept), keep,
                                              window)
            raise
        kept = dict(runs.kept)
    return OptimizeResult(study, space, metric, kept, keep, window)


def _sampler(optuna, sampler, seed, space: Space):
    """The sampler, and the grid's size for the grid sampler (None for the others)."""
    if isinstance(sampler, optuna.samplers.GridSampler):
        raise ValueError("a GridSampler object ends its study with Study.stop, which only "
                         "Study.optimize allows: give sampler=\"grid\" (and a seed to shuffle "
                         "it)")
    if isinstance(sampler, optuna.samplers.BaseSampler):
        if seed is not None:
            raise ValueError("seed goes with a sampler's name: a sampler object has its own seed")
        return sampler, None
    if sampler == "tpe":
        return optuna.samplers.TPESampler(seed=seed), None
    if sampler == "random":
        return optuna.samplers.RandomSampler(seed=seed), None
    if sampler == "cmaes":
        return optuna.samplers.CmaEsSampler(seed=seed), None
    if sampler == "grid":
        grid = space.grid()
        size = 1
        for values in grid.values():
            size *= len(values)
        return _asked_grid(optuna)(grid, seed=seed), size
    raise ValueError(f"sampler must be one of {', '.join(map(repr, SAMPLERS))} or an "
                     f"optuna.samplers.BaseSampler, not {sampler!r}")


def _grid_left(study, sampler, grid_size: int | None) -> float:
    """The combinations the grid sampler has not given yet (every trial takes one, those of
    earlier calls included); no limit for the other samplers."""
    if grid_size is None:
        return math.inf
    return 0 if sampler.is_exhausted(study) else grid_size - len(
        study.get_trials(deepcopy=False))


def _asked_grid(optuna) -> type:
    """Optuna's grid sampler without its end: it stops the study from inside Study.optimize,
    which an ask-and-tell study has not got; here the study ends when the grid is used up
    (_grid_left)."""
    class AskedGridSampler(optuna.samplers.GridSampler):
        def after_trial(self, study, trial, state, values) -> None:
            pass

    return AskedGridSampler


def _study(optuna, storage, study_name, direction: str, sampler):
    if storage is None and study_name is not None:
        DEFAULT_STORAGE.parent.mkdir(parents=True, exist_ok=True)
        storage = f"sqlite:///{DEFAULT_STORAGE.resolve()}"
    from sqlalchemy.exc import IntegrityError

    # Processes that open a new database at the same moment all create its tables; those that
    # lose that race find them made, the second time.
    for attempt in range(_CREATE_ATTEMPTS):
        try:
            study = optuna.create_study(storage=storage, study_name=study_name, sampler=sampler,
                                        direction=direction,
                                        load_if_exists=study_name is not None)
            break
        except IntegrityError:
            if attempt + 1 == _CREATE_ATTEMPTS:
                raise
    if study.direction.name.lower() != direction:
        raise ValueError(f"the study {study_name!r} was made to {study.direction.name.lower()}, "
                         f"not to {direction}")
    return study


def _counted(study) -> int:
    """The trials that count towards `trials`: every finished one but those stopped
    unfinished, which have no run (its wall time)."""
    from optuna.trial import TrialState

    return sum(1 for trial in study.get_trials(deepcopy=False)
               if trial.state in (TrialState.COMPLETE, TrialState.PRUNED)
               or (trial.state == TrialState.FAIL
                   and "wall_seconds" in trial.user_attrs.get(RUN_ATTRIBUTE, {})))


def _tell(optuna, study, trial, row: pa.Table, metric: str) -> None:
    trial.set_user_attr(RUN_ATTRIBUTE, outcome_values(row))
    states = optuna.trial.TrialState
    value = as_number(row.column(metric)[0].as_py()) if metric in row.column_names else None
    if row.column("error")[0].is_valid:
        study.tell(trial, state=states.FAIL)
    elif value is None:
        study.tell(trial, state=states.PRUNED)
    else:
        study.tell(trial, value)


@contextmanager
def _quiet_optuna(optuna) -> Iterator[None]:
    """Optuna's line per trial would break into the progress bar: only its warnings show while
    a study runs here."""
    level = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(max(level, logging.WARNING))
    try:
        yield
    finally:
        optuna.logging.set_verbosity(level)


def _table(study, space: Space) -> pa.Table:
    import pyarrow as pa

    trials = study.get_trials(deepcopy=False)
    names = list(dict.fromkeys([*space.names, *(name for trial in trials
                                                for name in trial.params)]))
    table = pa.table({"number": pa.array([trial.number for trial in trials], pa.int64()),
                      "state": pa.array([trial.state.name for trial in trials], pa.string())})
    for name in names:
        table = table.append_column(name, parameter_column(
            [space.params(trial.params).get(name, trial.params.get(name)) for trial in trials]))
    if not trials:
        return table
    runs = pa.concat_tables([row_of_values(trial.user_attrs.get(RUN_ATTRIBUTE, {}))
                             for trial in trials], promote_options="permissive")
    for name in runs.column_names:
        table = table.append_column(runs.schema.field(name), runs.column(name))
    return table.combine_chunks()


__all__ = ["DEFAULT_STORAGE", "DIRECTIONS", "OptimizeResult", "SAMPLERS", "Space",
           "import_optuna", "optimize", "read_space"]
