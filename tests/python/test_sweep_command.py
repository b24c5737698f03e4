"""quorix sweep, run as a user runs it: in a subprocess, in a folder with a strategy file and
candle files."""

import json
import os
import shlex
import socket
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow.csv as csv
import pyarrow.parquet as pq
import pytest

from candles import write_candles
from quorix import Codes, sweep
from quorix.report import iso_duration, stat_text
from quorix.sweep import METRICS
from report_pages import Tree, plotted
from terminal import run_on_terminal

# The tests' Faulty strategy, as a file of the user's.
STRATEGY = f'''
import sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import strategies


class Trader(strategies.Faulty):
    """Flips BTC_SWAP, and fails when told to."""
'''
FILES = {"trader.py": STRATEGY, "broken.py": "import no_such_module_anywhere\n"}
GRID = {"every": [3, 5, 7], "at": [20, 200], "fault": ["raise"]}
PAIR = (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)
RUN = ["--begin", "2024-01-01", "--end", "2024-01-01 02:00", "--history", "10",
       "--pair", "BTC_SWAP:0.00045:0.00015:20", "--metric", "total_return"]


@pytest.fixture
def folder(tmp_path):
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=tmp_path)
    return tmp_path


def quorix(folder, *args, **env):
    return subprocess.run([sys.executable, "-m", "quorix", *args], cwd=folder,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "RAY_USAGE_STATS_ENABLED": "0", **env})


def one_line(text):
    lines = text.splitlines()
    assert len(lines) == 1, text
    return lines[0]


def grid(value):
    return ["--grid", json.dumps(value)]


@pytest.mark.parametrize("args, message", [
    (["trader.py", *RUN], "the following arguments are required: --grid"),
    (["trader.py", *grid(GRID)[:1], "{every: [3]}", *RUN], "--grid is not JSON"),
    (["trader.py", *grid(3), *RUN], "--grid must be a JSON object of value lists or a list"),
    (["trader.py", *grid({}), *RUN], "the grid is empty"),
    (["trader.py", *grid({"every": 3}), *RUN], "grid['every'] must be a list of values"),
    (["trader.py", *grid([{"every": 3}, 4]), *RUN], "grid[1] is a int, not a dict"),
    (["trader.py", *grid(GRID), *RUN, "--metric", "profit"], "argument --metric: invalid choice"),
    (["trader.py", *grid(GRID), *RUN, "--backend", "threads"], "argument --backend: invalid"),
    (["trader.py", *grid(GRID), *RUN, "--workers", "0"], "not a number of workers: '0'"),
    (["trader.py", *grid(GRID), *RUN, "--address", "127.0.0.1:6379"],
     "--address names a Ray cluster: it needs --backend ray"),
    (["trader.py", *grid(GRID), *RUN, "--data", "nowhere"], "no candle folder nowhere"),
    (["trader.py", *grid(GRID), *RUN, "--timeout", "0"],
     "argument --timeout: not a positive number of seconds: '0'"),
    (["trader.py", *grid(GRID), *RUN, "--timeout", "nan"],
     "argument --timeout: not a positive number of seconds: 'nan'"),
    (["trader.py", *grid(GRID), *RUN, "--connect-timeout", "soon"],
     "argument --connect-timeout: not a positive number of seconds: 'soon'"),
    (["trader.py", *grid(GRID), *RUN, "--timeout", "2", "--backend", "serial"],
     "--timeout needs --backend processes or ray: a serial run cannot be ended"),
    (["trader.py", *grid(GRID), *RUN, "--pair", "BTCSWAP:0.1:0.1"],
     "unknown pair code 'BTCSWAP'"),
    (["trader.py", *grid(GRID), *RUN, "--end", "2023-12-31"],
     "the window does not begin before it ends: 2024-01-01 - 2023-12-31"),
    (["missing.py", *grid(GRID), *RUN], "no such file: missing.py"),
    (["trader.py:Missing", *grid(GRID), *RUN], "trader.py has no class Missing"),
])
def test_bad_usage_is_one_line_and_status_2(folder, args, message):
    done = quorix(folder, "sweep", *args)
    assert done.returncode == 2, done.stderr
    line = one_line(done.stderr)
    assert line.startswith("quorix sweep: error: ") and message in line, line
    assert done.stdout == ""


