"""The HTML page of a study (quorix.optimize): the metric of each trial with the best so far,
the parameters' importances, the robustness of the best trial, and the best trials' table. One
self-contained file built like the sweep's page, of the same page, figures and texts (_page).
"""

from __future__ import annotations

from pathlib import Path

import pyarrow as pa

from ..optimize import OptimizeResult
from ..result import STATS
from ..sweep import DAILY_RETURNS, LOWER_IS_BETTER, TRACEBACK, as_number
from ._page import (figure_sections, figure_spec, html_note, ranked_section, value_first,
                    write_page)
from ._robustness_page import sweep_robustness_sections

# Rows of the trials' table on the page: the best ones.
TRIALS_SHOWN = 100
_KINDS = {stat.key: stat.kind for stat in STATS}


def write_optimize_html(found: OptimizeResult, path, *, title: str = "quorix optimize") -> Path:
    """Writes the page of `found` to `path` and returns the path."""
    table, metric = found.table, found.metric
    better = "smaller" if metric in LOWER_IS_BETTER else "larger"
    subtitle = f"{len(found):,} trials ({found.states_text()}); {metric}, {better} is better"
    figures = [(f"{metric} by trial", "trials", _trials_figure(table, metric),
                "Each complete trial's value, and the best value so far.")]
    importances = _importances(found)
    if importances:
        figures.append(("Parameter importances", "importances", _importance_figure(importances),
                        "Optuna's importance of each parameter for the metric, over the "
                        "complete trials."))
    sections = figure_sections(figures)
    if not importances:
        sections.append(f"<section><h2>Parameter importances</h2>"
                        f"{html_note('Too few complete trials to tell.')}</section>")
    sections += sweep_robustness_sections(found)
    sections.append(_trials_section(table, metric, found.ranking(), len(found.study.trials)))
    return write_page(path, title, subtitle, sections)


def _importances(found: OptimizeResult) -> dict[str, float]:
    complete = found.table.column("state").to_pylist().count("COMPLETE")
    if complete < 2:
        return {}
    return found.importance()


def _trials_figure(table: pa.Table, metric: str) -> dict:
    numbers, values = [], []
    for number, state, value in zip(table.column("number").to_pylist(),
                                    table.column("state").to_pylist(),
                                    table.column(metric).to_pylist()):
        if state == "COMPLETE":
            numbers.append(number)
            values.append(as_number(value))
    pick = min if metric in LOWER_IS_BETTER else max
    best = []
    for value in values:
        best.append(value if not best else pick(best[-1], value))
    traces = [{"type": "scatter", "mode": "markers", "name": metric, "x": numbers, "y": values,
               "hovertemplate": f"trial %{{x}}<br>{metric}=%{{y:.4g}}<extra></extra>"},
              {"type": "scatter", "mode": "lines", "name": "best so far", "x": numbers,
               "y": best, "line": {"shape": "hv"}}]
    return figure_spec(traces, 420, xaxis={"title": {"text": "trial"}},
                       yaxis={"title": {"text": metric}})


def _importance_figure(importances: dict[str, float]) -> dict:
    names = list(importances)[::-1]   # the most important on top
    trace = {"type": "bar", "orientation": "h", "x": [importances[name] for name in names],
             "y": names, "hovertemplate": "%{y}: %{x:.3f}<extra></extra>"}
    return figure_spec([trace], 120 + 30 * len(names), xaxis={"title": {"text": "importance"}})


def _trials_section(table: pa.Table, metric: str, order: list[int], total: int) -> str:
    # Like a sweep's runs: tracebacks and daily returns are for the table files, not a cell.
    shown = table.take(pa.array(order[:TRIALS_SHOWN], pa.int64())).drop_columns(
        [name for name in (DAILY_RETURNS, TRACEBACK) if name in table.column_names])
    names = value_first(shown.column_names, metric, after=_last_parameter(shown))
    note = (f"The best {shown.num_rows:,} of {total:,} trials." if total > shown.num_rows
            else "")
    return ranked_section(f"Best trials by {metric}", note, shown, names, metric, "trials",
                          "number")


def _last_parameter(table: pa.Table) -> str:
    # The parameters stand between `state` and the first statistic.
    names = table.column_names
    first_stat = next(index for index, name in enumerate(names) if name in _KINDS)
    return names[first_stat - 1]
