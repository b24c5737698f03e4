"""The HTML report of a backtest: one self-contained page that works offline.

    from quorix.report import write_html
    write_html(backtest.result(), "report.html")

The page shows the equity curve with its drawdown, the net profit of each pair, every pair's
fills at their prices, the statistics and the round trips. Its scripts are all inline, so the
file can be mailed, archived or opened without a network.

The charts are plotly's: a figure is a plain JSON spec drawn by one script that ships inside the
Python package, so one inline copy of that script serves every chart on the page, and zoom, pan
and hover over dates come with it. Bokeh can write an offline page too (its inline resources),
but its figures are Python model objects built glyph by glyph, where plotly's spec can be
written directly as dictionaries from numpy arrays, which keeps a year of minutes fast. plotly
is imported only when a report is written, so the command line stays quick to start.

A year of minutes is half a million equity points and a busy strategy as many fills; the page
draws a bounded number of each (min and max per bucket for the curves, so no drawdown
disappears, and an even sample of the fills) and lists the first trades only, saying so where it
does. The statistics are never sampled: they are those of `result.stats()`.
"""

from __future__ import annotations

import html
import json
import math
from datetime import datetime, timedelta
from decimal import Decimal
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._statistics import OPTION_STATS, PAIR_STATS, STATS, Stat
from .__core import _candle_path

# Beyond this many points a curve is reduced to the min and max of CURVE_POINTS / 2 buckets: a
# browser draws it at once, and a bucket is far narrower than a pixel of any screen.
CURVE_POINTS = 20_000
# Fill markers drawn over all pairs, and trade rows listed; both keep a year of a busy strategy
# (500k fills) within a few megabytes and a page that opens in a second.
FILLS_DRAWN = 20_000
TRADES_SHOWN = 1_000
NO_MINUTES = ("The run has no minutes: it was not launched, its launch was refused, or it was "
              "stopped before its first minute.")

BUY_COLOUR = "#1a9850"
SELL_COLOUR = "#d73027"


_KNOWN = {stat.key: stat for stat in (*STATS, *OPTION_STATS)}


def json_value(value: Any) -> Any:
    """A statistic as JSON can hold it, without losing what it says.

    Times are ISO 8601 text with their offset, durations ISO 8601 durations ("P2DT3H"), exact
    decimals their exact text, nan and None null, infinities "inf" / "-inf" (float() reads them
    back); dictionaries are converted value by value.
    """
    if isinstance(value, dict):
        return {str(key): json_value(item) for key, item in value.items()}
    if isinstance(value, np.generic):
        value = _from_numpy(value)
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        if math.isnan(value):
            return None
        return value if math.isfinite(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, Decimal):
        if value.is_nan():
            return None
        return str(value) if value.is_finite() else ("inf" if value > 0 else "-inf")
    if isinstance(value, datetime):
        return value.isoformat()
    if isinstance(value, timedelta):
        return iso_duration(value)
    raise TypeError(f"a statistic of type {type(value).__name__} has no JSON form: {value!r}")


def _from_numpy(value: np.generic) -> Any:
    # datetime64 and timedelta64 at nanoseconds would turn into bare integers.
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[us]").item()
    if isinstance(value, np.timedelta64):
        return value.astype("timedelta64[us]").item()
    return value.item()