def test_help_lists_the_sweep(folder):
    done = quorix(folder, "--help")
    assert done.returncode == 0 and "sweep" in done.stdout
    done = quorix(folder, "sweep", "--help")
    assert done.returncode == 0 and done.stdout.startswith("usage: quorix sweep ")
    assert "--grid JSON" in done.stdout and "--backend {processes,ray,serial}" in done.stdout


def test_a_sweep_writes_its_table_report_and_logs_and_prints_the_best_runs(folder):
    done = quorix(folder, "sweep", "trader.py", *grid(GRID), *RUN, "--workers", "2",
                  "--out", "out", "--report", "out/sweep.html", "--log-dir", "logs")
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[0].startswith("quorix sweep: 6 runs, 3 failed, in ")

    # The same sweep through the API, in this process.
    expected = sweep(str(folder / "trader.py"), GRID, begin="2024-01-01",
                     end="2024-01-01 02:00", symbols=[PAIR],
                     history_size=10, data_dir=folder / "data", metric="total_return",
                     backend="serial", progress=False)
    table = pq.read_table(folder / "out" / "sweep.parquet")
    assert table.drop_columns(["wall_seconds"]).equals(
        expected.table.drop_columns(["wall_seconds"]))
    assert table.column("error").to_pylist() == [
        "ValueError: no signal at minute 20", None] * 3

    text = csv.read_csv(folder / "out" / "sweep.csv",
                        convert_options=csv.ConvertOptions(strings_can_be_null=True))
    assert text.num_rows == 6 and text.column_names == table.column_names
    tracebacks = table.column("traceback").to_pylist()
    assert [value is None for value in tracebacks] == [False, True] * 3
    assert text.column("traceback").to_pylist() == tracebacks, "whole, over its lines"
    # A run's daily returns as a JSON list, which CSV has no type for; null for a failed run.
    assert [None if value is None else json.loads(value)
            for value in text.column("daily_returns").to_pylist()] == table.column(
                "daily_returns").to_pylist()
    assert tracebacks[0].endswith("ValueError: no signal at minute 20\n")
    # A failed run's log ends with its traceback, whether or not --traceback is given.
    assert (folder / "logs" / "run-00000.log").read_text().endswith(tracebacks[0])
    assert text.column("max_drawdown_duration").to_pylist() == [
        None if value is None else iso_duration(value)
        for value in table.column("max_drawdown_duration").to_pylist()]

    # Standard output: the best runs first, then the failed ones.
    rows = [line.split("│")[1:-1] for line in done.stdout.splitlines() if line.startswith("│")]
    runs = [int(cells[0]) for cells in rows if cells[0].strip()]
    assert runs == expected.ranking()

    logs = sorted(path.name for path in (folder / "logs").iterdir())
    assert logs == [f"run-{index:05d}.log" for index in range(6)]
    assert "('at', 200), ('every', 5)" in (folder / "logs" / "run-00003.log").read_text()

    page = (folder / "out" / "sweep.html").read_text()
    (heatmap,) = plotted(page, "heatmap")
    assert heatmap["x"] == ["3", "5", "7"] and heatmap["y"] == ["20", "200"]
    returns = table.column("total_return").to_pylist()
    assert heatmap["z"] == [[None] * 3, [returns[1], returns[3], returns[5]]]
    tree = Tree(page)
    order = [int(node.attrs["data-run"]) for node in tree.root.walk() if node.tag == "tr"
             and "data-run" in node.attrs]
    assert order == expected.ranking()
    values = {(int(node.parent.attrs["data-run"]), node.attrs["data-column"]):
              json.loads(node.attrs["data-value"])
              for node in tree.root.walk() if "data-column" in node.attrs}
    assert values[1, "total_return"] == returns[1]
    assert values[0, "error"] == "ValueError: no signal at minute 20"
    assert os.path.getsize(folder / "out" / "sweep.html") > 1_000_000, "plotly is inline"


def test_the_ray_backend_gives_the_same_table(folder):
    done = quorix(folder, "sweep", "trader.py", *grid(GRID), *RUN, "--backend", "ray",
                  "--workers", "2", "--out", "ray")
    assert done.returncode == 0, done.stderr
    serial = quorix(folder, "sweep", "trader.py", *grid(GRID), *RUN, "--backend", "serial",
                    "--out", "serial")
    assert serial.returncode == 0, serial.stderr
    tables = [pq.read_table(folder / name / "sweep.parquet").drop_columns(["wall_seconds"])
              for name in ("ray", "serial")]
    assert tables[0].equals(tables[1])


