"""What importing quorix loads: the engine and the package's own modules, but not pyarrow, numpy
or pandas, which come with the first thing that needs them (a run's candles, a result's tables,
its statistics). Each case runs in a fresh interpreter, where nothing else has loaded them."""

import json
import subprocess
import sys
import textwrap
from decimal import Decimal
from pathlib import Path

import pytest

from candles import write_candles
from quorix import Backtest, Codes
from quorix.report import json_value
from strategies import Flipper

HEAVY = ("numpy", "pandas", "pyarrow")
TESTS = Path(__file__).resolve().parent

# Prints, as the last line, the heavy modules the process has loaded by then.
LOADED = "import json, sys; print(json.dumps([m for m in {heavy!r} if m in sys.modules]))"


def loaded_after(script, folder):
    """The heavy modules loaded by `script` in a fresh interpreter, and what it printed before."""
    text = textwrap.dedent(script) + "\n" + LOADED.format(heavy=HEAVY)
    done = subprocess.run([sys.executable, "-c", text], cwd=folder, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    *printed, last = done.stdout.splitlines()
    return json.loads(last), "\n".join(printed)


def command(*args):
    # The `quorix` command itself, as `python -m quorix ARGS` runs it.
    return f"""
        import runpy, sys
        sys.argv = ["quorix", *{list(args)!r}]
        try:
            runpy.run_module("quorix", run_name="__main__")
        except SystemExit as exit:
            assert exit.code == 0, exit.code
        """


LIGHT = [
    pytest.param("import quorix", id="the package"),
    pytest.param("from quorix import *", id="every published name"),
    pytest.param("""
        import quorix
        from quorix import Result, Strategy, SweepResult, sweep
        import quorix.sweep
        from quorix.sweep import METRICS, SweepResult as Same
        import quorix.result, quorix.strategy
        # The function keeps the package's name `sweep` over its submodule of the same name.
        assert quorix.sweep is sweep and callable(quorix.sweep) and Same is SweepResult
        assert "sharpe" in METRICS
        """, id="the sweep function and its submodule"),
    pytest.param("""
        import inspect
        from decimal import Decimal
        from quorix import Backtest, Codes, LogLevel, Strategy
        made = []
        class Made(Strategy):
            def __on_init__(self, params):
                made.append(self)
        backtest = Backtest(Made, {"fast": 5}, "2024-01-01", "2024-02-01",
                            [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                            log_level=(LogLevel.Error, LogLevel.Error))
        assert made[0].backtest.offset == 5000 and made[0].context.get_equity() == 2000
        assert "history_size" in str(inspect.signature(Backtest))
        """, id="building a backtest"),
    pytest.param(command("--help"), id="quorix --help"),
    pytest.param(command("run", "--help"), id="quorix run --help"),
    pytest.param(command("data", "import", "--help"), id="quorix data import --help"),
    pytest.param(command("sweep", "--help"), id="quorix sweep --help"),
]


@pytest.mark.parametrize("script", LIGHT)
def test_importing_and_building_load_no_arrow_numpy_or_pandas(script, tmp_path):
    loaded, printed = loaded_after(script, tmp_path)
    assert loaded == []
    if "runpy" in script:
        assert printed.startswith("usage: quorix")


RUN = """
    import sys
    from decimal import Decimal
    sys.path.insert(0, {tests!r})
    import quorix
    from quorix import Backtest, Codes, LogLevel
    from strategies import Flipper

    heavy = {heavy!r}
    assert not [name for name in heavy if name in sys.modules]
    batches = []


    class Keeping(Flipper):
        def __on_history_candle__(self, code, batch):
            batches.append((type(batch).__module__, type(batch).__name__, batch.num_rows))


    symbols = [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)]
    backtest = Backtest(Keeping, {{"every": 7}}, "2024-01-01", "2024-01-01 02:00", symbols,
                        history_size=10, log_level=(LogLevel.Error, LogLevel.Error))
    backtest.launche()
    print(batches)
    result = backtest.result()
    print(result.trades.to_pylist())
    from quorix.report import json_value
    print(json_value(result.stats()))
    swept = quorix.sweep(Flipper, {{"every": [7]}}, begin="2024-01-01", end="2024-01-01 02:00",
                         symbols=symbols, history_size=10, backend="serial", progress=False)
    print(swept.table.column("error").to_pylist(), swept.table.column("fills").to_pylist())
    """


def test_a_run_after_the_light_import_brings_what_it_needs(tmp_path):
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=tmp_path)
    symbols = [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)]
    # The same run here, where every module is loaded already, is what the fresh process must
    # reproduce.
    rows = []

    class Counting(Flipper):
        def __on_history_candle__(self, code, batch):
            rows.append(batch.num_rows)

    backtest = Backtest(Counting, {"every": 7}, "2024-01-01", "2024-01-01 02:00", symbols,
                        history_size=10, data_dir=tmp_path / "data")
    backtest.launche()
    expected = backtest.result()
    stats = expected.stats()
    assert stats["fills"] > 2 and expected.trades.num_rows > 1

    loaded, printed = loaded_after(RUN.format(tests=str(TESTS), heavy=HEAVY), tmp_path)
    assert {"numpy", "pyarrow"} <= set(loaded)
    batches, trades, figures, sweep_row = printed.splitlines()
    assert batches == f"[('pyarrow.lib', 'RecordBatch', {rows[0]})]"
    assert trades == str(expected.trades.to_pylist())
    assert figures == str(json_value(stats))
    assert sweep_row == f"[None] [{stats['fills']}]"