def iso_duration(delta: timedelta) -> str:
    """An ISO 8601 duration in days, hours, minutes and seconds: "P59DT23H59M", "PT0S"."""
    sign = "-" if delta < timedelta(0) else ""
    delta = abs(delta)
    hours, rest = divmod(delta.seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    clock = "".join(f"{amount}{unit}" for amount, unit in ((hours, "H"), (minutes, "M")) if amount)
    if seconds or delta.microseconds:
        clock += f"{seconds}.{delta.microseconds:06d}".rstrip("0").rstrip(".") + "S"
    text = "P" + (f"{delta.days}D" if delta.days else "") + (f"T{clock}" if clock else "")
    return sign + (text if text != "P" else "PT0S")


def stat_text(value: Any, kind: str = "") -> str:
    """A statistic as a reader sees it: "12.35 %", "1,234.5", "2024-01-01 00:00", "59 days"."""
    if isinstance(value, np.generic):
        value = _from_numpy(value)
    if value is None or (isinstance(value, (float, Decimal)) and value != value):
        return "–"
    if isinstance(value, datetime):
        return value.strftime("%Y-%m-%d %H:%M")
    if isinstance(value, timedelta):
        return _duration_text(value)
    if isinstance(value, bool) or not isinstance(value, (int, float, Decimal)):
        return str(value)
    if isinstance(value, (float, Decimal)) and not math.isfinite(value):
        return "∞" if value > 0 else "−∞"
    if kind == "percent":
        return f"{float(value) * 100:,.2f} %"
    if isinstance(value, int) or kind == "count":
        return f"{int(value):,}"
    if kind == "ratio":
        return f"{float(value):,.3f}"
    if isinstance(value, Decimal):
        # Exact: every significant digit the engine kept, without the column's padding zeros.
        return f"{value.normalize():,f}"
    return f"{value:,.2f}" if abs(value) >= 100 else f"{value:.6g}"


def _duration_text(delta: timedelta) -> str:
    sign = "−" if delta < timedelta(0) else ""
    delta = abs(delta)
    hours, rest = divmod(delta.seconds, 3600)
    clock = f"{hours:02d}:{rest // 60:02d}"
    if not delta.days:
        return sign + clock
    days = f"{delta.days} day{'s' if delta.days != 1 else ''}"
    return sign + (days if clock == "00:00" else f"{days} {clock}")


def write_html(result, path, *, title: str = "quorix backtest",
               prices: dict[str, pa.Table] | None = None) -> Path:
    """Writes the report of `result` (a quorix.Result) to `path` and returns the path.

    prices: optional price series to draw under the fills, by pair code ("BTC_SWAP"), each a
    table with a `time` column and a `price` column (for example the candles' opens).
    """
    stats = result.stats()
    if not result.equity.num_rows:
        # Not launched, refused at launch, or stopped before its first minute: there is no curve
        # to draw, but the page still says so and shows what the result holds.
        sections = [f"<section><h2>Equity and drawdown</h2><p>{_text(NO_MINUTES)}</p></section>",
                    _stats_section(stats), _trades_section(result.trades)]
        return write_page(path, title, "no minutes", sections)
    pairs = stats.get("pairs") or {}
    equity = _equity_figure(result.equity, result.initial_equity)
    figures = [("Equity and drawdown", "equity", equity, "")]
    if pairs:
        figures.append(("Net profit per pair", "pair-profit", _profit_figure(pairs), ""))
    fill_note, fill_figures = _fill_figures(result.fills, list(pairs), prices or {})
    for index, (code, figure) in enumerate(fill_figures):
        heading = f"Fills of {code}"
        figures.append((heading, f"fills-{code}", figure, fill_note if index == 0 else ""))

    sections = figure_sections(figures)
    if not fill_figures:
        sections.append("<section><h2>Fills</h2><p>No fills.</p></section>")

    sections.append(_stats_section(stats))
    if pairs:
        sections.append(_pairs_section(pairs))
    sections.append(_trades_section(result.trades))

    period = " – ".join(stat_text(stats.get(key)) for key in ("start", "end"))
    return write_page(path, title, period, sections)


def figure_sections(figures: list[tuple[str, str, dict, str]]) -> list[str]:
    """One section per (heading, div id, plotly figure spec, note), drawn by the page's one copy
    of plotly's script."""
    import plotly.io as pio

    template = pio.templates["plotly_white"].to_plotly_json()
    config = {"displaylogo": False, "responsive": True}
    sections = []
    for heading, div_id, figure, note in figures:
        figure["layout"]["template"] = template
        div = pio.to_html(figure, full_html=False, include_plotlyjs=False, div_id=div_id,
                          config=config, validate=False)
        sections.append(f'<section class="figure" data-figure="{_attr(div_id)}">'
                        f"<h2>{_text(heading)}</h2>{_note(note)}{div}</section>")
    return sections


def write_page(path, title: str, subtitle: str, sections: list[str]) -> Path:
    """Writes the page of these sections, with plotly's script inline, and returns its path."""
    from plotly.offline import get_plotlyjs

    page = _PAGE.format(title=_text(title), period=_text(subtitle), style=_STYLE,
                        plotly=get_plotlyjs(), body="\n".join(sections))
    path = Path(path)
    path.write_text(page, encoding="utf-8")
    return path


def candle_prices(codes, begin: datetime, end: datetime, data_dir="data") -> dict[str, pa.Table]:
    """The pairs' opens from `begin` to `end` (both included) as `prices` for write_html, read
    from the candle files as a backtest with this `data_dir` reads them
    (data/swap/BTC_USDC_USDC.feather for Codes.BTC_SWAP by default)."""
    import pyarrow.ipc as ipc

    prices = {}
    for code in codes:
        path = _candle_path(code, data_dir)
        with pa.memory_map(path) as source:
            candles = ipc.open_file(source).read_all().select(["time", "open"])
        times = candles.column("time")
        inside = pc.and_(pc.greater_equal(times, pa.scalar(begin, times.type)),
                         pc.less_equal(times, pa.scalar(end, times.type)))
        prices[str(code)] = candles.filter(inside).rename_columns(["time", "price"])
    return prices


# The figures are plain plotly specs (dictionaries) written without plotly's validation: its
# figure objects check and deep-copy every value, which took over a second for 20,000 fill
# markers, and these specs are fixed by this module.

def _figure(data: list, height: int, **layout) -> dict:
    return {"data": data, "layout": {**_LAYOUT, "height": height, **layout}}


def _equity_figure(equity: pa.Table, initial_equity) -> dict:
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
    shapes = []
    if initial_equity is not None:
        start = float(initial_equity)
        shapes.append({"type": "line", "xref": "paper", "x0": 0, "x1": 1, "yref": "y",
                       "y0": start, "y1": start,
                       "line": {"color": "#999", "dash": "dot", "width": 1}})
    # One time axis under both curves; the drawdown takes the lower quarter.
    return _figure([curve, fall], 520, showlegend=False, shapes=shapes,
                   xaxis={"anchor": "y2"},
                   yaxis={"domain": [0.3, 1], "title": {"text": "equity (USDC)"}},
                   yaxis2={"domain": [0, 0.26], "title": {"text": "drawdown"},
                           "tickformat": ".1%"})


def _profit_figure(pairs: dict) -> dict:
    codes = list(pairs)
    profits = [_float(pairs[code].get("net_profit")) for code in codes]
    fees = [_float(pairs[code].get("fees")) for code in codes]
    bars = [{"type": "bar", "name": "net profit", "x": codes, "y": profits,
             "marker": {"color": [BUY_COLOUR if p >= 0 else SELL_COLOUR for p in profits]}},
            {"type": "bar", "name": "fees", "x": codes, "y": fees,
             "marker": {"color": "#fdae61"}}]
    return _figure(bars, 320, barmode="group", yaxis={"title": {"text": "USDC"}})


def _fill_figures(fills: pa.Table, order: list[str], prices: dict[str, pa.Table]):
    """One figure per pair, in the given order of codes: buys and sells at their prices over
    time, on the price if given."""
    traded = pc.unique(fills.column("code")).to_pylist()
    codes = [code for code in order if code in traded]
    codes += sorted(code for code in traded if code not in codes)
    if not codes:
        return "", []
    per_pair = max(1, FILLS_DRAWN // len(codes))
    figures, drawn = [], 0
    for code in codes:
        pair = fills.filter(pc.equal(fills.column("code"), code))
        step = -(-pair.num_rows // per_pair)
        if step > 1:
            pair = pair.take(pa.array(np.arange(0, pair.num_rows, step)))
        drawn += pair.num_rows
        times = _time_texts(_local_times(pair.column("time")))
        price = _floats(pair.column("price"))
        what = pc.binary_join_element_wise(pair.column("direction"), pair.column("side"),
                                           _amount_texts(pair.column("size")), " ")
        what = what.to_numpy(zero_copy_only=False).astype(str)
        buys = pc.equal(pair.column("side"), "Buy").to_numpy(zero_copy_only=False)

        data = []
        if code in prices:
            series = prices[code]
            values = _floats(series.column("price"))
            kept = min_max_indices(values, CURVE_POINTS)
            data.append({"type": "scatter", "name": "price", "mode": "lines",
                         "x": _time_texts(_local_times(series.column("time"))[kept]),
                         "y": values[kept], "line": {"color": "#bbb", "width": 1},
                         "hoverinfo": "skip"})
        for name, chosen, symbol, colour in (("buy", buys, "triangle-up", BUY_COLOUR),
                                             ("sell", ~buys, "triangle-down", SELL_COLOUR)):
            rows = np.flatnonzero(chosen)
            data.append({"type": "scatter", "name": name, "mode": "markers",
                         "x": times[rows], "y": price[rows], "text": what[rows],
                         "marker": {"symbol": symbol, "color": colour, "size": 8},
                         "hovertemplate": "%{x}<br>%{text} at %{y}<extra></extra>"})
        figures.append((code, _figure(data, 300, yaxis={"title": {"text": "price"}})))
    note = ""
    if drawn < fills.num_rows:
        note = (f"Markers for {drawn:,} of {fills.num_rows:,} fills: an even sample of each "
                f"pair's fills. All of them are in the result's fills table.")
    return note, figures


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
        rows.append(f"<tr><th>{_text(stat.label)}</th>{_stat_cell(stats[key], stat)}</tr>")
    return ('<section><h2>Statistics</h2><table class="stats" id="stats">'
            + "".join(rows) + "</table></section>")


def _pairs_section(pairs: dict) -> str:
    head = "".join(f"<th>{_text(stat.label)}</th>" for stat in PAIR_STATS)
    rows = []
    for code, values in pairs.items():
        cells = "".join(_stat_cell(values.get(stat.key), stat, pair=code) for stat in PAIR_STATS)
        rows.append(f"<tr><th>{_text(code)}</th>{cells}</tr>")
    return ('<section><h2>Per pair</h2><table class="pairs" id="pair-stats"><tr><th>Pair</th>'
            f"{head}</tr>" + "".join(rows) + "</table></section>")


def _stat_cell(value, stat: Stat, pair: str | None = None) -> str:
    # data-stat names the key and data-value holds the exact value in its JSON form, so a reader
    # (or a test) can take the figures back from the page.
    where = f' data-pair="{_attr(pair)}"' if pair is not None else ""
    exact = json.dumps(json_value(value), ensure_ascii=False)
    return (f'<td data-stat="{_attr(stat.key)}"{where} data-value="{_attr(exact)}">'
            f"{_text(stat_text(value, stat.kind))}</td>")


def _trades_section(trades: pa.Table) -> str:
    shown = trades.slice(0, TRADES_SHOWN)
    columns = shown.column_names
    head = "".join(f"<th>{_text(name)}</th>" for name in columns)
    local = {name: pc.local_timestamp(shown.column(name)) for name in columns
             if pa.types.is_timestamp(shown.schema.field(name).type)
             and shown.schema.field(name).type.tz is not None}
    values = [local[name].to_pylist() if name in local else shown.column(name).to_pylist()
              for name in columns]
    rows = "".join("<tr>" + "".join(f"<td>{_text(stat_text(value))}</td>" for value in row)
                   + "</tr>" for row in zip(*values))
    note = ""
    if trades.num_rows > shown.num_rows:
        note = (f"The first {shown.num_rows:,} of {trades.num_rows:,} round trips. All of them "
                "are in the result's trades table.")
    elif not trades.num_rows:
        note = "No round trips."
    return (f'<section><h2>Round trips</h2>{_note(note)}<div class="wide">'
            f'<table class="trades" id="trades"><thead><tr>{head}</tr></thead><tbody>{rows}'
            "</tbody></table></div></section>")


def _note(text: str) -> str:
    return f'<p class="note">{_text(text)}</p>' if text else ""


def _text(text: str) -> str:
    return html.escape(text, quote=False)


def _attr(text: str) -> str:
    return html.escape(text, quote=True)


_LAYOUT = {"margin": {"l": 60, "r": 20, "t": 30, "b": 30},
           "hovermode": "closest",
           "legend": {"orientation": "h", "x": 0, "y": 1.02, "yanchor": "bottom"}}

_STYLE = """
body { font-family: system-ui, sans-serif; margin: 0 auto; max-width: 1200px; padding: 1em 2em;
       color: #222; }
h1 { margin-bottom: 0.2em; } h2 { margin: 1.5em 0 0.3em; font-size: 1.2em; }
.period, .note { color: #666; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; font-size: 0.9em; }
th, td { padding: 0.2em 0.8em; border-bottom: 1px solid #e4e4e4; text-align: right; }
th { text-align: left; font-weight: 600; }
table.trades td, table.runs td { white-space: nowrap; }
.wide { overflow-x: auto; }
"""

_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>{style}</style>
<script>{plotly}</script>
</head>
<body>
<h1>{title}</h1>
<p class="period">{period}</p>
{body}
</body>
</html>
"""