def test_an_address_where_no_cluster_listens_fails_at_once_with_one_line(folder):
    with socket.socket() as unused:   # a loopback port that nothing listens on
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    done = quorix(folder, "sweep", "trader.py", *grid(GRID), *RUN, "--backend", "ray",
                  "--address", f"127.0.0.1:{port}", "--connect-timeout", "1")
    assert done.returncode == 1
    assert one_line(done.stderr) == (f"quorix sweep: error: ConnectionError: cannot reach a Ray "
                                     f"cluster at 127.0.0.1:{port} within 1 s")


def test_every_run_failed_is_status_1(folder):
    done = quorix(folder, "sweep", "trader.py", *grid({"every": [3, 5], "fault": ["raise"]}),
                  *RUN, "--backend", "serial", "--out", "out")
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[-1] == ("quorix sweep: error: every run failed; run 0: ValueError: no signal "
                         "at minute 30")
    assert (folder / "out" / "sweep.parquet").exists(), "the table is written all the same"


def test_a_strategy_file_that_fails_to_import_is_status_1(folder):
    done = quorix(folder, "sweep", "broken.py", *grid(GRID), *RUN)
    assert done.returncode == 1
    assert one_line(done.stderr) == (
        "quorix sweep: error: loading broken.py failed: "
        "ModuleNotFoundError: No module named 'no_such_module_anywhere'")


def test_a_terminal_gets_the_progress_bar_of_the_runs(folder):
    shown, table = run_on_terminal(
        ["sweep", "trader.py", *grid(GRID), *RUN, "--workers", "2"], folder)
    assert "runs" in shown and "━" in shown, shown
    assert "6/6" in shown and "3 failed" in shown, shown
    assert "Best runs by total_return" in table and "6/6" not in table


def test_the_sweep_ends_with_the_command_line_that_runs_its_best_run_alone(folder, tmp_path):
    # Texts a shell would split or expand unquoted: a folder with a space, a value with quotes.
    (folder / "data").rename(folder / "my data")
    note = """it's "one" $HOME; a note long enough to squeeze the table's columns"""
    options = ["--begin", "2024-01-01", "--end", "2024-01-01 02:00", "--history", "10",
               "--pair", "BTC_SWAP:0.00045:0.00015:20", "--data", "my data", "--margin", "1500",
               "--slippage", "0.0005", "--fill-model", "range"]
    # A narrow terminal: the other columns give way, the metric keeps its whole text.
    done = quorix(folder, "sweep", "trader.py", *grid({"every": [3, 4, 5, 7], "note": [note]}),
                  *options, "--metric", "total_return", "--backend", "serial", "--out", "out",
                  COLUMNS="60")
    assert done.returncode == 0, done.stderr
    table = pq.read_table(folder / "out" / "sweep.parquet")
    returns = table.column("total_return").to_pylist()
    best = returns.index(max(returns))
    for value in returns:
        assert any(stat_text(value, "percent") in line for line in done.stdout.splitlines()), (
            done.stdout)

    *_, title, command = done.stdout.splitlines()
    assert title == f"Run {best} alone:"
    assert command == shlex.join([
        "quorix", "run", "trader.py", "--params",
        json.dumps({"every": [3, 4, 5, 7][best], "note": note}), "--begin", "2024-01-01",
        "--end", "2024-01-01 02:00", "--pair", "BTC_SWAP:0.00045:0.00015:20", "--data", "my data", "--margin", "1500", "--history", "10",
        "--slippage", "0.0005", "--fill-model", "range"])

    # Run as it is, by a shell, from the same folder.
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    (bin_folder / "quorix").write_text(
        f'#!/bin/sh\nexec {shlex.quote(sys.executable)} -m quorix "$@"\n')
    (bin_folder / "quorix").chmod(0o755)
    again = subprocess.run(["sh", "-c", f"{command} --out again"], cwd=folder,
                           capture_output=True, text=True, timeout=300,
                           env={**os.environ, "PATH": f"{bin_folder}:{os.environ['PATH']}"})
    assert again.returncode == 0, again.stderr
    stats = json.loads((folder / "again" / "stats.json").read_text())
    assert stats["fills"] > 5, "the run trades"
    for key in METRICS:
        value = table.column(key)[best].as_py()
        if value is None:
            assert stats[key] is None, key
        elif key.endswith("duration"):
            assert stats[key] == iso_duration(value), key
        else:
            assert float(stats[key]) == value, key
