"""The quorix command, run as a user runs it: in a subprocess, in a folder with candle files."""

import json
import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from candles import open_of, write_candles
from funding_files import write_funding
from quorix import Backtest, Codes, LogLevel
from quorix.report import json_value
from report_pages import numbers, plotted
from strategies import Flipper
from terminal import run_on_terminal

HOOKS = """
    def __on_inject_context__(self, context): self.context = context
    def __on_inject_backtest__(self, backtest): pass
    def __on_init__(self, params): self.params = params
    def __on_stop__(self): pass
    def __on_history_candle__(self, code, batch): pass
    def __on_candle__(self, *args): pass
    def __on_backtest_tick__(self): pass
    def __on_timer__(self, timer): pass
    def __on_position__(self, side): pass
    def __on_order__(self, order): pass
    def __on_cash__(self): pass
    def __on_margin__(self): pass
"""

# A file with one strategy class among other classes, and classes it imports.
TRADER = f'''
import sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import strategies


class Helper:
    """Not a strategy."""


class Flipper(strategies.Flipper):
    """The tests' Flipper, defined here."""
'''

FILES = {
    "trader.py": TRADER,
    "two.py": f"class First:{HOOKS}\nclass Second:{HOOKS}",
    "none.py": "class Plain:\n    pass\n",
    "partial.py": f"class Almost:{HOOKS.replace('def __on_candle__', 'def on_candle')}",
    "raising.py": f"class Raising:{HOOKS}\n    def __on_backtest_tick__(self):\n"
                  "        raise ValueError('no signal today')\n",
    "broken.py": "import no_such_module_anywhere\n",
    "based.py": "from quorix import Strategy\n\n\nclass Idle(Strategy):\n    pass\n",
}
RUN = ["--begin", "2024-01-01", "--end", "2024-01-01 02:00", "--history", "10"]
PAIR = ["--pair", "BTC_SWAP:0.00045:0.00015:20"]


@pytest.fixture
def folder(tmp_path):
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=tmp_path)
    return tmp_path


def quorix(folder, *args):
    return subprocess.run([sys.executable, "-m", "quorix", *args], cwd=folder,
                          capture_output=True, text=True, timeout=300)


def one_line(text):
    lines = text.splitlines()
    assert len(lines) == 1, text
    return lines[0]


