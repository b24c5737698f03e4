"""The HTML report of a backtest: one self-contained page that works offline.

    from quorix.report import figures, write_html
    write_html(backtest.result(), "report.html")
    figures(backtest.result())["equity"].show()     # the same charts, in a notebook

The page shows the equity curve with its drawdown and the buy-and-hold line of the pairs traded
(the result's benchmark), the returns of each month, the net profit of each pair, every pair's
fills at their prices over the candles' opens (opens and closes of longs and shorts each marked
their own way), the statistics and the round trips. Its scripts are all inline, so the
file can be mailed, archived or opened without a network.

The charts are plotly's: a figure is a plain JSON spec drawn by one script that ships inside the
Python package, so one inline copy of that script serves every chart on the page, and zoom, pan
and hover over dates come with it. Bokeh can write an offline page too (its inline resources),
but its figures are Python model objects built glyph by glyph, where plotly's spec can be
written directly as dictionaries from numpy arrays, which keeps a year of minutes fast. plotly
is imported only when a report is written, so the command line stays quick to start.

A year of minutes is half a million equity points and a busy strategy as many fills; the page
draws a bounded number of each (min and max per bucket for the curves, so no drawdown
disappears, and per stretch of time each kind of fill's lowest and highest price, so no side
disappears) and lists the first trades only, saying so where it does. The statistics are never
sampled: they are those of `result.stats()`.
"""

from __future__ import annotations

import json
import math
from datetime import datetime
from pathlib import Path
from typing import Literal

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .._candles import read_candles, run_candles, within
from ..__core import _candle_path
from ..result import (NO_MINUTES, OPTION_STATS, PAIR_STATS, STATS, Stat, iso_duration,
                      json_value, stat_text)
from ._page import (PAGE_TEMPLATE, colour_steps, figure_sections, figure_spec, html_attribute,
                    html_note, html_text, value_first, write_page)
from ._optimize_page import write_optimize_html
from ._robustness_page import monte_carlo_sections
from ._sweep_page import write_sweep_html
from ._walk_forward_page import write_walk_forward_html

# Beyond this many points a curve is reduced to the min and max of CURVE_POINTS / 2 buckets: a
# browser draws it at once, and a bucket is far narrower than a pixel of any screen.
CURVE_POINTS = 20_000
# Fill markers drawn over all pairs, and trade rows listed; both keep a year of a busy strategy
# (500k fills) within a few megabytes and a page that opens in a second. A pair with more fills
# than its share is drawn from each stretch of time's extremes (see extreme_fill_indices).
FILLS_DRAWN = 20_000
TRADES_SHOWN = 1_000

BUY_COLOUR = "#1a9850"
SELL_COLOUR = "#d73027"
BENCHMARK_COLOUR = "#888"
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

# The four kinds of fill, by the index fill_kinds gives them: (legend name, marker, colour).
# Green for longs and red for shorts, the arrow the way the fill traded (up for a buy), filled
# for an open and hollow for a close. A spot pair has only a long side: its buys open it and its
# sells close it.
FILL_KINDS = (("open long", "triangle-up", BUY_COLOUR),
              ("close long", "triangle-down-open", "#66bd63"),
              ("open short", "triangle-down", SELL_COLOUR),
              ("close short", "triangle-up-open", "#f46d43"))


_KNOWN = {stat.key: stat for stat in (*STATS, *OPTION_STATS)}


