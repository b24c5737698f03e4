"""The pages' robustness sections: on a sweep's page the deflated Sharpe ratio of its best run and
the probability of backtest overfitting of its runs (quorix.robustness), on a run's report a Monte
Carlo of its trades (Result.monte_carlo)."""

from __future__ import annotations

import numpy as np

from ..result import stat_text
from ..robustness import DEFAULT_PARTITIONS, deflated_sharpe, pbo
from ..sweep import DAILY_RETURNS
from ._page import figure_sections, figure_spec, html_note, html_text

# The paths drawn one by one in the fan, over its quantile bands: enough to show their spread,
# few enough that the bands stay readable.
PATHS_DRAWN = 30
# The page's Monte Carlo is seeded, so that the same run gives the same page.
MONTE_CARLO_SEED = 0
FAN_COLOUR = "#2c7fb8"


def sweep_robustness_sections(swept) -> list[str]:
    """The "Robustness" section of a sweep's or a study's page, when its table keeps the daily
    returns of two runs at least; nothing otherwise."""
    table = swept.table
    if DAILY_RETURNS not in table.column_names:
        return []
    lengths = [len(run) for run in table.column(DAILY_RETURNS).to_pylist() if run is not None]
    if len(lengths) < 2:
        return []
    rows = []
    try:
        figures = deflated_sharpe(swept)
    except (LookupError, ValueError) as refusal:
        rows.append(("Deflated Sharpe ratio", f"none: {refusal}"))
    else:
        rows += [("Best run's Sharpe ratio (per day, annualised)",
                  f"{figures['sharpe']:.4f}, {figures['annualised_sharpe']:.2f}"),
                 ("Expected maximum Sharpe ratio of the trials (per day)",
                  f"{figures['expected_max_sharpe']:.4f}"),
                 ("Deflated Sharpe ratio", stat_text(figures["deflated_sharpe"], "percent")
                  if figures["deflated_sharpe"] is not None else "–"),
                 ("Trials, days", f"{figures['trials']}, {figures['observations']}")]
    # As many blocks as the days allow, up to the usual 16: a short sweep still gets a figure.
    partitions = min(DEFAULT_PARTITIONS, min(lengths) // 2 * 2)
    drawn = []
    try:
        found = pbo(swept, partitions=max(partitions, 2))
    except ValueError as refusal:
        rows.append(("Probability of backtest overfitting", f"none: {refusal}"))
    else:
        slope = "–" if found["slope"] is None else f"{found['slope']:.3f}"
        rows += [("Probability of backtest overfitting", stat_text(found["pbo"], "percent")),
                 ("Partitions, combinations", f"{found['partitions']}, "
                                              f"{found['combinations']:,}"),
                 ("Degradation slope (out of sample on in sample)", slope),
                 ("Probability of an out-of-sample loss",
                  stat_text(found["probability_of_loss"], "percent"))]
        drawn = figure_sections([("Logits of the in-sample best's out-of-sample rank",
                                  "pbo-logits", _logit_figure(found["logits"]),
                                  "Each combination of half the blocks of days: the logit of the "
                                  "out-of-sample rank of the run best in sample. At or below 0 "
                                  "(red) it did no better than the median run out of sample.")])
    cells = "".join(f"<tr><th>{html_text(name)}</th><td>{html_text(value)}</td></tr>"
                    for name, value in rows)
    note = ("The deflated Sharpe ratio (Bailey and López de Prado, 2014) is the probability that "
            "the best run's Sharpe ratio beats the best that as many tries without an edge would "
            "reach; the probability of backtest overfitting (Bailey, Borwein, López de Prado and "
            "Zhu, 2015) is the share of splits of the days where the run best in sample was no "
            "better than the median out of sample.")
    return [f"<section id=\"robustness\"><h2>Robustness</h2>{html_note(note)}"
            f"<table class=\"robustness\">{cells}</table></section>", *drawn]


def _logit_figure(logits: list[float]) -> dict:
    values = np.asarray(logits, float)
    overfit = {"type": "histogram", "name": "at or below the median", "x": values[values <= 0],
               "marker": {"color": "#d73027"}}
    held = {"type": "histogram", "name": "above the median", "x": values[values > 0],
            "marker": {"color": "#1a9850"}}
    return figure_spec([overfit, held], 320, barmode="overlay", showlegend=True,
                       xaxis={"title": {"text": "logit"}},
                       yaxis={"title": {"text": "combinations"}})


def monte_carlo_sections(result, simulations: int) -> list[str]:
    """The run report's Monte Carlo of the trades: a fan of `simulations` equity paths of the
    closed round trips in random orders, and their maximum drawdowns."""
    if not result.stats()["round_trips"]:
        return ["<section id=\"monte-carlo\"><h2>Monte Carlo of the trades</h2>"
                f"{html_note('No Monte Carlo: the run closed no round trip.')}</section>"]
    table = result.monte_carlo(simulations, seed=MONTE_CARLO_SEED, paths=True)
    paths = np.asarray(table.column("equity").to_pylist(), float)
    depths = table.column("max_drawdown").to_numpy()
    low, middle, high = np.quantile(depths, (0.05, 0.5, 0.95))
    below = float(np.mean(paths[:, -1] < paths[:, 0]))
    note = (f"{simulations:,} orders of the run's {paths.shape[1] - 1:,} closed round trips' net "
            "profits, each path the initial equity plus the profits so far (the shaded bands "
            f"hold 90 % and 50 % of the paths). Maximum drawdown: 5 % {stat_text(low, 'percent')}"
            f", median {stat_text(middle, 'percent')}, 95 % {stat_text(high, 'percent')}. "
            f"Paths ending below the start: {stat_text(below, 'percent')}.")
    return figure_sections([
        ("Monte Carlo of the trades", "monte-carlo", _fan_figure(paths), note),
        ("Maximum drawdowns of the Monte Carlo paths", "monte-carlo-drawdowns",
         _drawdown_figure(depths, (low, middle, high)), "")])


def _fan_figure(paths: np.ndarray) -> dict:
    steps = np.arange(paths.shape[1])
    bands = np.quantile(paths, (0.05, 0.25, 0.5, 0.75, 0.95), axis=0)
    traces = [{"type": "scatter", "mode": "lines", "x": steps, "y": path, "showlegend": False,
               "hoverinfo": "skip", "line": {"color": "#bbb", "width": 0.6}}
              for path in paths[:PATHS_DRAWN]]
    for lower, upper, name, opacity in ((0, 4, "5–95 %", 0.15), (1, 3, "25–75 %", 0.3)):
        traces.append({"type": "scatter", "mode": "lines", "x": steps, "y": bands[lower],
                       "line": {"width": 0}, "showlegend": False, "hoverinfo": "skip"})
        traces.append({"type": "scatter", "mode": "lines", "x": steps, "y": bands[upper],
                       "fill": "tonexty", "name": name, "line": {"width": 0},
                       "fillcolor": f"rgba(44, 127, 184, {opacity})"})
    traces.append({"type": "scatter", "mode": "lines", "x": steps, "y": bands[2],
                   "name": "median", "line": {"color": FAN_COLOUR, "width": 2}})
    return figure_spec(traces, 420, showlegend=True,
                       xaxis={"title": {"text": "closed round trips"}},
                       yaxis={"title": {"text": "equity (USDC)"}})


def _drawdown_figure(depths: np.ndarray, quantiles) -> dict:
    shapes = [{"type": "line", "xref": "x", "yref": "paper", "x0": value, "x1": value, "y0": 0,
               "y1": 1, "line": {"color": "#d73027", "dash": "dot", "width": 1}}
              for value in quantiles]
    return figure_spec([{"type": "histogram", "x": depths, "name": "max drawdown",
                         "marker": {"color": "#d73027"}, "opacity": 0.7}], 300, shapes=shapes,
                       xaxis={"title": {"text": "maximum drawdown (5, 50 and 95 % dotted)"},
                              "tickformat": ".1%"},
                       yaxis={"title": {"text": "paths"}})
