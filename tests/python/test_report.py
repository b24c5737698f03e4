"""The HTML report: what it plots, what it lists, and that a real browser draws it offline."""

import json
import math
import os
import re
import shutil
import subprocess
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import numpy as np
import pyarrow as pa
import pytest

from candles import at, nanos, open_of, write_candles
from made_results import made_result
from quorix import Backtest, Codes, LogLevel, Result, report, sweep
from quorix.report import (candle_prices, iso_duration, json_value, min_max_indices, stat_text,
                           write_html, write_sweep_html)
from report_pages import Tree, decoded, layout, numbers, plotted, rows, same, with_class
from strategies import Flipper

CHINA = timezone(timedelta(hours=8))


# --- the parts of the page ------------------------------------------------------------------

@pytest.mark.parametrize(
    "value, expected",
    [
        (Decimal("2000.50"), "2000.50"),                    # exact text, scale kept
        (1.25, 1.25),
        (math.nan, None),
        (None, None),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (Decimal("NaN"), None),
        (np.int64(7), 7),                                   # numpy scalars become plain numbers
        (np.float64(math.nan), None),
        (datetime(2024, 1, 1, 8, 30, tzinfo=CHINA), "2024-01-01T08:30:00+08:00"),
        (timedelta(days=59, hours=23, minutes=59), "P59DT23H59M"),
        (np.timedelta64(90, "s"), "PT1M30S"),
        (np.datetime64("2024-01-01T00:00:00.000000123"), "2024-01-01T00:00:00"),
        ({"BTC_SWAP": {"fees": Decimal("1.5"), "win_rate": math.nan}},
         {"BTC_SWAP": {"fees": "1.5", "win_rate": None}}),
    ],
)
def test_statistics_have_a_json_form_that_keeps_their_meaning(value, expected):
    assert json_value(value) == expected
    json.dumps(json_value(value), allow_nan=False)


def test_a_statistic_of_unknown_type_is_refused():
    with pytest.raises(TypeError, match="a statistic of type object has no JSON form"):
        json_value(object())


@pytest.mark.parametrize(
    "delta, text",
    [
        (timedelta(0), "PT0S"),
        (timedelta(days=2), "P2D"),
        (timedelta(hours=5, minutes=3), "PT5H3M"),
        (timedelta(days=1, seconds=7.25), "P1DT7.25S"),
        (timedelta(microseconds=1), "PT0.000001S"),
        (-timedelta(hours=1), "-PT1H"),                     # not "P-1DT23H" as days and seconds say
    ],
)
def test_durations_are_iso_8601(delta, text):
    assert iso_duration(delta) == text
    assert decoded(json.dumps(text), delta) == delta


@pytest.mark.parametrize(
    "value, kind, text",
    [
        (0.123456, "percent", "12.35 %"),
        (-0.2, "percent", "-20.00 %"),
        (1.2345678, "ratio", "1.235"),
        (52, "count", "52"),
        (1234567, "", "1,234,567"),
        (Decimal("1921.3503730000"), "amount", "1,921.350373"),   # the column's padding goes
        (Decimal("2000"), "amount", "2,000"),
        (123456.789, "amount", "123,456.79"),
        (0.00012345678, "amount", "0.000123457"),
        (math.nan, "ratio", "–"),
        (None, "ratio", "–"),
        (math.inf, "ratio", "∞"),
        (datetime(2024, 1, 1, 9, 59, tzinfo=CHINA), "time", "2024-01-01 09:59"),
        (timedelta(hours=5, minutes=3), "duration", "05:03"),
        (timedelta(days=1), "duration", "1 day"),
        (timedelta(days=59, hours=23, minutes=59), "duration", "59 days 23:59"),
    ],
)
def test_statistics_read_as_a_trader_expects(value, kind, text):
    assert stat_text(value, kind) == text


