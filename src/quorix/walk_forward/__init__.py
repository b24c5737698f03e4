"""Walk-forward: parameters chosen on one window and judged on the next, fold after fold.

    from quorix import walk_forward
    walked = walk_forward(Crossing, {"fast": [12, 24, 48], "slow": [72, 96]},
                          begin="2024-01-01", end="2025-01-01", train="90D", test="30D",
                          symbols=[(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)])
    walked.folds          # one row per fold: windows, chosen params, in- and out-of-sample figures
    walked.equity         # the test runs chained into one equity curve
    walked.stats()        # that curve's figures, as Result.stats() names them
    walked.efficiency     # out-of-sample annual growth over in-sample annual growth

Each fold sweeps its training window (quorix.sweep, on the same workers), takes the best run by
the metric, and runs those parameters alone on the test window that follows, from the initial
cash and margin and flat: a test run is what Backtest gives for them there.
"""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING

from ._folds import Fold, make_folds, moment_text, span, span_text
from ._result import FIGURES, WINDOWS, WalkForwardResult, fold_texts
from ..sweep import DAILY_RETURNS, LOWER_IS_BETTER, parameter_names, sweep, symbols_text

if TYPE_CHECKING:
    import pyarrow as pa

SEARCHES = ("grid", "optimize")


def walk_forward(strategy, space, *, begin, end, train, test, step=None, anchored: bool = False,
                 search: str = "grid", trials: int | None = None, metric: str = "sharpe",
                 symbols, cash=1000, margin=1000, history_size: int = 5000, data_dir=None,
                 options: dict | None = None, backend: str = "processes",
                 workers: int | None = None, address: str | None = None, log_dir=None,
                 progress: bool = True, timeout: float | None = None,
                 connect_timeout: float = 30) -> WalkForwardResult:
    """Chooses `strategy`'s parameters on each training window and runs them on the test window
    that follows.

    strategy, symbols, cash, margin, history_size, data_dir, options, metric, backend, workers,
    address, progress, timeout, connect_timeout
                as for quorix.sweep, for every run of every fold
    space       search="grid": a sweep's grid ({name: [values, ...]} or a list of params dicts);
                search="optimize": an optimize space ({name: spec})
    begin, end  the walk-forward covers [begin, end): `end` is the first minute after it
    train, test the windows' lengths: a timedelta, or a whole number and a unit, W (weeks), D
                (days), H (hours) or min (minutes): "90D", "4W", "12H", "30min"
    step        how far each fold moves on (default `test`; at least `test`, so that the test
                windows do not overlap)
    anchored    True: every training window starts at `begin` and grows by `step` each fold;
                False: each keeps its length `train` and moves by `step`
    search      "grid" (every parameter set of `space`, a sweep) or "optimize"
                (quorix.optimize with `trials` trials)
    trials      optimize's number of trials (search="optimize" only)
    log_dir     a folder that gets each fold's logs in fold-000/train/ and fold-000/test/

    Fold k trains on [begin + k * step, begin + k * step + train) (from `begin` when anchored)
    and tests on the `test` that follows; the folds whose test window would pass `end` are
    dropped. Its choice is the first of the training runs' ranking by `metric` (a run without a
    value for it after those with one, as SweepResult.ranking has them); its test run is that
    run's params and symbols on the test window. A fold none of whose training runs completed,
    or whose test run fails, ends the walk-forward with RuntimeError.
    """
    if search not in SEARCHES:
        raise ValueError(f"search must be one of {', '.join(map(repr, SEARCHES))}, not "
                         f"{search!r}")
    if trials is not None and search != "optimize":
        raise ValueError('trials is the number of optimize trials: it needs search="optimize"')
    folds = make_folds(begin, end, train, test, step, anchored)
    shared = {"symbols": symbols, "cash": cash, "margin": margin, "history_size": history_size,
              "data_dir": data_dir, "options": options, "metric": metric, "backend": backend,
              "workers": workers, "address": address, "progress": progress, "timeout": timeout,
              "connect_timeout": connect_timeout}
    choose = _grid_choice if search == "grid" else _optimize_choice
    rows, results = [], []
    for fold in folds:
        logs = None if log_dir is None else Path(log_dir) / f"fold-{fold.number:03d}"
        chosen, row, in_sample = choose(strategy, space, fold, shared, trials, logs)
        tested = sweep(strategy, [chosen["params"]], begin=fold.test_begin, end=fold.test_end,
                       keep=1, log_dir=None if logs is None else logs / "test",
                       **{**shared, "symbols": chosen["symbols"]})
        error = tested.table.column("error")[0].as_py()
        if error is not None:
            raise RuntimeError(f"fold {fold.number}: the test run of {chosen['params']!r} on "
                               f"{moment_text(fold.test_begin)} - {moment_text(fold.test_end)} "
                               f"failed: {error}")
        result = tested.result(0)
        figures = result.stats()
        rows.append((fold, row, in_sample,
                     (figures.get(metric), figures["total_return"], figures["cagr"]),
                     result.daily_returns()))
        results.append(result)
    time_type = results[0].equity.schema.field("time").type
    return WalkForwardResult(_folds_table(rows, time_type), results, metric)