def write_html(result, path, *, title: str = "quorix backtest",
               prices: dict[str, pa.Table] | Literal[False] | None = None,
               monte_carlo: int | None = None) -> Path:
    """Writes the report of `result` (a quorix.Result) to `path` and returns the path.

    prices: the price series drawn under each pair's fills, by pair code ("BTC_SWAP"), each a
    table with a `time` column and a `price` column. None (the default) reads the candles' opens
    of the run's minutes from the result's data folder (`result.data_dir`; `data` under the
    working directory when that is None, as for a backtest without a data_dir); a pair whose
    candle file cannot be read is drawn without prices, and its chart says why. False draws no
    prices. Each chart spans the run's minutes, as the equity curve does.

    The equity chart draws `result.benchmark`, the buy-and-hold value of the pairs traded, read
    from the result's data folder whatever `prices` is (the statistics compare the run with it);
    when there is none although the run traded, the chart says why. Under it a grid gives each
    month's return (see monthly_returns) and each year's, gains green and losses red.

    monte_carlo: a number of simulations adds a Monte Carlo of the trades after the fills:
    result.monte_carlo(monte_carlo, seed=0) drawn as a fan of equity paths (a few paths and the
    5-95 % and 25-75 % bands with the median) and a histogram of their maximum drawdowns with
    its 5, 50 and 95 % quantiles; a run without closed round trips gets a line that says so.
    None (the default) draws none.
    """
    if monte_carlo is not None and (isinstance(monte_carlo, bool) or
                                    not isinstance(monte_carlo, int) or monte_carlo < 1):
        raise ValueError(f"monte_carlo must be a number of simulations of at least 1, or None, "
                         f"not {monte_carlo!r}")
    stats = result.stats()
    if not result.equity.num_rows:
        # Not launched, refused at launch, or stopped before its first minute: there is no curve
        # to draw, but the page still says so and shows what the result holds.
        sections = [f"<section><h2>Equity and drawdown</h2><p>{html_text(NO_MINUTES)}</p></section>",
                    _stats_section(stats), _trades_section(result.trades)]
        return write_page(path, title, "no minutes", sections)
    pairs = stats.get("pairs") or {}
    drawn = _figures(result, pairs, prices)
    sections = figure_sections(drawn)
    if not any(div_id.startswith("fills-") for _, div_id, _, _ in drawn):
        sections.append("<section><h2>Fills</h2><p>No fills.</p></section>")
    if monte_carlo is not None:
        sections += monte_carlo_sections(result, monte_carlo)

    sections.append(_stats_section(stats))
    if pairs:
        sections.append(_pairs_section(pairs))
    sections.append(_trades_section(result.trades))

    period = " – ".join(stat_text(stats.get(key)) for key in ("start", "end"))
    return write_page(path, title, period, sections)


def figures(result, prices: dict[str, pa.Table] | Literal[False] | None = None) -> dict:
    """The figures of `result`'s report as plotly Figures, by the id of the chart on the page:
    "equity" (the equity, its drawdown and buy and hold), "monthly-returns" (a heatmap of the
    returns by year and month), "pair-profit" (the net profit and fees per pair) and
    "fills-CODE" per pair traded ("fills-BTC_SWAP"), in the page's order; none for a run without
    minutes. `prices` as for write_html. In a notebook, `figures(result)["equity"].show()`.
    """
    import plotly.graph_objects as go

    if not result.equity.num_rows:
        return {}
    pairs = result.stats().get("pairs") or {}
    # In the page's template, rather than the notebook's default, so that they look the same.
    return {div_id: go.Figure(figure, layout_template=PAGE_TEMPLATE)
            for _, div_id, figure, _ in _figures(result, pairs, prices)}


def _figures(result, pairs: dict, prices) -> list[tuple[str, str, dict, str]]:
    """(heading, div id, plotly figure spec, note) of each chart of the report of a run with
    minutes, in the page's order: the one place the report's charts are made."""
    drawn = [("Equity and drawdown", "equity",
              _equity_figure(result.equity, result.initial_equity, result.benchmark),
              _benchmark_note(result.benchmark_note)),
             ("Monthly returns", "monthly-returns",
              _monthly_figure(result.equity, result.initial_equity), "")]
    if pairs:
        drawn.append(("Net profit per pair", "pair-profit", _profit_figure(pairs), ""))
    for code, figure, note in _fill_figures(result, list(pairs), prices):
        drawn.append((f"Fills of {code}", f"fills-{code}", figure, note))
    return drawn


def candle_prices(codes, begin: datetime, end: datetime, data_dir="data") -> dict[str, pa.Table]:
    """The pairs' opens from `begin` to `end` (both included) as `prices` for write_html, read
    from the candle files as a backtest with this `data_dir` reads them
    (data/swap/BTC_USDC_USDC.feather for Codes.BTC_SWAP by default)."""
    return {str(code): read_candles(_candle_path(code, data_dir), pa.scalar(begin),
                                    pa.scalar(end)).rename_columns(["time", "price"])
            for code in codes}


