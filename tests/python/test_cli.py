"""The quorix command, run as a user runs it: in a subprocess, in a folder with candle files."""

import json
import os
import re
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

from candles import open_of, write_candles
from funding_files import write_funding
from quorix import Backtest, Codes, LogLevel, cli, sweep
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
    "unready.py": f"raise ValueError('no settings.toml')\nclass Late:{HOOKS}",
    "leaving.py": f"import sys\nsys.exit(3)\nclass Late:{HOOKS}",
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
        (["run", "trader.py", *RUN, *PAIR, "--report", "r.html", "--monte-carlo", "0"],
         "not a number of simulations: '0'"),
        (["run", "trader.py", *RUN, *PAIR, "--monte-carlo", "50"],
         "--monte-carlo draws into the report: it needs --report"),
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


def flipper_result(data_dir):
    """The Result of what the commands below run: trader.py's Flipper every 7 minutes."""
    backtest = Backtest(Flipper, {"every": 7}, "2024-01-01", "2024-01-01 02:00",
                        [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                        history_size=10, log_level=(LogLevel.Error, LogLevel.Error),
                        data_dir=data_dir)
    backtest.launche()
    return backtest.result()


def test_a_run_prints_its_statistics_and_writes_the_tables_and_the_report(folder):
    (folder / "data").rename(folder / "candles")
    done = quorix(folder, "run", "trader.py", *RUN, *PAIR, "--params", '{"every": 7}',
                  "--log-level", "error", "--data", "candles", "--report", "out/report.html",
                  "--out", "out/tables")
    assert done.returncode == 0, done.stderr

    # The same backtest in this process gives the figures to compare with.
    result = flipper_result(folder / "candles")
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
    # Buy and hold from the candles of --data: the first minute's open to the last's.
    assert stats["benchmark_return"] == pytest.approx(open_of(180) / open_of(60) - 1, rel=1e-12)

    assert "Statistics" in done.stdout and "Per pair" in done.stdout
    row = next(line for line in done.stdout.splitlines() if " Fills " in line)
    assert row.split()[-2] == f"{stats['fills']:,}"
    row = next(line for line in done.stdout.splitlines() if " Buy and hold return " in line)
    assert row.split()[-3:-1] == [f"{stats['benchmark_return'] * 100:.2f}", "%"]
    report = (folder / "out" / "report.html").read_text()
    # The fills are drawn over the minutes' opens: file rows 60 (00:00) to 180 (02:00).
    line, buys, sells = plotted(report, "fills-BTC_SWAP")
    assert numbers(line["y"]).tolist() == [open_of(row) for row in range(60, 181)]
    assert len(buys["x"]) + len(sells["x"]) == stats["fills"]
    assert os.path.getsize(folder / "out" / "report.html") > 1_000_000, "plotly is inline"
    assert '"monte-carlo"' not in report, "no Monte Carlo unless asked"


def test_monte_carlo_adds_a_fan_of_the_trades_to_the_report(folder):
    done = quorix(folder, "run", "trader.py", *RUN, *PAIR, "--params", '{"every": 7}',
                  "--log-level", "error", "--report", "report.html", "--monte-carlo", "40")
    assert done.returncode == 0, done.stderr
    result = flipper_result(folder / "data")
    report = (folder / "report.html").read_text()
    traces = plotted(report, "monte-carlo")
    median = numbers(traces[-1]["y"])
    assert traces[-1]["name"] == "median" and len(median) == result.stats()["round_trips"] + 1
    # Every order of the trades starts at the initial equity and ends at their sum.
    closed = result.trades.filter(pc.invert(result.trades.column("open")))
    assert median[0] == float(result.initial_equity)
    assert median[-1] == pytest.approx(float(result.initial_equity)
                                       + pc.sum(closed.column("net_profit")).as_py())
    assert plotted(report, "monte-carlo-drawdowns")[0]["type"] == "histogram"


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


DEEP = "[" * 50_000 + "]" * 50_000  # deeper than Python's recursion limit
SWEEP = ["--grid", '{"every": [7]}']


@pytest.mark.parametrize(
    "args, status, line",  # bad usage goes on with " (see quorix COMMAND --help)"
    [
        (["run", "trader.py", *RUN, *PAIR, "--slippage", "NaN"], 2,
         "quorix run: error: argument --slippage: --slippage must be in [0, 1): 'NaN'"),
        (["run", "trader.py", *RUN, *PAIR, "--volume-limit", "NaN"], 2,
         "quorix run: error: argument --volume-limit: --volume-limit must be in (0, 1]: 'NaN'"),
        # In range, but finer than the engine's 28 decimal places, written in scientific notation.
        (["run", "trader.py", *RUN, *PAIR, "--slippage", "1e-40"], 2,
         "quorix run: error: argument --slippage: '1e-40' does not fit the engine's decimals "
         "(Invalid decimal: exponent out of range)"),
        (["run", "trader.py", *RUN, *PAIR, "--cash", "1e40"], 2,
         "quorix run: error: argument --cash: '1e40' does not fit the engine's decimals "
         "(Invalid decimal: exponent out of range)"),
        (["run", "trader.py", *RUN, *PAIR, "--margin", str(2**96)], 2,
         f"quorix run: error: argument --margin: '{2**96}' does not fit the engine's decimals "
         "(Invalid decimal: overflow from too many digits)"),
        (["run", "trader.py", *RUN, "--pair", "BTC_SWAP:1e999999:0"], 2,
         "quorix run: error: argument --pair: taker rate of 'BTC_SWAP:1e999999:0': '1e999999' "
         "does not fit the engine's decimals (Invalid decimal: exponent out of range)"),
        (["run", "trader.py", *RUN, *PAIR, "--history", str(10**20)], 2,
         f"quorix run: error: argument --history: '{10**20}' does not fit the engine's counts "
         "(argument 'history_size': int too big to convert)"),
        (["run", "trader.py", *RUN, *PAIR, "--params", DEEP], 2,
         "quorix run: error: argument --params: --params nests too deeply to be read"),
        (["run", "trader.py", "--begin", "2024-01-01", "--end", "2024-01-01 00:00", *PAIR], 2,
         "quorix run: error: --begin 2024-01-01 and --end 2024-01-01 00:00 are the same time: "
         "--begin must be before --end"),
        (["sweep", "trader.py", *RUN, *PAIR, "--grid", DEEP], 2,
         "quorix sweep: error: argument --grid: --grid nests too deeply to be read"),
        (["sweep", "trader.py", *RUN, *PAIR, *SWEEP, "--cash", "1e40"], 2,
         "quorix sweep: error: argument --cash: '1e40' does not fit the engine's decimals "
         "(Invalid decimal: exponent out of range)"),
        # A strategy file that raises while it is loaded is the user's code failing, as a hook
        # that raises: status 1 for both commands.
        (["run", "unready.py", *RUN, *PAIR], 1,
         "quorix run: error: loading unready.py failed: ValueError: no settings.toml"),
        (["sweep", "unready.py", *RUN, *PAIR, *SWEEP], 1,
         "quorix sweep: error: loading unready.py failed: ValueError: no settings.toml"),
        (["run", "leaving.py", *RUN, *PAIR], 1,
         "quorix run: error: loading leaving.py failed: SystemExit: 3"),
        (["sweep", "leaving.py", *RUN, *PAIR, *SWEEP], 1,
         "quorix sweep: error: loading leaving.py failed: SystemExit: 3"),
    ],
)
def test_what_the_run_cannot_take_is_one_line_naming_it(folder, args, status, line):
    done = quorix(folder, *args)
    help_hint = f" (see quorix {args[0]} --help)" if status == 2 else ""
    assert (done.returncode, done.stderr, done.stdout) == (status, f"{line}{help_hint}\n", "")


@pytest.mark.parametrize(
    "hook, call, shown",
    [
        ("__on_backtest_tick__", "sys.exit(0)", "sys.exit(0)"),
        ("__on_init__", "sys.exit()", "sys.exit()"),
        ("__on_stop__", "sys.exit('done')", "sys.exit('done')"),
    ],
)
def test_a_hook_that_calls_sys_exit_fails_the_run(folder, hook, call, shown):
    (folder / "leaver.py").write_text(
        f"import sys\nfrom quorix import Strategy\n\n\nclass Leaver(Strategy):\n"
        f"    def {hook}(self, *args):\n        {call}\n")
    done = quorix(folder, "run", "leaver.py", *RUN, *PAIR)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"quorix run: error: the strategy called {shown} in a hook\n"


# Files beside a strategy named as the libraries quorix and the strategy import: loaded, they
# would say so.
SHADOWS = {name: f"raise ImportError('{name}.py beside the strategy was imported')\n"
           for name in ("rich", "numpy", "pyarrow")}


@pytest.mark.parametrize("command", [["run", "--params", '{"every": 7}'],
                                     ["sweep", *SWEEP, "--workers", "2"]])
@pytest.mark.parametrize("name", ["trader", "rich"])
def test_files_beside_the_strategy_do_not_stand_in_for_libraries(folder, command, name):
    mine = folder / "mine"
    mine.mkdir()
    for shadow, text in SHADOWS.items():
        (mine / f"{shadow}.py").write_text(text)
    # The strategy imports a module of its own from beside it, and numpy from the library.
    (mine / "signals.py").write_text("EVERY = 7\n")
    (mine / f"{name}.py").write_text(
        TRADER + "\nimport numpy\nfrom signals import EVERY\n\nassert numpy.ndarray\n")
    done = quorix(folder, command[0], f"mine/{name}.py", *command[1:], *RUN, *PAIR,
                  "--log-level", "error", "--out", "out")
    assert done.returncode == 0, done.stderr
    table = pq.read_table(folder / "out" / ("sweep.parquet" if command[0] == "sweep"
                                            else "fills.parquet"))
    if command[0] == "sweep":
        assert table.column("error").to_pylist() == [None]
    else:
        assert table.num_rows > 0


def test_the_strategy_module_is_not_registered_under_its_file_name(folder, monkeypatch):
    monkeypatch.chdir(folder)
    (folder / "json.py").write_text(TRADER)
    strategy = cli.load_strategy("json.py")
    assert sys.modules["json"].dumps([1]) == "[1]", "the library keeps its name"
    assert re.fullmatch(r"__quorix_strategy_json_[0-9a-f]{12}__", strategy.__module__)
    assert sys.modules[strategy.__module__].Flipper is strategy


def test_a_class_loaded_from_a_strategy_file_runs_on_a_sweeps_worker_processes(folder,
                                                                                monkeypatch):
    # No worker can import the file's module by its private name: the workers load the file.
    monkeypatch.chdir(folder)
    swept = sweep(cli.load_strategy("trader.py"), {"every": [3, 5]}, begin="2024-01-01",
                  end="2024-01-01 02:00",
                  symbols=[(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                  history_size=10, data_dir=folder / "data", backend="processes", workers=2,
                  progress=False)
    assert swept.table.column("error").to_pylist() == [None, None]


# Texts of the user's with control characters: an escape sequence that would clear the screen
# (and its one-character C1 form), a bell, a newline, a delete.
CLEAR = "\x1b[2J"
C1_CLEAR = "\x9b2J"


def _csv_with_a_coloured_header(folder):
    (folder / "coloured.csv").write_text(f"{CLEAR}time,open,high,low,close,volume\n"
                                         "2024-01-01 00:00,1,1,1,1,1\n")


def _candle_file_with_a_clearing_name(folder):
    (folder / "data" / "swap" / f"a{CLEAR}b\a\n.feather").write_bytes(b"x")


def _strategy_raising_a_clearing_error(folder):
    (folder / "clearing.py").write_text(
        "from quorix import Strategy\n\n\nclass Clearing(Strategy):\n"
        f"    def __on_backtest_tick__(self):\n"
        f"        raise ValueError({CLEAR + 'x' + C1_CLEAR + 'y\x7f'!r})\n")


@pytest.mark.parametrize(
    "prepare, args, stream, shown",
    [
        (_csv_with_a_coloured_header, ["data", "import", "coloured.csv", "--pair", "PURR"],
         "stderr", "among the source's columns: \\x1b[2Jtime, open, high, low, close, volume\n"),
        (_candle_file_with_a_clearing_name, ["data", "check"], "stdout",
         "swap/a\\x1b[2Jb\\x07\\n.feather  "),
        (_strategy_raising_a_clearing_error, ["run", "clearing.py", *RUN, *PAIR], "stderr",
         "quorix run: error: ValueError: \\x1b[2Jx\\x9b2Jy\\x7f\n"),
        (None, ["run", "trader.py", *RUN, *PAIR, f"--{CLEAR}"], "stderr",
         "quorix: error: unrecognized arguments: --\\x1b[2J (see quorix --help)\n"),
        (None, ["run", "based.py", *RUN, *PAIR, "--report", f"{CLEAR}.html"], "stderr",
         "quorix run: report written to \\x1b[2J.html\n"),
        # rich reads no markup in the user's texts either: "[/x]" would raise.
        (None, ["sweep", "trader.py", *RUN, *PAIR, "--grid", json.dumps(
            {"every": [7], "tag": [CLEAR, "[/x]"]}), "--backend", "serial"], "stdout",
         "│ \\x1b[2J │"),
    ],
)
def test_the_users_texts_are_printed_with_their_control_characters_escaped(
        folder, prepare, args, stream, shown):
    if prepare is not None:
        prepare(folder)
    done = quorix(folder, *args)
    assert shown in getattr(done, stream), (done.stdout, done.stderr)
    # Nothing of the user's reaches the terminal raw: no control character but the line ends.
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]", done.stdout + done.stderr), (
        done.stdout, done.stderr)


def _listing(folder):
    """Every path under the folder, hidden ones included, with each file's bytes."""
    return {path.relative_to(folder): path.read_bytes() if path.is_file() else None
            for path in folder.rglob("*")}


@pytest.mark.parametrize(
    "prepare, args, line",
    [
        # The report named beside it would have been written before --out failed.
        (("afile",), ["run", "based.py", "--out", "afile", "--report", "late.html"],
         "quorix run: error: --out afile is a file, not a folder"),
        (("afile",), ["run", "based.py", "--out", "afile/tables"],
         "quorix run: error: --out afile/tables: afile is a file, not a folder"),
        (("adir/",), ["run", "based.py", "--report", "adir", "--out", "tables"],
         "quorix run: error: --report adir is a folder, not a file"),
        (("afile",), ["run", "based.py", "--report", "afile/page.html"],
         "quorix run: error: --report afile/page.html: afile is a file, not a folder"),
        (("tables/fills.parquet/",), ["run", "based.py", "--out", "tables"],
         "quorix run: error: --out tables holds a folder fills.parquet, where the command "
         "writes a file"),
        ((), ["run", "based.py", "--out", "tables", "--report", "tables/stats.json"],
         "quorix run: error: --report tables/stats.json is one of the files of --out tables"),
        (("afile",), ["sweep", "based.py", *SWEEP, "--out", "afile", "--report", "late.html"],
         "quorix sweep: error: --out afile is a file, not a folder"),
        (("adir/",), ["sweep", "based.py", *SWEEP, "--report", "adir"],
         "quorix sweep: error: --report adir is a folder, not a file"),
        ((), ["sweep", "based.py", *SWEEP, "--out", "runs", "--report", "runs/sweep.csv"],
         "quorix sweep: error: --report runs/sweep.csv is one of the files of --out runs"),
    ],
)
def test_outputs_that_cannot_be_written_are_bad_usage_before_the_run(folder, prepare, args,
                                                                     line):
    for name in prepare:  # a folder when the name ends with "/"
        if name.endswith("/"):
            (folder / name).mkdir(parents=True)
        else:
            (folder / name).write_text("mine")
    before = _listing(folder)
    command = args[0]
    done = quorix(folder, *args, *RUN, *PAIR)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"{line} (see quorix {command} --help)\n"
    assert _listing(folder) == before, "nothing is written"


def test_a_reused_out_folder_holds_this_runs_files_and_the_users_own(folder):
    write_funding(Codes.BTC_SWAP, [("2024-01-01 00:20", 0.001)], folder=folder)
    common = ["run", "trader.py", *RUN, *PAIR, "--params", '{"every": 7}', "--log-level",
              "error", "--out", "tables"]
    assert quorix(folder, *common, "--funding").returncode == 0
    assert (folder / "tables" / "funding.parquet").exists()
    (folder / "tables" / "notes.txt").write_text("mine")

    done = quorix(folder, *common)
    assert done.returncode == 0, done.stderr
    # An earlier run's funding table would be taken for this run's.
    assert sorted(path.name for path in (folder / "tables").iterdir()) == [
        "equity.parquet", "fills.parquet", "notes.txt", "orders.parquet", "stats.json",
        "trades.parquet"]
    assert (folder / "tables" / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize(
    "args, writer, writes, outputs",
    [
        # Ctrl-C after the first two tables.
        (["run", "trader.py", "--params", '{"every": 7}', "--out", "old"],
         "pyarrow.parquet.write_table", 2, ["old/fills.parquet", "old/orders.parquet"]),
        (["run", "trader.py", "--params", '{"every": 7}', "--report", "old/page.html"],
         "quorix.report.write_page", 1, ["old/page.html"]),
        (["sweep", "trader.py", *SWEEP, "--backend", "serial", "--out", "old"],
         "pyarrow.parquet.write_table", 1, ["old/sweep.parquet", "old/sweep.csv"]),
    ],
)
def test_ctrl_c_while_the_outputs_are_written_leaves_the_earlier_ones(
        folder, monkeypatch, capsys, args, writer, writes, outputs):
    for output in outputs:
        (folder / output).parent.mkdir(exist_ok=True)
        (folder / output).write_text("an earlier run's")
    before = _listing(folder)
    module, name = writer.rsplit(".", 1)
    real = getattr(sys.modules[module], name)
    calls = []

    def interrupted(*given, **keywords):
        real(*given, **keywords)  # the file is written, and Ctrl-C comes before the next
        calls.append(given)
        if len(calls) == writes:
            raise KeyboardInterrupt

    monkeypatch.setattr(sys.modules[module], name, interrupted)
    monkeypatch.chdir(folder)
    assert cli.main([*args, *RUN, *PAIR, "--log-level", "error"]) == 130
    assert len(calls) == writes
    assert capsys.readouterr().err.endswith(f"quorix {args[0]}: interrupted\n")
    after = _listing(folder)
    assert {path: after[path] for path in before} == before
    assert {path for path in after if path not in before} == set(), "no partial file is left"