@pytest.mark.parametrize(
    "args, message",
    [
        (["run", "trader.py", *RUN, *PAIR, "--bogus"], "unrecognized arguments: --bogus"),
        (["run", "trader.py", *RUN, "--pair", "BTC_SWAP:0.1"],
         "'BTC_SWAP:0.1' is not CODE:TAKER:MAKER[:LEVER]"),
        (["run", "trader.py", *RUN, "--pair", "BTCSWAP:0.1:0.1"], "unknown pair code 'BTCSWAP'"),
        (["run", "trader.py", *RUN, "--pair", "btc_swap:0.1:0.1"], "did you mean BTC_SWAP?"),
        (["run", "trader.py", *RUN, "--pair", "BTC_SWAP:a:0.1"], "taker rate of 'BTC_SWAP:a:0.1'"),
        (["run", "trader.py", *RUN, "--pair", "BTC_SWAP:0.1:0.1:41"], "from 1 to 40"),
        (["run", "trader.py", *RUN, "--pair", "PURR:0.1:0.1:2"], "from 1 to 1"),
        (["run", "trader.py", *RUN, *PAIR, "--params", '{"every": }'], "--params is not JSON"),
        (["run", "trader.py", *RUN, *PAIR, "--cash", "lots"], "not a decimal amount: 'lots'"),
        (["run", "trader.py", *RUN, *PAIR, "--margin", "Infinity"], "not a finite amount"),
        (["run", "trader.py", *RUN, *PAIR, "--history", "-5"], "not a count of minutes"),
        (["run", "trader.py", *RUN, *PAIR, "--log-level", "loud"], "is not LEVEL"),
        (["run", "trader.py", *RUN, *PAIR, "--slippage", "1"], "--slippage must be in [0, 1)"),
        (["run", "trader.py", *RUN, *PAIR, "--slippage", "-0.1"], "--slippage must be in [0, 1)"),
        (["run", "trader.py", *RUN, *PAIR, "--volume-limit", "0"],
         "--volume-limit must be in (0, 1]"),
        (["run", "trader.py", *RUN, *PAIR, "--volume-limit", "some"],
         "--volume-limit is not a decimal fraction: 'some'"),
        (["run", "trader.py", *RUN, *PAIR, "--fill-model", "close"], "invalid choice: 'close'"),
        (["run", "missing.py", *RUN, *PAIR], "no such file: missing.py"),
        (["run", "trader.py:Missing", *RUN, *PAIR],
         "trader.py has no class Missing; its strategy classes: Flipper"),
        (["run", "trader.py:Helper", *RUN, *PAIR], "Helper in trader.py is not a strategy"),
        (["run", "two.py", *RUN, *PAIR],
         "two.py defines several strategy classes (First, Second): name one, as two.py:First"),
        (["run", "none.py", *RUN, *PAIR], "none.py defines no strategy class"),
        (["run", "partial.py", *RUN, *PAIR], "Almost lacks __on_candle__"),
        (["run", "trader.py", "--begin", "2024-01-02", "--end", "2024-01-01", *PAIR],
         "--begin 2024-01-02 is after --end 2024-01-01"),
        (["run", "trader.py", "--begin", "2024/01/01", "--end", "2024-01-02", *PAIR],
         "not a time: '2024/01/01'"),
        (["run", "trader.py", *RUN, *PAIR, "--data", "nowhere"], "no candle folder nowhere"),
        (["run", "trader.py", *RUN], "the following arguments are required: --pair"),
        (["walk"], "invalid choice: 'walk'"),
        ([], "the following arguments are required: COMMAND"),
    ],
)
def test_bad_usage_is_one_line_and_status_2(folder, args, message):
    done = quorix(folder, *args)
    assert done.returncode == 2, done.stderr
    line = one_line(done.stderr)
    assert line.startswith(("quorix run: error: ", "quorix: error: ")) and message in line, line
    assert done.stdout == ""


@pytest.mark.parametrize("args", [["--help"], ["run", "--help"], ["run", "-h"]])
def test_help_is_everywhere(folder, args):
    done = quorix(folder, *args)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith(f"usage: quorix{' run' if 'run' in args else ''} ")
    assert ("--pair CODE:TAKER:MAKER[:LEVER]" in done.stdout) == ("run" in args)