def _run_prices(result, codes: list[str], prices) -> tuple[dict[str, pa.Table], dict[str, str]]:
    """The price series to draw, within the run's minutes, and for each pair drawn without one
    the note that says why."""
    times = result.equity.column("time")
    first, last = times[0], times[-1]
    if prices is False:
        return {}, {}
    if prices is not None:
        return {code: within(prices[code], first, last) for code in codes if code in prices}, {}
    read, missing = run_candles(codes, first, last, result.data_dir)
    return {code: table.rename_columns(["time", "price"]) for code, table in read.items()}, missing


def _benchmark_note(reason: str | None) -> str:
    return f"No buy-and-hold line. {reason}" if reason else ""


def _equity_figure(equity: pa.Table, initial_equity, benchmark: pa.Table | None) -> dict:
    times = _local_times(equity.column("time"))
    values = equity.column("equity").to_numpy(zero_copy_only=False).astype(np.float64)
    peak = np.fmax.accumulate(values) if len(values) else values
    with np.errstate(divide="ignore", invalid="ignore"):
        drawdown = np.where(peak > 0, values / peak - 1, 0.0)

    kept = min_max_indices(values, CURVE_POINTS)
    curve = {"type": "scatter", "name": "equity", "mode": "lines", "x": _time_texts(times[kept]),
             "y": values[kept], "line": {"color": "#2c7fb8", "width": 1.5}}
    kept = min_max_indices(drawdown, CURVE_POINTS)
    fall = {"type": "scatter", "name": "drawdown", "mode": "lines", "yaxis": "y2",
            "x": _time_texts(times[kept]), "y": drawdown[kept], "fill": "tozeroy",
            "line": {"color": SELL_COLOUR, "width": 1}}
    curves = [curve]
    if benchmark is not None:
        # The buy-and-hold value of the traded pairs, on the equity's axis and minutes.
        held = benchmark.column("value").to_numpy()
        kept = min_max_indices(held, CURVE_POINTS)
        curves.append({"type": "scatter", "name": "buy and hold", "mode": "lines",
                       "x": _time_texts(times[kept]), "y": held[kept],
                       "line": {"color": BENCHMARK_COLOUR, "width": 1, "dash": "dash"}})
    shapes = []
    if initial_equity is not None:
        start = float(initial_equity)
        shapes.append({"type": "line", "xref": "paper", "x0": 0, "x1": 1, "yref": "y",
                       "y0": start, "y1": start,
                       "line": {"color": "#999", "dash": "dot", "width": 1}})
    # One time axis under both curves; the drawdown takes the lower quarter.
    # A legend only when there are two curves to tell apart.
    return figure_spec([*curves, fall], 520, showlegend=benchmark is not None, shapes=shapes,
                   xaxis={"anchor": "y2"},
                   yaxis={"domain": [0.3, 1], "title": {"text": "equity (USDC)"}},
                   yaxis2={"domain": [0, 0.26], "title": {"text": "drawdown"},
                           "tickformat": ".1%"})


