"""The HTML page of a sweep: its metric as a heatmap over two parameters, the robustness of its
best run (when the table keeps the runs' daily returns), and its runs ranked by the metric. One self-contained file that works offline, built like a backtest's report
(quorix.report) of the same page, figures and texts (_page).

The heatmap's axes are the first two parameters that take more than one value. A cell holds the
mean metric of the runs with those two values, over the other parameters, the windows and the
symbol lists (the page says when there are such) that have a value; a cell whose runs all failed
is empty.
"""

from __future__ import annotations

import json
from pathlib import Path

import pyarrow as pa

from ..sweep import (DAILY_RETURNS, LOWER_IS_BETTER, TRACEBACK, SweepResult, as_number,
                     parameter_names)
from ._page import (colour_steps, figure_sections, figure_spec, html_note, html_text,
                    ranked_section, value_first, write_page)
from ._robustness_page import sweep_robustness_sections

# Rows of the runs' table on the page; the table files hold them all.
RUNS_SHOWN = 1_000


def write_sweep_html(swept: SweepResult, path, *, title: str = "quorix sweep") -> Path:
    """Writes the page of `swept` to `path` and returns the path."""
    table, metric = swept.table, swept.metric
    failed = table.num_rows - table.column("error").null_count
    better = "smaller" if metric in LOWER_IS_BETTER else "larger"
    subtitle = (f"{table.num_rows:,} runs, {failed:,} failed; ranked by {metric} ({better} is "
                "better)")
    sections = []
    axes = [name for name in parameter_names(table)
            if len(set(map(_key, table.column(name).to_pylist()))) > 1][:2]
    if len(axes) == 2:
        figure, note = _heatmap(table, metric, *axes)
        sections += figure_sections([(f"{metric} by {axes[0]} and {axes[1]}", "heatmap", figure,
                                      note)])
    else:
        sections.append(f"<section><h2>{html_text(metric)}</h2>"
                        f"{html_note('No heatmap: fewer than two parameters take several values.')}"
                        "</section>")
    sections += sweep_robustness_sections(swept)
    sections.append(_runs_section(table, metric, swept.ranking()))
    return write_page(path, title, subtitle, sections)


def _key(value) -> str:
    # Parameter values as the axes show them; JSON text keeps 1 and True apart.
    return json.dumps(value, default=str) if not isinstance(value, str) else value


def _heatmap(table: pa.Table, metric: str, across: str, down: str) -> tuple[dict, str]:
    xs = list(dict.fromkeys(map(_key, table.column(across).to_pylist())))
    ys = list(dict.fromkeys(map(_key, table.column(down).to_pylist())))
    sums = [[0.0] * len(xs) for _ in ys]
    counts = [[0] * len(xs) for _ in ys]
    per_cell = {}
    for x, y, value in zip(map(_key, table.column(across).to_pylist()),
                           map(_key, table.column(down).to_pylist()),
                           table.column(metric).to_pylist()):
        row, column = ys.index(y), xs.index(x)
        per_cell[row, column] = per_cell.get((row, column), 0) + 1
        number = as_number(value)
        if number is not None:
            sums[row][column] += number
            counts[row][column] += 1
    z = [[sums[row][column] / counts[row][column] if counts[row][column] else None
          for column in range(len(xs))] for row in range(len(ys))]
    from plotly.colors import diverging

    # Green for the better values, whichever way the metric goes.
    colours = diverging.RdYlGn[::-1] if metric in LOWER_IS_BETTER else diverging.RdYlGn
    trace = {"type": "heatmap", "x": xs, "y": ys, "z": z, "colorscale": colour_steps(colours),
             "hoverongaps": False,
             "colorbar": {"title": {"text": metric}},
             "hovertemplate": f"{across}=%{{x}}<br>{down}=%{{y}}<br>{metric}=%{{z:.4g}}"
                              "<extra></extra>"}
    figure = figure_spec([trace], 480, xaxis={"type": "category", "title": {"text": across}},
                     yaxis={"type": "category", "title": {"text": down}})
    most = max(per_cell.values())
    note = (f"Each cell is the mean {metric} of the runs with those two values that have one "
            f"(up to {most}: the other parameters, windows and symbol lists); an empty cell's "
            "runs all failed." if most > 1 else "An empty cell's run failed.")
    return figure, note


def _runs_section(table: pa.Table, metric: str, order: list[int]) -> str:
    # A run's error is on one line; its whole traceback, like its daily returns, is for the
    # table files, not a cell.
    shown = table.take(pa.array(order[:RUNS_SHOWN], pa.int64())).drop_columns(
        [name for name in (DAILY_RETURNS, TRACEBACK) if name in table.column_names])
    # The run's parameters, window and symbols say which run a row is; its ranked figure comes
    # next, before the other statistics.
    names = value_first(shown.column_names, metric, after="symbols")
    note = ""
    if table.num_rows > shown.num_rows:
        note = (f"The best {shown.num_rows:,} of {table.num_rows:,} runs. All of them are in the "
                "sweep's table files.")
    return ranked_section(f"Runs by {metric}", note, shown, names, metric, "runs", "run")
