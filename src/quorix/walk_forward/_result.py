"""What a walk-forward gives back: its folds, the test runs chained into one equity curve, and
that curve's figures."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from ..result import STATS, Result, curve_stats, html_table, stat_text, trade_stats

if TYPE_CHECKING:
    import pyarrow as pa

# The figures of a fold's rows beside its windows and parameters: the metric, the total return
# and the annual growth of the chosen run in sample (its training window) and out of sample.
FIGURES = ("in_sample", "in_sample_return", "in_sample_cagr",
           "out_of_sample", "out_of_sample_return", "out_of_sample_cagr")
WINDOWS = ("fold", "train_begin", "train_end", "test_begin", "test_end")
_SHOWN = {"in_sample_return": "total_return", "out_of_sample_return": "total_return",
          "in_sample_cagr": "cagr", "out_of_sample_cagr": "cagr"}


class WalkForwardResult:
    """The folds of a walk-forward and their test runs.

    folds       a pyarrow.Table, one row per fold: `fold`, `train_begin` and `train_end`,
                `test_begin` and `test_end` (each window's first and last minute, as a
                Backtest's begin and end), the chosen parameters (one column each, as a sweep's table has them),
                `symbols`, then `in_sample` (the metric of the chosen run on its training
                window), `in_sample_return`, `in_sample_cagr`, and the same three of its test run,
                `out_of_sample`, `out_of_sample_return`, `out_of_sample_cagr`, and
                `daily_returns`, the test run's (Result.daily_returns(): each day's last equity
                at UTC+08:00 against the day before's)
    equity      the test runs chained: a table of `time` and `equity` (float64), each run's equity
                scaled so that it starts where the run before ended, the first at its own initial
                equity: each run's returns compounded onto the ones before
    metric      the statistic that chose each fold's parameters
    efficiency  the mean annual growth (cagr) of the test runs over the mean annual growth of the
                chosen runs on their training windows: the walk-forward efficiency, near 1 when
                the parameters did as well out of sample as where they were chosen; None when a
                cagr is missing or the in-sample mean is 0
    """

    def __init__(self, folds: pa.Table, results: list[Result], metric: str) -> None:
        import pyarrow as pa

        self.folds = folds
        self.metric = metric
        self._results = results
        level = float(results[0].initial_equity)
        times, values = [], []
        for result in results:
            curve = [float(value) for value in result.equity.column("equity").to_pylist()]
            scale = level / float(result.initial_equity)
            values += [value * scale for value in curve]
            times.append(result.equity.column("time"))
            level = values[-1] if curve else level
        self.equity = pa.table({"time": pa.chunked_array(
            [chunk for column in times for chunk in column.chunks], times[0].type),
            "equity": pa.array(values, pa.float64())})
        inside = folds.column("in_sample_cagr").to_pylist()
        outside = folds.column("out_of_sample_cagr").to_pylist()
        self.efficiency = None
        if None not in inside and None not in outside and sum(inside):
            self.efficiency = sum(outside) / sum(inside)

    def __len__(self) -> int:
        return self.folds.num_rows

    def result(self, fold: int) -> Result:
        """The Result of fold `fold`'s test run: what Backtest gives for the fold's parameters
        and symbols on its test window, started afresh."""
        if not -len(self) <= fold < len(self):
            raise IndexError(f"fold {fold} out of range: the walk-forward has {len(self)} folds")
        return self._results[fold]

    def stats(self) -> dict[str, Any]:
        """The figures of the chained equity curve, as Result.stats() names and defines them: the
        curve's (start to calmar) from `equity`, with the first test run's initial equity; the
        trades' from the test runs' fills and round trips together (orders, fills, round trips,
        fees, turnover, funding as sums; exposure as the share of all their minutes; win rate to
        worst trade over all their closed round trips; `pairs` per pair over the runs). The
        benchmark figures are None: each test run has its own buy-and-hold, which do not chain
        into one."""
        import numpy as np
        import pyarrow as pa
        import pyarrow.compute as pc

        figures: dict[str, Any] = {stat.key: None for stat in STATS}
        figures.update(curve_stats(self.equity.column("time"), self.equity.column("equity"),
                                   float(self._results[0].initial_equity)))
        runs = [result.stats() for result in self._results]
        for key in ("orders", "fills", "round_trips", "open_trades", "fees", "turnover"):
            figures[key] = sum(run[key] for run in runs)
        minutes = [result.equity.num_rows for result in self._results]
        figures["exposure"] = (sum(run["exposure"] * count for run, count in zip(runs, minutes)
                                   if run["exposure"] is not None) / sum(minutes)
                               if sum(minutes) else None)
        trades = pa.concat_tables([result.trades.select(["code", "open", "net_profit"])
                                   for result in self._results])
        closed = trades.filter(pc.invert(trades.column("open")))
        profits = np.asarray(closed.column("net_profit").to_numpy(zero_copy_only=False), float)
        figures.update(trade_stats(profits))
        figures["pairs"] = _pairs(runs, closed)
        if any(result.has_funding for result in self._results):
            figures["funding"] = sum(run.get("funding", 0.0) for run in runs)
        return figures

    def _repr_html_(self) -> str:
        """The folds as a table: what a notebook shows."""
        columns, rows = fold_texts(self)
        efficiency = "–" if self.efficiency is None else f"{self.efficiency:.2f}"
        return html_table(columns, rows, f"{len(self)} folds chosen by {self.metric}; "
                                         f"walk-forward efficiency {efficiency}.")

    def __repr__(self) -> str:
        efficiency = "none" if self.efficiency is None else f"{self.efficiency:.3g}"
        shown = f"<WalkForwardResult {len(self)} folds by {self.metric}"
        if not self.equity.num_rows:
            return f"{shown}, no minutes out of sample>"
        start = float(self._results[0].initial_equity)
        final = self.equity.column("equity")[-1].as_py()
        change = f" ({final / start - 1:+.2%})" if start > 0 else ""
        return (f"{shown}, out of sample {start:.2f} -> {final:.2f}{change}, efficiency "
                f"{efficiency}>")


def fold_texts(walked: WalkForwardResult) -> tuple[list[str], list[list[str]]]:
    """The folds' columns and, as a reader sees them, their rows: the notebook's table and the
    command's."""
    kinds = {stat.key: stat.kind for stat in STATS}
    kinds.update({name: kinds[shown] for name, shown in _SHOWN.items()})
    kinds.update({name: "time" for name in WINDOWS[1:]})
    kinds["in_sample"] = kinds["out_of_sample"] = kinds.get(walked.metric, "ratio")
    # The daily returns are for the table files and the robustness figures, not a cell.
    folds = walked.folds.drop_columns([name for name in ("daily_returns",)
                                       if name in walked.folds.column_names])
    rows = [[("–" if value is None else stat_text(value, kinds.get(name, "")))
             for name, value in row.items()] for row in folds.to_pylist()]
    return folds.column_names, rows


def _pairs(runs: list[dict], closed: pa.Table) -> dict[str, dict[str, Any]]:
    """Each pair's figures over the test runs, in the order of their first fills."""
    merged: dict[str, dict[str, Any]] = {}
    for run in runs:
        for code, figures in run["pairs"].items():
            into = merged.setdefault(code, dict.fromkeys(
                ("fills", "round_trips", "net_profit", "fees", "turnover"), 0))
            for key in into:
                into[key] += figures[key]
    codes = closed.column("code").to_pylist()
    profits = closed.column("net_profit").to_pylist()
    for code, figures in merged.items():
        won = sum(1 for name, profit in zip(codes, profits) if name == code and profit > 0)
        figures["win_rate"] = won / figures["round_trips"] if figures["round_trips"] else None
    return {code: {key: figures[key] for key in ("fills", "round_trips", "net_profit", "fees",
                                                 "win_rate", "turnover")}
            for code, figures in merged.items()}