def test_the_installed_command_runs_the_same_main(folder):
    command = Path(sys.executable).parent / "quorix"
    done = subprocess.run([str(command), "run", "--help"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0 and "--report FILE.html" in done.stdout


def test_a_strategy_subclass_is_the_files_strategy_and_the_base_it_imports_is_not(folder):
    done = quorix(folder, "run", "based.py", *RUN, *PAIR)
    assert done.returncode == 0, done.stderr
    assert "Statistics" in done.stdout


def test_a_strategy_file_that_fails_to_import_is_a_failed_run(folder):
    done = quorix(folder, "run", "broken.py", *RUN, *PAIR)
    assert done.returncode == 1
    assert one_line(done.stderr) == (
        "quorix run: error: loading broken.py failed: "
        "ModuleNotFoundError: No module named 'no_such_module_anywhere'")


@pytest.mark.parametrize(
    "file, args, message",
    [
        ("raising.py", PAIR, "quorix run: error: ValueError: no signal today"),
        # No candle file for PURR: the engine refuses the launch.
        ("trader.py", [*PAIR, "--pair", "PURR:0.0007:0.0002"], "quorix run: error: RuntimeError: "),
    ],
)
def test_a_failing_run_is_one_line_and_status_1(folder, file, args, message):
    done = quorix(folder, "run", file, *RUN, *args, "--params", '{"every": 7}')
    assert done.returncode == 1
    assert one_line(done.stderr).startswith(message)


def test_a_run_prints_its_statistics_and_writes_the_tables_and_the_report(folder):
    (folder / "data").rename(folder / "candles")
    done = quorix(folder, "run", "trader.py", *RUN, *PAIR, "--params", '{"every": 7}',
                  "--log-level", "error", "--data", "candles", "--report", "out/report.html",
                  "--out", "out/tables")
    assert done.returncode == 0, done.stderr

    # The same backtest in this process gives the figures to compare with.
    backtest = Backtest(Flipper, {"every": 7}, "2024-01-01", "2024-01-01 02:00",
                        [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                        history_size=10, log_level=(LogLevel.Error, LogLevel.Error),
                        data_dir=folder / "candles")
    backtest.launche()
    result = backtest.result()
    stats = result.stats()
    assert stats["fills"] > 10, "the strategy trades"

    tables = folder / "out" / "tables"
    assert sorted(path.name for path in tables.iterdir()) == [
        "equity.parquet", "fills.parquet", "orders.parquet", "stats.json", "trades.parquet"]
    written = {name: pq.read_table(tables / f"{name}.parquet")
               for name in ("fills", "orders", "equity", "trades")}
    for name, table in written.items():
        # Order ids are new in every run; everything else is the same.
        if "order_id" in table.column_names:
            table = table.drop_columns(["order_id"])
        expected = getattr(result, name)
        if "order_id" in expected.column_names:
            expected = expected.drop_columns(["order_id"])
        assert table.equals(expected), name
    assert set(written["fills"].column("order_id").to_pylist()) <= set(
        written["orders"].column("order_id").to_pylist())
    assert json.loads((tables / "stats.json").read_text()) == json_value(stats)

    assert "Statistics" in done.stdout and "Per pair" in done.stdout
    row = next(line for line in done.stdout.splitlines() if " Fills " in line)
    assert row.split()[-2] == f"{stats['fills']:,}"
    report = (folder / "out" / "report.html").read_text()
    # The fills are drawn over the minutes' opens: file rows 60 (00:00) to 180 (02:00).
    line, buys, sells = plotted(report, "fills-BTC_SWAP")
    assert numbers(line["y"]).tolist() == [open_of(row) for row in range(60, 181)]
    assert len(buys["x"]) + len(sells["x"]) == stats["fills"]
    assert os.path.getsize(folder / "out" / "report.html") > 1_000_000, "plotly is inline"


def test_a_terminal_gets_the_progress_bar_on_standard_error(folder):
    shown, table = run_on_terminal(
        ["run", "trader.py", *RUN, *PAIR, "--params", '{"every": 7}', "--log-level", "error"],
        folder)
    assert "minutes" in shown and "━" in shown, shown
    assert "121/121" in shown, "the bar reaches the run's minutes"
    assert "Statistics" in table and "minutes" not in table


def test_the_realism_flags_reach_the_backtest(folder):
    # Funding of each sign every twenty minutes: the swap's file is read from the candle folder.
    write_funding(Codes.BTC_SWAP, [(f"2024-01-01 {hour:02}:{minute:02}", 0.001 * (-1) ** minute)
                                   for hour in range(3) for minute in (0, 20, 40)],
                  folder=folder)
    flags = ["--slippage", "0.001", "--fill-model", "range", "--liquidation", "--funding",
             "--volume-limit", "0.5"]
    done = quorix(folder, "run", "trader.py", *RUN, *PAIR, "--params", '{"every": 7}',
                  "--log-level", "error", "--out", "tables", *flags)
    assert done.returncode == 0, done.stderr

    def run(**options):
        backtest = Backtest(Flipper, {"every": 7}, "2024-01-01", "2024-01-01 02:00",
                            [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                            history_size=10, log_level=(LogLevel.Error, LogLevel.Error),
                            data_dir=folder / "data", **options)
        backtest.launche()
        return backtest.result()

    with_options = run(slippage=Decimal("0.001"), fill_model="range", liquidation=True,
                       funding=True, volume_limit=Decimal("0.5"))
    assert with_options.funding.num_rows > 0, "the run pays funding"
    written = pq.read_table(folder / "tables" / "fills.parquet").drop_columns(["order_id"])
    assert written.equals(with_options.fills.drop_columns(["order_id"]))
    assert pq.read_table(folder / "tables" / "funding.parquet").equals(with_options.funding)
    # And the options changed the run: without them the fills differ.
    assert not written.equals(run().fills.drop_columns(["order_id"]))
