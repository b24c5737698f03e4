"""What a notebook shows: a Result's headline statistics and a SweepResult's best runs as HTML
tables, and the report's charts as plotly Figures."""

import json
import os
import re
from decimal import Decimal

import plotly.graph_objects as go
import pytest

from candles import write_candles
from quorix import Backtest, Codes, LogLevel, report, sweep
from quorix.report import STATS, figures, stat_text, write_html
from report_pages import Tree, layout, numbers, plotted, rows
from strategies import Flipper

PAIR = (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)
KINDS = {stat.key: stat for stat in STATS}


def cells(page):
    """The texts of each row of the HTML table of `page`, and of the paragraph after it."""
    tree = Tree(page)
    (table,) = tree.all(lambda node: node.tag == "table")
    notes = [node.all_text() for node in tree.all(lambda node: node.tag == "p")]
    return [[cell.all_text() for cell in row.children] for row in rows(table)], notes


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """A real backtest's folder (its candles under data/) and its result: Flipper trading
    BTC_SWAP for two hours, from that folder."""
    folder = tmp_path_factory.mktemp("run")
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=folder)
    here = os.getcwd()
    os.chdir(folder)
    try:
        backtest = Backtest(Flipper, {"every": 5}, "2024-01-01", "2024-01-01 02:00", [PAIR],
                            history_size=10, log_level=(LogLevel.Error, LogLevel.Error))
        backtest.launche()
    finally:
        os.chdir(here)
    return folder, backtest.result()


def test_a_result_shows_its_headline_statistics(run):
    _, result = run
    stats = result.stats()
    shown, notes = cells(result._repr_html_())
    keys = ["total_return", "cagr", "sharpe", "max_drawdown", "fills", "round_trips", "fees",
            "final_equity"]
    assert shown == [[KINDS[key].label, stat_text(stats[key], KINDS[key].kind)] for key in keys]
    assert stats["fills"] > 10 and ["Fills", f"{stats['fills']}"] in shown
    assert notes == ["2024-01-01 00:00 – 2024-01-01 02:00"]


def test_a_result_without_minutes_says_so_and_has_no_figures(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = Backtest(Flipper, {"every": 5}, "2024-01-01", "2024-01-01 01:00", [PAIR],
                      history_size=10, log_level=(LogLevel.Error, LogLevel.Error)).result()
    shown, notes = cells(result._repr_html_())
    assert notes == [report.NO_MINUTES]
    assert dict(shown)["Fills"] == "0" and dict(shown)["Sharpe ratio"] == "–"
    assert figures(result) == {}


def comparable(traces):
    """Traces with their values as lists: a Figure's JSON writes numpy arrays as typed arrays
    (base64), the page as plain lists."""
    return [{key: numbers(value).tolist() if key == "y" else value
             for key, value in trace.items()} for trace in traces]


def figure_ids(page):
    return re.findall(r'data-figure="([^"]+)"', page)


@pytest.mark.parametrize("prices", [None, False], ids=["from the data folder", "none"])
def test_figures_are_the_charts_the_page_draws(run, tmp_path, monkeypatch, prices):
    folder, result = run
    monkeypatch.chdir(folder)
    page = write_html(result, tmp_path / "r.html", prices=prices).read_text()
    drawn = figures(result, prices=prices)
    assert list(drawn) == figure_ids(page) == ["equity", "monthly-returns", "pair-profit",
                                               "fills-BTC_SWAP"]
    for div_id, figure in drawn.items():
        assert isinstance(figure, go.Figure)
        spec = json.loads(figure.to_json())
        assert comparable(spec["data"]) == comparable(plotted(page, div_id)), div_id
        assert spec["layout"] == layout(page, div_id), div_id
    names = [trace.name for trace in drawn["fills-BTC_SWAP"].data]
    assert names == ["price"] * (prices is None) + ["open long", "close long"]


def test_a_sweep_shows_its_best_runs_with_the_users_texts_escaped(tmp_path):
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=tmp_path)
    labels = ["<b>", "a & b", "x", "y"]
    swept = sweep(Flipper, {"every": [2, 3, 4, 5, 6, 7], "label": labels},
                  begin="2024-01-01", end="2024-01-01 02:00", symbols=[PAIR], history_size=10,
                  data_dir=tmp_path / "data", metric="total_return", backend="serial",
                  progress=False)
    page = swept._repr_html_()
    assert "<b>" not in page and "&lt;b&gt;" in page and "a &amp; b" in page
    shown, notes = cells(page)
    head, *body = shown
    assert head == ["run", "every", "label", "total_return", "sharpe", "max_drawdown", "fills",
                    "error"]
    table = swept.table
    ranking = swept.ranking()[:20]
    assert [int(row[0]) for row in body] == ranking
    for row, index in zip(body, ranking):
        assert row[2] == labels[index % len(labels)]
        assert row[3] == stat_text(table.column("total_return")[index].as_py(), "percent")
        assert row[6] == str(table.column("fills")[index].as_py())
        assert row[7] == ""
    assert len({row[3] for row in body}) > 1, "the runs differ, so the order is tested"
    assert notes == [("Ranked by total_return (larger is better): the best 20 of 24 runs, "
                      "0 failed.")]
