"""The HTML page of a walk-forward: the test runs chained into one equity curve, each fold's
metric in sample against out of sample, and the folds' windows and chosen parameters. One
self-contained file built of the pages' parts (_page), as the sweep's page is."""

from __future__ import annotations

from pathlib import Path

from ..walk_forward import WalkForwardResult, fold_texts
from ._page import figure_sections, figure_spec, html_note, html_text, write_page


def write_walk_forward_html(walked: WalkForwardResult, path, *,
                            title: str = "quorix walk-forward") -> Path:
    """Writes the page of `walked` to `path` and returns the path."""
    equity = walked.equity
    curve = {"type": "scatter", "mode": "lines", "name": "out of sample",
             "x": [f"{moment:%Y-%m-%d %H:%M}" for moment in equity.column("time").to_pylist()],
             "y": equity.column("equity").to_pylist(),
             "hovertemplate": "%{x}<br>%{y:.2f} USDC<extra></extra>"}
    folds = [f"fold {number}" for number in walked.folds.column("fold").to_pylist()]
    bars = [{"type": "bar", "name": name, "x": folds,
             "y": walked.folds.column(column).to_pylist()}
            for name, column in (("in sample", "in_sample"), ("out of sample", "out_of_sample"))]
    efficiency = "none" if walked.efficiency is None else f"{walked.efficiency:.3g}"
    sections = figure_sections([
        ("Out-of-sample equity", "equity", figure_spec([curve], 420),
         "The test runs chained: each starts where the one before ended."),
        (f"{walked.metric} in and out of sample", "samples", figure_spec(bars, 360),
         f"Walk-forward efficiency {efficiency}: the test runs' mean annual growth over the "
         "chosen runs' mean annual growth on their training windows."),
    ])
    columns, rows = fold_texts(walked)
    head = "".join(f"<th>{html_text(name)}</th>" for name in columns)
    body = "".join("<tr>" + "".join(f"<td>{html_text(text)}</td>" for text in row) + "</tr>"
                   for row in rows)
    note = html_note("Each fold: its windows (first and last minutes), the parameters chosen "
                     "on its training window, and the figures in and out of sample.")
    sections.append(f"<section><h2>Folds</h2>{note}"
                    f'<div class="wide"><table class="runs" id="folds"><thead><tr>{head}</tr>'
                    f"</thead><tbody>{body}</tbody></table></div></section>")
    subtitle = (f"{len(walked)} folds chosen by {walked.metric}; out of sample "
                f"{walked.stats()['total_return']:+.2%}")
    return write_page(path, title, subtitle, sections)
