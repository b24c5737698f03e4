"""quorix walk-forward, run as a user runs it: in a subprocess, in a folder with a strategy file
and candle files."""

import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from candles import write_candles
from quorix import Codes, walk_forward
from quorix.walk_forward import fold_texts
from report_pages import Tree, rows

STRATEGY = f'''
import sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import strategies


class Trader(strategies.Flipper):
    """Flips BTC_SWAP."""
'''
PAIR = (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)
RUN = ["--space", '{"every": [3, 5, 7]}', "--begin", "2024-01-01", "--end", "2024-01-01 10:00",
       "--train", "3H", "--test", "2H", "--history", "10", "--pair",
       "BTC_SWAP:0.00045:0.00015:20", "--metric", "total_return"]


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "trader.py").write_text(STRATEGY)
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 11:00", folder=tmp_path)
    return tmp_path


def quorix(folder, *args):
    return subprocess.run([sys.executable, "-m", "quorix", *args], cwd=folder,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "RAY_USAGE_STATS_ENABLED": "0"})


def replaced(args, option, value):
    index = args.index(option)
    return [*args[:index + 1], value, *args[index + 2:]]


@pytest.mark.parametrize("args, message", [
    (replaced(RUN, "--train", "3M"), "argument --train: not a positive span such as 90D, 4W, "
     "12H or 30min (a whole number of weeks, days, hours or minutes): '3M'"),
    (replaced(RUN, "--test", "0D"), "argument --test: not a positive span such as 90D, 4W, "
     "12H or 30min (a whole number of weeks, days, hours or minutes): '0D'"),
    ([*RUN, "--step", "1H"], "step (1H) must be at least test (2H): test windows that overlap "
     "cannot be chained into one equity curve"),
    (replaced(RUN, "--end", "2024-01-01 04:00"), "no fold fits between 2024-01-01 00:00 and "
     "2024-01-01 04:00: a fold needs 3H of training and 2H of test, 5H in all, and the "
     "walk-forward has 4H"),
    ([*RUN, "--address", "127.0.0.1:1"],
     "--address names a Ray cluster: it needs --backend ray"),
    (RUN[2:], "the following arguments are required: --space"),
])
def test_bad_usage_is_one_line_and_status_2(folder, args, message):
    done = quorix(folder, "walk-forward", "trader.py", *args)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        f"quorix walk-forward: error: {message} (see quorix walk-forward --help)"]
    assert done.stdout == ""


def test_help_names_the_windows(folder):
    done = quorix(folder, "walk-forward", "--help")
    assert done.returncode == 0
    for option in ("--space", "--train", "--test", "--step", "--anchored", "--report"):
        assert option in done.stdout
    assert "walk-forward" in quorix(folder, "--help").stdout


def test_a_walk_forward_writes_its_folds_curve_and_page(folder):
    done = quorix(folder, "walk-forward", "trader.py", *RUN, "--backend", "serial",
                  "--out", "walk", "--report", "walk.html")
    assert done.returncode == 0, done.stderr
    assert "quorix walk-forward: 3 folds in" in done.stderr
    assert "Folds chosen by total_return" in done.stdout
    import strategies

    walked = walk_forward(strategies.Flipper, {"every": [3, 5, 7]}, begin="2024-01-01",
                          end="2024-01-01 10:00", train="3H", test="2H", history_size=10,
                          symbols=[PAIR], metric="total_return", backend="serial",
                          data_dir=folder / "data", progress=False)
    assert pq.read_table(folder / "walk" / "folds.parquet").equals(walked.folds)
    assert pq.read_table(folder / "walk" / "equity.parquet").equals(walked.equity)
    assert (folder / "walk" / "folds.csv").read_text().startswith("\"fold\",\"train_begin\"")
    page = Tree((folder / "walk.html").read_text())
    shown = [[cell.all_text() for cell in row.children] for row in rows(page.by_id("folds"))]
    assert shown == [fold_texts(walked)[0], *fold_texts(walked)[1]]
    assert [node.attrs["data-figure"] for node in page.all(lambda node: "figure" in
                                                          node.classes())] == ["equity", "samples"]
