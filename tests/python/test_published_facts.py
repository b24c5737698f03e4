"""What the module publishes of the engine's own decisions for the Python layers (the candle and
funding files' paths and schemas, the hook names, the zone): each is what a launch itself uses,
so a layer that imports it writes the file the engine opens and checks the hooks it looks up."""

import os
import re
from datetime import datetime, timedelta
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from candles import nanos
from quorix import Backtest, Codes, Strategy
from quorix.__core import (_HOOKS, _ZONE, _candle_path, _candle_schema, _funding_file_schema,
                           _funding_path)
from strategies import Recorder

BEGIN = datetime(2024, 1, 1, tzinfo=_ZONE)
HISTORY = 2
MINUTES = HISTORY + 3  # the history rows, then BEGIN, +1 and +2 (END)
END = "2024-01-01 00:02"


class Keeper(Strategy):
    """Keeps each pair's history batch and what funding_rate shows of the swap at the first tick."""

    def __init__(self):
        self.batches = {}
        self.rate = None

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        self.batches[code] = batch

    def __on_backtest_tick__(self):
        if self.rate is None and Codes.BTC_SWAP in self.context.symbols:
            self.rate = self.context.funding_rate(Codes.BTC_SWAP)


def launch(data_dir, code=Codes.BTC_SWAP, **options):
    made = []

    def make():
        made.append(Keeper())
        return made[-1]

    Backtest(make, None, "2024-01-01", END, [(code, Decimal("0.0005"), Decimal("0.0002"), 1)],
             margin=1000, cash=1000, history_size=HISTORY, data_dir=data_dir, **options).launche()
    return made[0]


def write_ipc(path, table):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    with ipc.new_file(path, table.schema) as writer:
        writer.write_table(table)


def candles():
    """MINUTES rows under the published schema, from HISTORY minutes before BEGIN on."""
    first = nanos(BEGIN - timedelta(minutes=HISTORY))
    times = [first + minute * 60 * 10**9 for minute in range(MINUTES)]
    opens = [100.0 + minute for minute in range(MINUTES)]
    columns = [times, opens, [o + 1 for o in opens], [o - 1 for o in opens], opens,
               [10.0] * MINUTES, [True] * MINUTES]
    schema = _candle_schema()
    return pa.Table.from_arrays([pa.array(column).cast(field.type)
                                 for column, field in zip(columns, schema)], schema=schema)


# The data folder as a text relative to the current directory, as an absolute Path, and as one
# given with a separator at its end, which must not double.
FOLDERS = [pytest.param(lambda tmp: "market data", id="relative text"),
           pytest.param(lambda tmp: tmp / "absolute", id="absolute Path"),
           pytest.param(lambda tmp: f"{tmp}/trailing/", id="trailing separator")]


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


@pytest.mark.parametrize("folder", FOLDERS)
@pytest.mark.parametrize("code", [Codes.PURR, Codes.BTC_SWAP], ids=["spot", "swap"])
def test_a_table_of_the_candle_schema_at_the_candle_path_is_what_a_launch_reads(
        tmp_path, folder, code):
    data_dir = folder(tmp_path)
    table = candles()
    write_ipc(_candle_path(code, data_dir), table)
    batch = launch(data_dir, code).batches[code]
    assert batch.schema.equals(_candle_schema())
    assert pa.Table.from_batches([batch]).equals(table)


@pytest.mark.parametrize("folder", FOLDERS)
def test_a_launch_names_the_published_paths_of_the_files_it_cannot_open(tmp_path, folder):
    data_dir = folder(tmp_path)
    # A backtest holds its data folder resolved against the working directory when it was made.
    resolved = os.path.join(os.getcwd(), data_dir)
    with pytest.raises(RuntimeError) as missing_candles:
        launch(data_dir)
    assert str(missing_candles.value).splitlines()[0] == (
        f"K线文件读取失败. 交易对: BTC_SWAP, 文件: {_candle_path(Codes.BTC_SWAP, resolved)}")

    write_ipc(_candle_path(Codes.BTC_SWAP, data_dir), candles())
    with pytest.raises(RuntimeError) as missing_funding:
        launch(data_dir, funding=True)
    assert str(missing_funding.value).splitlines()[0] == (
        f"资金费率文件读取失败. 交易对: BTC_SWAP, 文件: {_funding_path(Codes.BTC_SWAP, resolved)}")


def test_a_table_of_the_funding_schema_at_the_funding_path_is_what_a_launch_pays_from(tmp_path):
    write_ipc(_candle_path(Codes.BTC_SWAP, tmp_path), candles())
    schema = _funding_file_schema()
    funding = pa.Table.from_arrays(
        [pa.array([nanos(BEGIN - timedelta(hours=8))]).cast(schema.field("time").type),
         pa.array([0.0001]), pa.array([-0.003]), pa.array([0.003])], schema=schema)
    write_ipc(_funding_path(Codes.BTC_SWAP, tmp_path), funding)
    rate = launch(tmp_path, funding=True).rate
    assert (rate.time, rate.rate, rate.min, rate.max) == (BEGIN - timedelta(hours=8), 0.0001,
                                                          -0.003, 0.003)


@pytest.mark.parametrize("kept", range(len(_HOOKS) + 1), ids=lambda kept: f"{kept} hooks")
def test_a_launch_looks_up_the_published_hooks_in_their_order(kept):
    # A class with the first `kept` hooks fails on the next one, even one it never calls.
    partial = type("Partial", (), {"__init__": Recorder.__init__,
                                   **{hook: getattr(Recorder, hook) for hook in _HOOKS[:kept]}})
    build = lambda: Backtest(partial, None, "2024-01-01", END, [])  # noqa: E731
    if kept == len(_HOOKS):
        build()
        return
    with pytest.raises(AttributeError, match=re.escape(f"no attribute '{_HOOKS[kept]}'")):
        build()


def test_the_engines_times_are_at_the_published_zone():
    backtest = Backtest(Recorder, None, "2024-01-01 00:00:00", "2024-01-01 08:00:00", [])
    assert backtest.begin.tzinfo == _ZONE
    assert (backtest.begin.utcoffset(), backtest.end.utcoffset()) == (timedelta(hours=8),) * 2
    assert backtest.begin == BEGIN
    # The Arrow time columns are in the zone of that offset.
    time_type = _candle_schema().field("time").type
    assert pa.scalar(nanos(BEGIN), time_type).as_py().utcoffset() == _ZONE.utcoffset(None)