@pytest.mark.parametrize(
    "length, limit",
    [(10, 100), (100, 100), (101, 100), (10_000, 100), (12_345, 1_000), (525_600, 20_000)],
)
def test_long_curves_keep_each_buckets_extremes(length, limit):
    rng = np.random.default_rng(length)
    curve = np.cumsum(rng.normal(size=length))
    kept = min_max_indices(curve, limit)
    if length <= limit:
        assert kept.tolist() == list(range(length))
        return
    assert len(kept) <= limit + 2
    assert np.all(np.diff(kept) > 0), "in order, no point twice"
    assert kept[0] == 0 and kept[-1] == length - 1
    # Whatever the bucket width, every window between two kept points stays within their
    # neighbourhood's extremes: the global ones in particular are kept.
    assert np.argmin(curve) in kept and np.argmax(curve) in kept
    size = -(-length // (limit // 2))
    for start in range(0, length, size):
        bucket = curve[start:start + size]
        assert start + np.argmin(bucket) in kept and start + np.argmax(bucket) in kept


def test_gaps_in_a_curve_never_become_its_extremes():
    curve = np.arange(1000, dtype=float)
    curve[[0, 500, 999]] = np.nan
    kept = min_max_indices(curve, 100)
    assert not np.isnan(curve[kept[1:-1]]).any()


def test_a_long_equity_curve_is_drawn_with_its_dips(tmp_path, monkeypatch):
    monkeypatch.setattr(report, "CURVE_POINTS", 200)
    result = made_result(minutes=5_000, fills={"BTC_SWAP": 4}, dip_at=3_217)
    page = write_html(result, tmp_path / "r.html").read_text()
    equity, drawdown = plotted(page, "equity")
    values = result.equity.column("equity").to_numpy()
    drawn = numbers(equity["y"])
    assert 100 < len(drawn) <= 202
    assert drawn.min() == values.min() == values[3_217] and drawn.max() == values.max()
    assert drawn[-1] == values[-1]
    assert equity["x"][0] == "2024-01-01 00:00:00", "local time at +08:00, as the log shows"
    peak = np.maximum.accumulate(values)
    assert numbers(drawdown["y"]).min() == pytest.approx((values / peak - 1).min())
    assert numbers(drawdown["y"]).min() < -0.19


# (name, direction, side) of each kind of fill, in the order the charts draw them.
KINDS = [("open long", "Long", "Buy"), ("close long", "Long", "Sell"),
         ("open short", "Short", "Sell"), ("close short", "Short", "Buy")]


def test_short_runs_are_drawn_whole_with_opens_and_closes_apart(tmp_path):
    result = made_result(minutes=300, fills={"BTC_SWAP": 12, "PURR": 3})
    page = write_html(result, tmp_path / "r.html", prices=False).read_text()
    assert len(numbers(plotted(page, "equity")[0]["y"])) == 300
    for code, kinds in (("BTC_SWAP", KINDS), ("PURR", KINDS[:2])):   # a spot pair only goes long
        traces = plotted(page, f"fills-{code}")
        assert [trace["name"] for trace in traces] == [name for name, *_ in kinds], code
        pair = [fill for fill in result.fills.to_pylist() if fill["code"] == code]
        for trace, (name, direction, side) in zip(traces, kinds):
            fills = [fill for fill in pair
                     if (fill["direction"], fill["side"]) == (direction, side)]
            assert numbers(trace["y"]).tolist() == [float(fill["price"]) for fill in fills], name
            assert trace["x"] == [f"{fill['time'].astimezone(CHINA):%Y-%m-%d %H:%M:%S}"
                                  for fill in fills]
            assert trace["text"] == [f"{direction} {side} {fill['size'].normalize():f}"
                                     for fill in fills]
        assert sum(len(trace["x"]) for trace in traces) == len(pair)
    # Each kind its own marker and colour.
    markers = [trace["marker"] for trace in plotted(page, "fills-BTC_SWAP")]
    assert len({marker["symbol"] for marker in markers}) == 4
    assert len({marker["color"] for marker in markers}) == 4
    assert 'class="note"' not in page, "nothing left out, nothing to say"


@pytest.mark.parametrize("drawn, pairs", [
    (report.FILLS_DRAWN, {"PURR": 25_000}),                     # a churn: buys and sells in turn
    (30, {"BTC_SWAP": 100, "PURR": 41}),                        # each pair thinned to its share
    (12, {"BTC_SWAP": 400}),                                    # room for one stretch only
])
def test_busy_runs_keep_every_kind_of_fill_and_its_extremes(tmp_path, monkeypatch, drawn, pairs):
    monkeypatch.setattr(report, "FILLS_DRAWN", drawn)
    result = made_result(minutes=60_000, fills=pairs, seed=3)
    page = write_html(result, tmp_path / "r.html", prices=False).read_text()
    fills = result.fills.to_pylist()
    for code, count in pairs.items():
        traces = plotted(page, f"fills-{code}")
        shown = sum(len(trace["x"]) for trace in traces)
        assert shown <= drawn // len(pairs), "within the pair's share of the markers"
        assert f"Markers for {shown:,} of {count:,} fills" in page
        for trace, (name, direction, side) in zip(traces, KINDS):
            prices = [float(fill["price"]) for fill in fills if fill["code"] == code
                      and (fill["direction"], fill["side"]) == (direction, side)]
            assert trace["name"] == name and prices, "no kind of fill disappears"
            marked = numbers(trace["y"])
            assert marked.min() == min(prices) and marked.max() == max(prices), name
        assert len(traces) == (4 if code.endswith("_SWAP") else 2)


@pytest.mark.parametrize("count, limit, kinds", [
    (10, 100, 4), (1_000, 100, 2), (1_000, 100, 4), (50_000, 20_000, 2), (7, 3, 1),
])
def test_thinned_fills_keep_each_stretchs_extremes_per_kind(count, limit, kinds):
    rng = np.random.default_rng(count)
    times = np.sort(rng.integers(0, 90 * 86_400, count)) * 10**9
    prices = rng.normal(100, 5, count)
    kind = rng.integers(0, kinds, count)
    kept = report.extreme_fill_indices(times, prices, kind, limit)
    if count <= limit:
        assert kept.tolist() == list(range(count))
        return
    assert len(kept) <= limit and np.all(np.diff(kept) > 0), "in fill order, no fill twice"
    # Every stretch of time keeps the lowest and highest price of each kind it holds.
    stretches = limit // (2 * kinds)
    width = -(-(int(times[-1] - times[0]) + 1) // stretches)
    stretch = (times - times[0]) // width
    for which in np.unique(stretch):
        for each in np.unique(kind[stretch == which]):
            rows = np.flatnonzero((stretch == which) & (kind == each))
            assert prices[kept][np.isin(kept, rows)].min() == prices[rows].min()
            assert prices[kept][np.isin(kept, rows)].max() == prices[rows].max()


def test_busy_runs_say_which_round_trips_they_list(tmp_path, monkeypatch):
    monkeypatch.setattr(report, "TRADES_SHOWN", 5)
    result = made_result(minutes=500, fills={"BTC_SWAP": 100, "PURR": 41})
    page = write_html(result, tmp_path / "r.html", prices=False).read_text()
    assert "The first 5 of 70 round trips" in page
    assert len(rows(Tree(page).by_id("trades"))) == 1 + 5


def test_a_run_without_fills_still_has_its_curve_and_statistics(tmp_path):
    result = made_result(minutes=1, fills={})
    page = write_html(result, tmp_path / "r.html").read_text()
    assert len(numbers(plotted(page, "equity")[0]["y"])) == 1
    assert "<p>No fills.</p>" in page and '<p class="note">No round trips.</p>' in page
    assert 'id="stats"' in page and 'id="pair-stats"' not in page and "pair-profit" not in page


class _StopsBeforeTheFirstMinute(Flipper):
    def __on_history_candle__(self, code, batch):
        raise KeyboardInterrupt


@pytest.mark.parametrize("strategy, candles, launched", [
    (Flipper, False, False),                     # built, never launched
    (Flipper, False, True),                      # launch refused: no candle file
    (_StopsBeforeTheFirstMinute, True, True),    # Ctrl-C while the history is handed over
])
def test_a_run_without_minutes_has_a_page_that_says_so(tmp_path, monkeypatch, strategy, candles,
                                                       launched):
    monkeypatch.chdir(tmp_path)
    if candles:
        write_candles(Codes.BTC_SWAP, "2023-12-31 23:50", "2024-01-01 01:00", folder=tmp_path)
    backtest = Backtest(strategy, {"every": 5}, "2024-01-01", "2024-01-01 01:00",
                        [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                        history_size=10, log_level=(LogLevel.Error, LogLevel.Error))
    if launched:
        with pytest.raises((RuntimeError, KeyboardInterrupt)):
            backtest.launche()
    page = write_html(backtest.result(), tmp_path / "r.html").read_text()
    assert report.NO_MINUTES in page and '<p class="period">no minutes</p>' in page
    assert 'id="stats"' in page and 'id="trades"' in page
    assert "<script" in page and 'class="figure"' not in page, "plotly, but no figure to draw"


def test_prices_are_the_opens_of_the_run_from_the_candle_files(tmp_path):
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:58", "2024-01-01 00:05", folder=tmp_path)
    write_candles(Codes.PURR, "2024-01-01 00:00", "2024-01-01 00:03", folder=tmp_path)
    begin, end = datetime(2024, 1, 1, tzinfo=CHINA), datetime(2024, 1, 1, 0, 2, tzinfo=CHINA)
    prices = candle_prices([Codes.BTC_SWAP, Codes.PURR], begin, end, data_dir=tmp_path / "data")
    assert list(prices) == ["BTC_SWAP", "PURR"]
    # File row i opens at 100 + i / 4; BTC_SWAP's file starts two minutes before the run.
    assert prices["BTC_SWAP"].column("price").to_pylist() == [100.5, 100.75, 101.0]
    assert prices["PURR"].column("price").to_pylist() == [100.0, 100.25, 100.5]
    assert prices["PURR"].column("time").to_pylist()[0] == begin

    result = made_result(minutes=3, fills={"BTC_SWAP": 2})
    page = write_html(result, tmp_path / "r.html", prices=prices).read_text()
    line, *markers = plotted(page, "fills-BTC_SWAP")
    assert (line["name"], [m["name"] for m in markers]) == ("price", ["open long", "close long"])
    assert line["x"] == ["2024-01-01 00:00:00", "2024-01-01 00:01:00", "2024-01-01 00:02:00"]
    assert numbers(line["y"]).tolist() == [100.5, 100.75, 101.0]


def test_the_fill_charts_span_the_runs_minutes(tmp_path):
    # Prices from three days before the run to a day after it, as a candle file holds them.
    result = made_result(minutes=300, fills={"BTC_SWAP": 6})
    minutes = np.arange(np.datetime64("2023-12-29T00:00"), np.datetime64("2024-01-02T00:00"))
    prices = {"BTC_SWAP": pa.table({
        "time": pa.array(minutes.astype("datetime64[ns]") - np.timedelta64(8, "h")).cast(
            pa.timestamp("ns", tz="Asia/Shanghai")),
        "price": np.linspace(41_000, 43_000, len(minutes))})}
    page = write_html(result, tmp_path / "r.html", prices=prices).read_text()
    window = ["2024-01-01 00:00:00", "2024-01-01 04:59:00"]
    equity = plotted(page, "equity")[0]
    assert [equity["x"][0], equity["x"][-1]] == window
    assert layout(page, "fills-BTC_SWAP")["xaxis"]["range"] == window
    line = plotted(page, "fills-BTC_SWAP")[0]
    assert (line["name"], line["x"][0], line["x"][-1], len(line["x"])) == ("price", *window, 300)


@pytest.fixture(scope="module")
def run_folder(tmp_path_factory):
    """A real backtest's folder (its candles under data/) and its result."""
    folder = tmp_path_factory.mktemp("run")
    return folder, backtest_result(folder)


@pytest.mark.parametrize("where, prices, line, note", [
    ("run", None, True, ""),                      # data/ under the working directory
    ("elsewhere", "data_dir", True, ""),          # the folder the result names
    ("elsewhere", None, False, ("No prices: the candle file data/swap/BTC_USDC_USDC.feather is "
                                "not there.")),
    ("run", False, False, ""),                    # none asked for
])
def test_prices_are_read_from_the_runs_data_folder(run_folder, tmp_path, monkeypatch, where,
                                                   prices, line, note):
    folder, ran = run_folder
    monkeypatch.chdir(folder if where == "run" else tmp_path)
    # A result of its own: it reads its candles once, from where it is when it first needs them.
    result = Result(ran.fills, ran.orders, ran.equity, initial_equity=ran.initial_equity,
                    data_dir=folder / "data" if prices == "data_dir" else None)
    if prices == "data_dir":
        prices = None
    page = write_html(result, tmp_path / "r.html", prices=prices).read_text()
    traces = plotted(page, "fills-BTC_SWAP")
    assert [trace["name"] for trace in traces] == ["price"] * line + ["open long", "close long"]
    if line:
        # File row 60 opens the run at 00:00 (after ten minutes of history); row 180 is 02:00.
        assert numbers(traces[0]["y"]).tolist() == [open_of(row) for row in range(60, 181)]
        assert traces[0]["x"][0] == "2024-01-01 00:00:00"
    # The buy-and-hold line reads the same files, and says so first when they are not there.
    assert re.findall('<p class="note">(.*?)</p>', page) == (
        [f"No buy-and-hold line. {note}", note] if note else [])
    assert [trace["name"] for trace in plotted(page, "equity")] == [
        "equity", *["buy and hold"] * (not note), "drawdown"]


def test_a_backtest_with_a_data_dir_reports_the_prices_of_that_folder(run_folder, tmp_path,
                                                                      monkeypatch):
    folder, _ = run_folder
    monkeypatch.chdir(tmp_path)
    backtest = Backtest(Flipper, {"every": 5}, "2024-01-01", "2024-01-01 02:00",
                        [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                        history_size=10, log_level=(LogLevel.Error, LogLevel.Error),
                        data_dir=os.path.relpath(folder / "data"))
    backtest.launche()
    result = backtest.result()
    # Absolute: taken from where the backtest was built, not from where the report is written.
    assert os.path.isabs(result.data_dir)
    assert os.path.samefile(result.data_dir, folder / "data")
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    line = plotted(write_html(result, tmp_path / "r.html").read_text(), "fills-BTC_SWAP")[0]
    assert line["name"] == "price"
    assert numbers(line["y"]).tolist() == [open_of(row) for row in range(60, 181)]


def test_the_page_needs_nothing_from_the_network(tmp_path):
    page = write_html(made_result(), tmp_path / "r.html").read_text()
    assert not re.search(r"<(script|link|img|iframe)[^>]+(src|href)=", page)
    assert page.count("<script") == 1 + 5, "plotly itself, then one call per figure"
    assert len(page) < 6_000_000


# --- the page in a browser ------------------------------------------------------------------

CHROMIUM = shutil.which("chromium")


def backtest_result(folder):
    """The result of a real backtest: Flipper trading BTC_SWAP for two hours."""
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=folder)
    here = os.getcwd()
    os.chdir(folder)
    try:
        backtest = Backtest(Flipper, {"every": 5}, "2024-01-01", "2024-01-01 02:00",
                            [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                            history_size=10, log_level=(LogLevel.Error, LogLevel.Error))
        backtest.launche()
    finally:
        os.chdir(here)
    return backtest.result()


@pytest.mark.parametrize("code, content, note", [
    ("BTC_SWAP", b"not arrow",
     r"No prices: the candle file .*/swap/BTC_USDC_USDC\.feather cannot be read "
     r"\(ArrowInvalid: .+\)\."),
    ("NOPE_SWAP", None, r"No prices: NOPE_SWAP is not a pair of the catalogue\."),
])
def test_candles_that_cannot_be_read_leave_a_note(tmp_path, code, content, note):
    result = made_result(minutes=60, fills={"BTC_SWAP": 4}, data_dir=tmp_path / "data")
    result.fills = result.fills.set_column(
        1, "code", pa.array([code] * result.fills.num_rows, pa.string()))
    if content is not None:
        (tmp_path / "data" / "swap").mkdir(parents=True)
        (tmp_path / "data" / "swap" / "BTC_USDC_USDC.feather").write_bytes(content)
    page = write_html(result, tmp_path / "r.html").read_text()
    assert [trace["name"] for trace in plotted(page, f"fills-{code}")] == [
        name for name, *_ in KINDS], "the fills, without a price line"
    (shown,) = re.findall('<p class="note">(.*?)</p>', page)
    assert re.fullmatch(note, shown), shown


# Run after the page's own scripts: marks each header cell with whether it can be seen, or is
# cut off by the edge of its table's scrolling box.
SEEN = """<script>
window.addEventListener("load", () => {
  for (const cell of document.querySelectorAll("th")) {
    const box = (cell.closest(".wide") || document.body).getBoundingClientRect();
    cell.dataset.seen = cell.getBoundingClientRect().right <= box.right + 0.5 ? "yes" : "no";
  }
});
</script>"""


# Run after plotly drew the figures: each figure's traces as plotly holds them in the browser,
# typed arrays decoded, in the figure's data-drawn attribute.
DRAWN = """<script>
window.addEventListener("load", () => {
  for (const figure of document.querySelectorAll(".js-plotly-plot")) {
    figure.dataset.drawn = JSON.stringify(figure.data.map(trace => ({
      name: trace.name, x: Array.from(trace.x), y: Array.from(trace.y)})));
  }
});
</script>"""


def browse(path):
    """The DOM that headless Chromium builds from the page at `path` in a window 1,920 pixels
    wide, after its scripts ran."""
    if CHROMIUM is None:
        pytest.skip("chromium is not installed: tools/setup.sh installs it")
    seen = path.with_name(f"seen-{path.name}")
    page = path.read_text(encoding="utf-8")
    seen.write_text(page.replace("</body>", SEEN + DRAWN + "</body>"), encoding="utf-8")
    # The virtual time budget runs the page's scripts to their end without waiting in real time.
    dom = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--virtual-time-budget=30000",
         "--window-size=1920,1080", "--dump-dom", seen.as_uri()],
        capture_output=True, text=True, timeout=300, check=True).stdout
    return Tree(dom)


def render(result, folder):
    """The result and the DOM that headless Chromium builds from its report."""
    return result, browse(write_html(result, folder / "report.html"))


@pytest.fixture(scope="module")
def made_page(tmp_path_factory):
    """A result made by hand with every kind of statistic, and its page."""
    result = made_result(minutes=900, fills={"BTC_SWAP": 30, "PURR": 11})
    return render(result, tmp_path_factory.mktemp("made"))


@pytest.fixture(scope="module")
def backtest_page(tmp_path_factory):
    """The result of a real backtest, knowing where its candles are, and its page."""
    folder = tmp_path_factory.mktemp("backtest")
    result = backtest_result(folder)
    return render(Result(result.fills, result.orders, result.equity,
                         initial_equity=result.initial_equity, data_dir=folder / "data"), folder)


@pytest.fixture(params=["made_page", "backtest_page"])
def rendered(request):
    return request.getfixturevalue(request.param)


def test_every_figure_is_drawn(rendered):
    result, tree = rendered
    stats = result.stats()
    figures = {node.attrs["data-figure"]: node
               for node in tree.all(lambda node: "data-figure" in node.attrs)}
    codes = list(stats["pairs"])
    assert list(figures) == ["equity", "monthly-returns", "pair-profit",
                             *(f"fills-{code}" for code in codes)]
    for name, figure in figures.items():
        assert with_class(figure, "main-svg"), f"{name}: plotly drew no svg"
    # The equity and its drawdown, and buy and hold when the result has its market's prices.
    assert len(with_class(figures["equity"], "trace")) == 2 + (result.benchmark is not None)
    # One bar per pair in each of the two bar traces; one marker per fill.
    bars = with_class(figures["pair-profit"], "bars")
    assert len(bars) == 2
    assert all(len(with_class(trace, "point")) == len(codes) for trace in bars)
    fills = result.fills.column("code").to_pylist()
    for code in codes:
        markers = [node for node in with_class(figures[f"fills-{code}"], "point")
                   if node.tag == "path"]
        assert len(markers) == fills.count(code) > 0, code


def test_the_statistics_shown_are_the_results(rendered):
    result, tree = rendered
    stats = result.stats()
    table = tree.by_id("stats")
    cells = {cell.attrs["data-stat"]: cell for cell in table.walk() if "data-stat" in cell.attrs}
    assert set(cells) == set(stats) - {"pairs"}
    for key, cell in cells.items():
        assert same(decoded(cell.attrs["data-value"], stats[key]), stats[key]), key

    per_pair = [cell for cell in tree.by_id("pair-stats").walk() if "data-pair" in cell.attrs]
    assert {(cell.attrs["data-pair"], cell.attrs["data-stat"]) for cell in per_pair} == {
        (code, key) for code, values in stats["pairs"].items() for key in values}
    for cell in per_pair:
        expected = stats["pairs"][cell.attrs["data-pair"]][cell.attrs["data-stat"]]
        assert same(decoded(cell.attrs["data-value"], expected), expected)


def test_the_statistics_read_as_figures(made_page):
    result, tree = made_page
    stats = result.stats()
    shown = {cell.attrs["data-stat"]: cell.all_text() for cell in tree.by_id("stats").walk()
             if "data-stat" in cell.attrs}
    assert (shown["final_equity"], shown["max_drawdown"], shown["sortino"], shown["fills"],
            shown["profit_factor"], shown["max_drawdown_duration"]) == (
        f"{stats['final_equity'].normalize():,f}", "-20.00 %", "–", "41", "∞", "05:03")


def test_the_trades_are_listed_in_local_time(rendered):
    result, tree = rendered
    listed = rows(tree.by_id("trades"))
    assert len(listed) == 1 + result.trades.num_rows > 1
    header = [cell.all_text() for cell in listed[0].children]
    # The net profit first after the columns that name the trade, then the table's order.
    columns = result.trades.column_names
    assert header == ["code", "direction", "net_profit",
                      *(name for name in columns[2:] if name != "net_profit")]
    first = dict(zip(header, (cell.all_text() for cell in listed[1].children)))
    trade = result.trades.slice(0, 1).to_pylist()[0]
    assert first["entry_time"] == trade["entry_time"].astimezone(CHINA).strftime("%Y-%m-%d %H:%M")
    assert Decimal(first["entry_price"].replace(",", "")) == trade["entry_price"]


def test_a_churn_shows_both_sides(tmp_path):
    # A spot pair bought and sold in turn, more often than the page marks fills.
    churn = made_result(minutes=60_000, fills={"PURR": 25_000}, seed=3)
    assert churn.fills.num_rows > report.FILLS_DRAWN
    _, tree = render(churn, tmp_path)
    figure = next(node for node in tree.all(lambda node: node.attrs.get("data-figure")
                                            == "fills-PURR"))
    legend = [node.all_text() for node in with_class(figure, "legendtext")]
    assert legend == ["open long", "close long"]
    traces = with_class(figure, "trace")
    drawn = [len([node for node in with_class(trace, "point") if node.tag == "path"])
             for trace in traces]
    assert len(drawn) == 2 and min(drawn) > 1_000, drawn
    note = with_class(figure, "note")[0].all_text()
    assert note.startswith(f"Markers for {sum(drawn):,} of 25,000 fills: ")


def seen_columns(table):
    """The header cells of a table and whether a 1,920 pixel wide window shows each."""
    return {cell.all_text(): cell.attrs["data-seen"] == "yes"
            for cell in table.walk() if cell.tag == "th"}


def test_the_net_profit_of_the_round_trips_is_in_sight(backtest_page):
    _, tree = backtest_page
    columns = seen_columns(tree.by_id("trades"))
    assert list(columns)[:3] == ["code", "direction", "net_profit"]
    assert all(columns.values()), f"the page's width holds every column: {columns}"


def test_the_ranked_metric_of_a_sweep_is_in_sight(tmp_path):
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=tmp_path)
    swept = sweep(Flipper, {"every": [3, 5], "spare": [1, 2]}, begin="2024-01-01",
                  end="2024-01-01 02:00",
                  symbols=[(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                  history_size=10, data_dir=tmp_path / "data", metric="exposure",
                  backend="serial", progress=False)
    tree = browse(write_sweep_html(swept, tmp_path / "sweep.html"))
    columns = seen_columns(tree.by_id("runs"))
    # A run's whole traceback and its daily returns are kept for the table files, not shown
    # in a cell.
    names = [name for name in swept.table.column_names
             if name not in ("traceback", "daily_returns")]
    assert list(columns) == [*names[:names.index("symbols") + 1], "exposure",
                             *(name for name in names[names.index("symbols") + 1:]
                               if name != "exposure")]
    assert columns["exposure"] and columns["symbols"]
    assert not all(columns.values()), "a sweep's table is wider than the window"


def figure_node(tree, div_id):
    return next(iter(tree.all(lambda node: node.attrs.get("data-figure") == div_id)))


def drawn_traces(figure):
    """The traces plotly holds for a figure's section in the browser."""
    return json.loads(with_class(figure, "js-plotly-plot")[0].attrs["data-drawn"])


def test_buy_and_hold_is_drawn_over_the_equity(backtest_page):
    result, tree = backtest_page
    figure = figure_node(tree, "equity")
    assert [node.all_text() for node in with_class(figure, "legendtext")] == [
        "equity", "buy and hold", "drawdown"]
    traces = {trace["name"]: trace for trace in drawn_traces(figure)}
    # All of the initial equity in BTC_SWAP at the first minute's open, file row 60, held to
    # 02:00, row 180.
    expected = [float(result.initial_equity) * open_of(row) / open_of(60)
                for row in range(60, 181)]
    assert traces["buy and hold"]["y"] == pytest.approx(expected, rel=1e-12)
    assert traces["buy and hold"]["x"] == traces["equity"]["x"]
    assert result.stats()["benchmark_return"] == pytest.approx(open_of(180) / open_of(60) - 1)


def test_without_the_prices_of_its_pairs_the_equity_chart_says_why(run_folder, tmp_path):
    _, made = run_folder
    result = Result(made.fills, made.orders, made.equity, initial_equity=made.initial_equity,
                    data_dir=tmp_path / "gone")
    # The line follows the result's benchmark, whatever prices the fill charts are given.
    page = write_html(result, tmp_path / "r.html", prices=False).read_text()
    assert [trace["name"] for trace in plotted(page, "equity")] == ["equity", "drawdown"]
    assert re.findall('<p class="note">(.*?)</p>', page) == [
        f"No buy-and-hold line. No prices: the candle file {tmp_path}/gone/swap/"
        "BTC_USDC_USDC.feather is not there."]


# Equity rows at UTC+08:00 over two years; a month's last row closes it.
MONTH_ENDS = [
    ("2023-11-15 00:00", 1000.0),
    ("2023-11-30 23:59", 1100.0),      # November: +10 %
    ("2023-12-31 23:59", 990.0),       # December: -10 %, the year 990 / 1000: -1 %
    ("2024-01-01 00:00", 5000.0),      # 2023-12-31 16:00 UTC, but January here
    ("2024-01-31 23:59", 1089.0),      # January: +10 % on December's 990
    ("2024-02-29 23:59", 1089.0),      # February: 0
    ("2024-03-10 12:00", 1306.8),      # March: +20 %, the year 1306.8 / 990: +32 %
]
RED, GREEN = "rgb(165,0,38)", "rgb(0,104,55)"
GRID = {"2023": {"Nov": 0.1, "Dec": -0.1, "Year": -0.01},
        "2024": {"Jan": 0.1, "Feb": 0.0, "Mar": 0.2, "Year": 0.32}}


def month_end_result():
    result = made_result(minutes=1, fills={})
    times = [nanos(at(text)) for text, _ in MONTH_ENDS]
    values = [value for _, value in MONTH_ENDS]
    result.equity = pa.table({
        "time": pa.array(times, pa.int64()).cast(pa.timestamp("ns", tz="Asia/Shanghai")),
        "equity": values, "cash": values, "margin": values, "pnl": values})
    result.initial_equity = Decimal(1000)
    return result


def test_the_monthly_returns_grid_has_a_cell_per_month_of_the_run(tmp_path):
    _, tree = render(month_end_result(), tmp_path)
    page = (tmp_path / "report.html").read_text()
    months = [*"Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split(), "Year"]
    (cells,) = plotted(page, "monthly-returns")
    assert (cells["type"], cells["x"], cells["y"]) == ("heatmap", months, ["2023", "2024"])
    expected = [[GRID[year].get(month) for month in months] for year in ("2023", "2024")]
    assert [[None if value is None else pytest.approx(value, abs=1e-12) for value in row]
            for row in expected] == cells["z"]
    # Diverging around 0, red to green, months outside the run without a colour.
    scale = cells["colorscale"]
    assert (cells["zmid"], scale[0], scale[-1]) == (0, [0, RED], [1, GREEN])

    # As the browser shows them: each text at the crossing of its month and its year.
    figure = figure_node(tree, "monthly-returns")
    labels = [node for node in figure.walk() if node.tag == "text"
              and node.attrs.get("data-unformatted") in (*months, "2023", "2024")]
    columns = {node.all_text(): translation(node)[0] for node in labels
               if node.all_text() in months}
    rows = {node.all_text(): translation(node)[1] for node in labels
            if node.all_text() in ("2023", "2024")}
    margin = layout(page, "monthly-returns")["margin"]
    shown = {}
    for node in figure.walk():
        if node.tag == "text" and "data-notex" in node.attrs:
            x = float(node.attrs["x"]) + margin["l"]
            y = float(node.attrs["y"]) + margin["t"]
            month = min(columns, key=lambda name: abs(columns[name] - x))
            year = min(rows, key=lambda name: abs(rows[name] - y))
            shown.setdefault(year, {})[month] = node.all_text()
    assert shown == {year: {month: stat_text(value, "percent") for month, value in row.items()}
                     for year, row in GRID.items()}


def translation(node):
    """Where an axis label is drawn: its translate(x, y) plus its own x and y."""
    dx, dy = map(float, re.search(r"translate\(([-\d.]+),([-\d.]+)\)",
                                  node.attrs["transform"]).groups())
    return dx + float(node.attrs.get("x", 0)), dy + float(node.attrs.get("y", 0))