def monthly_returns(equity: pa.Table, initial_equity) -> tuple[list[int], np.ndarray]:
    """The years of the run and, per year, the return of each month and of the year: a grid
    with a row per year and 13 columns, January to December and the year, NaN for the months
    outside the run.

    A month's return is its last equity against the previous month's last (the first month's
    against the initial equity), months at UTC+08:00 as the engine's days are; a year's is its
    last equity against the previous year's last.
    """
    values = equity.column("equity").to_numpy(zero_copy_only=False).astype(np.float64)
    # Months since January 1970, of the wall-clock times at UTC+08:00.
    months = _local_times(equity.column("time")).astype("datetime64[M]").astype(np.int64)
    first_year = int(months[0]) // 12
    grid = np.full((int(months[-1]) // 12 - first_year + 1, 13), np.nan)
    month, returns = _period_returns(months, values, float(initial_equity))
    grid[month // 12 - first_year, month % 12] = returns
    year, returns = _period_returns(months // 12, values, float(initial_equity))
    grid[year - first_year, 12] = returns
    return list(range(1970 + first_year, 1970 + first_year + len(grid))), grid


def _period_returns(periods: np.ndarray, values: np.ndarray,
                    initial: float) -> tuple[np.ndarray, np.ndarray]:
    """The distinct periods of a curve (in order) and the return of each: its last value against
    the period before's, the first period's against `initial`."""
    ends = np.flatnonzero(np.append(periods[1:] != periods[:-1], True))
    closes = values[ends]
    with np.errstate(divide="ignore", invalid="ignore"):
        return periods[ends], closes / np.concatenate([[initial], closes[:-1]]) - 1


def _monthly_figure(equity: pa.Table, initial_equity) -> dict:
    years, grid = monthly_returns(equity, initial_equity)
    shown = [[None if math.isnan(value) else float(value) for value in row] for row in grid]
    texts = [["" if value is None else stat_text(value, "percent") for value in row]
             for row in shown]
    from plotly.colors import diverging

    # Diverging around 0: red for losses, green for gains, pale near nothing.
    cells = {"type": "heatmap", "x": [*MONTHS, "Year"], "y": [str(year) for year in years],
             "z": shown, "text": texts, "texttemplate": "%{text}", "zmid": 0,
             "colorscale": colour_steps(diverging.RdYlGn), "showscale": False,
             "hoverongaps": False, "xgap": 2, "ygap": 2,
             "hovertemplate": "%{x} %{y}: %{text}<extra></extra>"}
    # The months' names on top, below plotly's toolbar.
    return figure_spec([cells], 100 + 30 * len(years), margin={"l": 60, "r": 20, "t": 60, "b": 10},
                       xaxis={"side": "top", "fixedrange": True},
                       yaxis={"autorange": "reversed", "type": "category", "fixedrange": True})


def _profit_figure(pairs: dict) -> dict:
    codes = list(pairs)
    profits = [_float(pairs[code].get("net_profit")) for code in codes]
    fees = [_float(pairs[code].get("fees")) for code in codes]
    bars = [{"type": "bar", "name": "net profit", "x": codes, "y": profits,
             "marker": {"color": [BUY_COLOUR if p >= 0 else SELL_COLOUR for p in profits]}},
            {"type": "bar", "name": "fees", "x": codes, "y": fees,
             "marker": {"color": "#fdae61"}}]
    return figure_spec(bars, 320, barmode="group", yaxis={"title": {"text": "USDC"}})


def _fill_figures(result, order: list[str], prices) -> list[tuple[str, dict, str]]:
    """(code, figure, note) per pair, in the given order of codes: its opens and closes of each
    side at their prices over the run's minutes, on its price series."""
    fills = result.fills
    traded = pc.unique(fills.column("code")).to_pylist()
    codes = [code for code in order if code in traded]
    codes += sorted(code for code in traded if code not in codes)
    if not codes:
        return []
    series, notes = _run_prices(result, codes, prices)
    # The fill charts share the equity chart's time axis: the run's first to last minute.
    minutes = result.equity.column("time")
    window = _time_texts(_local_times(minutes.take([0, len(minutes) - 1])))
    per_pair = max(1, FILLS_DRAWN // len(codes))
    figures = []
    for code in codes:
        pair = fills.filter(pc.equal(fills.column("code"), code))
        kinds = fill_kinds(pair.column("direction"), pair.column("side"))
        # Arrow's direct cast keeps the decimals' order, which is all the choice needs, at a
        # fraction of the cost of _floats; the markers get _floats' correctly rounded values.
        kept = extreme_fill_indices(_instants(pair.column("time")),
                                    pc.cast(pair.column("price"), pa.float64()).to_numpy(),
                                    kinds, per_pair)
        note = [notes[code]] if code in notes else []
        if len(kept) < pair.num_rows:
            note.insert(0, f"Markers for {len(kept):,} of {pair.num_rows:,} fills: the lowest "
                        "and highest price of each kind of fill in each stretch of time. All of "
                        "them are in the result's fills table.")
        pair, kinds = pair.take(pa.array(kept)), kinds[kept]
        price = _floats(pair.column("price"))
        times = _time_texts(_local_times(pair.column("time")))
        what = pc.binary_join_element_wise(pair.column("direction"), pair.column("side"),
                                           _amount_texts(pair.column("size")), " ")
        what = what.to_numpy(zero_copy_only=False).astype(str)

        data = []
        if code in series:
            values = _floats(series[code].column("price"))
            line = min_max_indices(values, CURVE_POINTS)
            data.append({"type": "scatter", "name": "price", "mode": "lines",
                         "x": _time_texts(_local_times(series[code].column("time"))[line]),
                         "y": values[line], "line": {"color": "#bbb", "width": 1},
                         "hoverinfo": "skip"})
        for kind, (name, symbol, colour) in enumerate(FILL_KINDS):
            rows = np.flatnonzero(kinds == kind)
            if not len(rows):
                continue  # no legend entry for a kind the pair never traded (a spot short)
            data.append({"type": "scatter", "name": name, "mode": "markers",
                         "x": times[rows], "y": price[rows], "text": what[rows],
                         "marker": {"symbol": symbol, "color": colour, "size": 8,
                                    "line": {"width": 2}},
                         "hovertemplate": "%{x}<br>%{text} at %{y}<extra></extra>"})
        figure = figure_spec(data, 300, xaxis={"range": window.tolist()},
                             yaxis={"title": {"text": "price"}})
        figures.append((code, figure, " ".join(note)))
    return figures


def fill_kinds(direction, side) -> np.ndarray:
    """The kind of each fill as an index into FILL_KINDS: 0 open long (Long Buy), 1 close long
    (Long Sell), 2 open short (Short Sell), 3 close short (Short Buy)."""
    short = pc.equal(direction, "Short").to_numpy(zero_copy_only=False).astype(np.int8)
    buy = pc.equal(side, "Buy").to_numpy(zero_copy_only=False).astype(np.int8)
    return 2 * short + (short == buy)


def extreme_fill_indices(times: np.ndarray, prices: np.ndarray, kinds: np.ndarray,
                         limit: int) -> np.ndarray:
    """The fills to mark of one pair's (times as integers, in fill order): all of them up to
    `limit`, otherwise, in each of equal stretches of time, the lowest and highest price of each
    kind of fill, in fill order: at most `limit`, or two of each kind when the limit leaves less
    room than that.

    An even sample would keep every n-th fill, and lose a whole side when buys and sells
    alternate; here a kind that fills in a stretch keeps a marker there, and the extremes of
    each kind (so of each side) are always drawn.
    """
    count = len(prices)
    if count <= limit:
        return np.arange(count)
    # Two markers per kind and stretch: as many stretches as the limit leaves room for.
    stretches = max(1, limit // (2 * len(np.unique(kinds))))
    span = int(times[-1] - times[0]) + 1
    width = -(-span // stretches)
    group = (times - times[0]) // width * len(FILL_KINDS) + kinds
    # By group, and by price within each (a stable sort of a price order; np.lexsort is slower).
    by_price = np.argsort(prices)
    by_price = by_price[np.argsort(group[by_price], kind="stable")]
    grouped = group[by_price]
    starts = np.flatnonzero(np.r_[True, grouped[1:] != grouped[:-1]])
    ends = np.r_[starts[1:], count] - 1
    return np.unique(np.concatenate([by_price[starts], by_price[ends]]))


def min_max_indices(values: np.ndarray, limit: int) -> np.ndarray:
    """The indices of the points to draw of a curve: all of them up to `limit`, otherwise the
    first, the last and each bucket's minimum and maximum, in order (at most `limit` + 2)."""
    count = len(values)
    if count <= limit:
        return np.arange(count)
    size = -(-count // (limit // 2))
    rows = -(-count // size)
    padded = np.full(rows * size, np.nan)
    padded[:count] = values
    padded = padded.reshape(rows, size)
    missing = np.isnan(padded)  # the padding of the last bucket, and gaps in the data
    lows = np.argmin(np.where(missing, np.inf, padded), axis=1)
    highs = np.argmax(np.where(missing, -np.inf, padded), axis=1)
    starts = np.arange(rows) * size
    return np.unique(np.concatenate([starts + lows, starts + highs, [0, count - 1]]))


def _local_times(column) -> np.ndarray:
    # Wall-clock times of the column's own zone (UTC+08:00 for the engine), as the log shows them.
    return pc.local_timestamp(column).to_numpy(zero_copy_only=False)


def _instants(column) -> np.ndarray:
    # The times as integers of their unit, for arithmetic on them.
    return pc.cast(column, pa.int64()).to_numpy(zero_copy_only=False)


def _time_texts(times: np.ndarray) -> np.ndarray:
    return np.char.replace(np.datetime_as_string(times, unit="s"), "T", " ")


def _floats(column) -> np.ndarray:
    # Arrow's direct cast of a decimal is not correctly rounded (0.2012 becomes
    # 0.20120000000000002); through its text it is.
    if pa.types.is_decimal(column.type):
        column = pc.cast(column, pa.string())
    return pc.cast(column, pa.float64()).to_numpy(zero_copy_only=False)


def _amount_texts(column):
    """Exact decimals as text without the column's padding zeros: 0.1700000000 reads 0.17."""
    text = pc.cast(column, pa.string())
    if pa.types.is_decimal(column.type) and column.type.scale > 0:
        text = pc.utf8_rtrim(pc.utf8_rtrim(text, characters="0"), characters=".")
    return text


def _float(value) -> float:
    return math.nan if value is None else float(value)


def _stats_section(stats: dict) -> str:
    keys = [stat.key for stat in (*STATS, *OPTION_STATS) if stat.key in stats]
    keys += [key for key in stats if key not in _KNOWN and key != "pairs"]
    rows = []
    for key in keys:
        stat = _KNOWN.get(key, Stat(key, key.replace("_", " ").capitalize(), ""))
        rows.append(f"<tr><th>{html_text(stat.label)}</th>{_stat_cell(stats[key], stat)}</tr>")
    return ('<section><h2>Statistics</h2><table class="stats" id="stats">'
            + "".join(rows) + "</table></section>")


def _pairs_section(pairs: dict) -> str:
    head = "".join(f"<th>{html_text(stat.label)}</th>" for stat in PAIR_STATS)
    rows = []
    for code, values in pairs.items():
        cells = "".join(_stat_cell(values.get(stat.key), stat, pair=code) for stat in PAIR_STATS)
        rows.append(f"<tr><th>{html_text(code)}</th>{cells}</tr>")
    return ('<section><h2>Per pair</h2><table class="pairs" id="pair-stats"><tr><th>Pair</th>'
            f"{head}</tr>" + "".join(rows) + "</table></section>")


def _stat_cell(value, stat: Stat, pair: str | None = None) -> str:
    # data-stat names the key and data-value holds the exact value in its JSON form, so a reader
    # (or a test) can take the figures back from the page.
    where = f' data-pair="{html_attribute(pair)}"' if pair is not None else ""
    exact = json.dumps(json_value(value), ensure_ascii=False)
    return (f'<td data-stat="{html_attribute(stat.key)}"{where} data-value="{html_attribute(exact)}">'
            f"{html_text(stat_text(value, stat.kind))}</td>")


def _trades_section(trades: pa.Table) -> str:
    shown = trades.slice(0, TRADES_SHOWN)
    columns = value_first(shown.column_names, "net_profit", after="direction")
    head = "".join(f"<th>{html_text(name)}</th>" for name in columns)
    local = {name: pc.local_timestamp(shown.column(name)) for name in columns
             if pa.types.is_timestamp(shown.schema.field(name).type)
             and shown.schema.field(name).type.tz is not None}
    values = [local[name].to_pylist() if name in local else shown.column(name).to_pylist()
              for name in columns]
    # A trade's return is a fraction, read as the statistics' returns are: "1.25 %".
    kinds = ["percent" if name == "return_pct" else "" for name in columns]
    rows = "".join("<tr>" + "".join(f"<td>{html_text(stat_text(value, kind))}</td>"
                                    for value, kind in zip(row, kinds)) + "</tr>"
                   for row in zip(*values))
    note = ""
    if trades.num_rows > shown.num_rows:
        note = (f"The first {shown.num_rows:,} of {trades.num_rows:,} round trips. All of them "
                "are in the result's trades table.")
    elif not trades.num_rows:
        note = "No round trips."
    return (f'<section><h2>Round trips</h2>{html_note(note)}<div class="wide">'
            f'<table class="trades" id="trades"><thead><tr>{head}</tr></thead><tbody>{rows}'
            "</tbody></table></div></section>")