def _grid_choice(strategy, space, fold: Fold, shared: dict, trials, logs):
    """The best training run of the grid: its params and symbols, its row of the sweep's table
    (parameters and symbols) and its in-sample figures."""
    swept = sweep(strategy, space, begin=fold.train_begin, end=fold.train_end, keep=0,
                  log_dir=None if logs is None else logs / "train", **shared)
    index = swept.ranking()[0]
    table = swept.table
    if table.column("error")[index].as_py() is not None:
        raise RuntimeError(f"fold {fold.number}: every training run failed; run 0: "
                           f"{table.column('error')[0].as_py()}")
    row = {name: table.column(name)[index] for name in [*parameter_names(table), "symbols"]}
    figures = tuple(table.column(name)[index].as_py()
                    for name in (swept.metric, "total_return", "cagr"))
    return swept.params(index), row, figures


def _optimize_choice(strategy, space, fold: Fold, shared: dict, trials, logs):
    """The best trial of an optimize study over the training window, as _grid_choice gives it."""
    import pyarrow as pa

    try:
        from ..optimize import optimize
    except ImportError as missing:
        raise ImportError('search="optimize" needs quorix.optimize and Optuna: pip install '
                          '"quorix[optimize]"') from missing
    direction = "minimize" if shared["metric"] in LOWER_IS_BETTER else "maximize"
    # optimize has no connect_timeout: it waits for a Ray cluster as Ray does.
    given = {name: value for name, value in shared.items() if name != "connect_timeout"}
    found = optimize(strategy, space, begin=fold.train_begin, end=fold.train_end,
                     direction=direction, keep=0, log_dir=None if logs is None else logs / "train",
                     **given, **({} if trials is None else {"trials": trials}))
    index = found.best()
    given = found.params(index)
    # As SweepResult.params gives them, {"params": ..., "symbols": ...}, or the params alone.
    params = given.get("params", given)
    chosen = {"params": params, "symbols": given.get("symbols", shared["symbols"])}
    table = found.table
    row = {name: table.column(name)[index] for name in params if name in table.column_names}
    # A study runs on one list of pairs, so its table has no column of them; a grid's has.
    row["symbols"] = pa.scalar(symbols_text(chosen["symbols"]))
    figures = tuple(table.column(name)[index].as_py()
                    for name in (shared["metric"], "total_return", "cagr"))
    return chosen, row, figures


def _folds_table(rows: list, time_type) -> pa.Table:
    """One row per fold: its windows, the chosen run's parameters and symbols (typed as the
    sweeps' tables have them) and its figures in and out of sample."""
    import pyarrow as pa

    columns = {"fold": pa.array([fold.number for fold, *_ in rows], pa.int64())}
    for name in WINDOWS[1:]:
        columns[name] = pa.array([getattr(fold, name) for fold, *_ in rows], time_type)
    for name in dict.fromkeys(name for _, chosen, *_ in rows for name in chosen):
        if name in columns or name in FIGURES or name == DAILY_RETURNS:
            raise ValueError(f"the strategy has a parameter named {name!r}, which is also a "
                             "column of the walk-forward's folds: rename the parameter")
        kinds = [chosen[name].type for _, chosen, *_ in rows if name in chosen]
        columns[name] = pa.array([chosen[name].as_py() if name in chosen else None
                                  for _, chosen, *_ in rows], kinds[0])
    figures = [(*inside, *outside) for *_, inside, outside, _ in rows]
    for index, name in enumerate(FIGURES):
        columns[name] = pa.array([values[index] for values in figures])
    # The test run's, as a sweep keeps each run's: what the robustness figures read.
    columns[DAILY_RETURNS] = pa.array([returns.tolist() for *_, returns in rows],
                                      pa.list_(pa.float64()))
    return pa.table(columns)


__all__ = ["SEARCHES", "WalkForwardResult", "fold_texts", "make_folds", "span", "span_text",
           "walk_forward"]
