"""Candle loading seen from Python: the window that __on_history_candle__ receives, and the errors
that end launche() before the first minute."""

import gc
import os
import re
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from candles import SCHEMA, nanos, open_of, path_of, write_candles
from quorix import Backtest, Codes, LogLevel
from strategies import Recorder, last, recorder_with

BEGIN = "2024-01-01 00:00"
END = "2024-01-01 00:03"
HISTORY = 10
# Minutes from the history start (23:50) to END.
WINDOW_MINUTES = HISTORY + 3
PAIRS = [
    (Codes.PURR, Decimal("0.0007"), Decimal("0.0002"), 1),
    (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20),
]


class Keeper(Recorder):
    """A Recorder that also keeps each batch it is handed."""

    def __init__(self):
        super().__init__()
        self.batches = []

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        self.batches.append((code, batch))


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def write_pairs(first="2023-12-31 23:47", last="2024-01-01 00:05", **options):
    """Every pair's file, three minutes before the history start to two after END."""
    for code, *_ in PAIRS:
        write_candles(code, first, last, **options)


def run(strategy=Keeper, symbols=PAIRS, end=END, **kwargs):
    backtest = Backtest(strategy, None, BEGIN, end, symbols, history_size=HISTORY, **kwargs)
    backtest.launche()
    return backtest


def btc_file():
    """The absolute path the engine opens for BTC_SWAP: the current directory holds no links."""
    return str(Path(os.getcwd()) / path_of(Codes.BTC_SWAP))


def file_error(cause):
    """The text of a BTC_SWAP file that cannot be read, the reader's text as its cause."""
    return f"K线文件读取失败. 交易对: BTC_SWAP, 文件: {btc_file()}\n\nCaused by:\n    {cause}"


def test_each_pair_receives_its_window_before_the_first_minute():
    write_pairs()
    backtest = run()
    strategy = last()
    assert strategy.calls[3:6] == [("history_candle", Codes.PURR),
                                   ("history_candle", Codes.BTC_SWAP), "tick"]
    assert backtest.offset == HISTORY + 4

    for code, batch in strategy.batches:
        assert type(code) is Codes
        assert type(batch) is pa.RecordBatch
        assert batch.schema.equals(SCHEMA, check_metadata=True)
        assert batch.num_rows == WINDOW_MINUTES + 1
        times = batch.column("time").cast(pa.int64()).to_pylist()
        assert times[0] == nanos("2023-12-31 23:50")
        assert times[HISTORY] == nanos(BEGIN), "row offset is the candle at begin"
        assert times[-1] == nanos(END), "the last row is the candle at end"
        # The window starts at file row 3 and carries every column of those rows.
        assert batch.column("open").to_pylist() == [open_of(3 + i) for i in range(14)]
        assert batch.column("finish").to_pylist() == [(3 + i) % 3 != 2 for i in range(14)]
        # A view into the file's table, not a compacted copy.
        assert batch.column("open").offset == 3


@pytest.mark.parametrize(
    "options",
    [
        dict(compression="lz4"),
        dict(compression="zstd"),
        dict(batch_rows=[5, 0, 7]),
        dict(extra_columns=True),
    ],
    ids=["lz4", "zstd", "several batches", "extra column"],
)
def test_every_well_formed_file_gives_the_same_window(options):
    write_pairs()
    run(symbols=PAIRS[1:])
    expected = last().batches[0][1]
    write_pairs(**options)
    run(symbols=PAIRS[1:])
    batch = last().batches[0][1]
    assert batch.num_columns == 7
    assert batch.equals(expected, check_metadata=True)


# A file from 23:00 to 01:00: the window (23:50 to 00:03) is file rows 50 to 63, with whole
# batches before and after it.
MIDDLE = dict(first="2023-12-31 23:00", last="2024-01-01 01:00")


@pytest.mark.parametrize(
    "batch_rows, compression",
    [
        ([7] * 17, "zstd"),
        ([50, 13, 1], None),
        ([51, 13, 0, 20], "lz4"),
    ],
    ids=["batches of 7, zstd", "starts a batch, ends as one starts",
         "starts as one ends, ends as one ends"],
)
def test_a_window_among_many_batches_runs_as_if_the_file_were_one_batch(batch_rows, compression):
    class Watcher(Keeper):
        def __on_backtest_tick__(self):
            super().__on_backtest_tick__()
            self.prices.append(self.context.symbols[Codes.BTC_SWAP].last_price)

        def __on_init__(self, params):
            super().__on_init__(params)
            self.prices = []

    write_candles(Codes.BTC_SWAP, **MIDDLE)
    run(strategy=Watcher, symbols=PAIRS[1:])
    expected = last()
    write_candles(Codes.BTC_SWAP, **MIDDLE, batch_rows=batch_rows, compression=compression)
    run(strategy=Watcher, symbols=PAIRS[1:])
    batch = last().batches[0][1]
    assert batch.equals(expected.batches[0][1], check_metadata=True)
    assert batch.column("open").to_pylist() == [open_of(50 + i) for i in range(14)]
    assert last().prices == expected.prices == [Decimal(open_of(60 + i)) for i in range(4)]


def broken_close_cause():
    """What Arrow says of the spoilt close buffer, read by pyarrow itself."""
    reader = ipc.open_file(str(path_of(Codes.BTC_SWAP)),
                           options=ipc.IpcReadOptions(use_threads=False))
    with pytest.raises(OSError) as raised:
        reader.read_all()
    assert str(raised.value).startswith("ZSTD decompression failed")
    return str(raised.value)


@pytest.mark.parametrize(
    "batch, loads",
    [
        (0, True),          # rows 0 to 6
        (6, True),          # rows 42 to 48, the last batch before the window
        (7, False),         # rows 49 to 55, the window's first batch (history start at row 50)
        (9, False),         # rows 63 to 69: the row at end, 00:03, is row 63
        (10, True),         # rows 70 to 76, after the window
    ],
)
def test_only_the_batches_of_the_window_must_be_readable(batch, loads):
    write_candles(Codes.BTC_SWAP, **MIDDLE, batch_rows=[7] * 17, compression="zstd",
                  broken_close_batch=batch)
    if loads:
        run(symbols=PAIRS[1:])
        (_, window), = last().batches
        assert window.column("close").to_pylist() == [open_of(50 + i) + 0.5 for i in range(14)]
    else:
        with pytest.raises(RuntimeError) as raised:
            run(symbols=PAIRS[1:])
        assert raised.value.args == (file_error(broken_close_cause()),)


@pytest.mark.parametrize(
    "names",
    [
        ["time", "close", "high", "low", "open", "volume", "finish"],
        ["finish", "volume", "close", "low", "high", "open", "time"],
        ["t", "o", "h", "l", "c", "v", "f"],
    ],
    ids=["open and close swapped", "reversed", "other names, by position"],
)
def test_columns_are_found_by_their_names(names):
    write_pairs()
    run(symbols=PAIRS[1:])
    expected = last().batches[0][1]
    write_pairs(names=names)
    seen = []

    class Watcher(Keeper):
        def __on_backtest_tick__(self):
            super().__on_backtest_tick__()
            seen.append(self.context.symbols[Codes.BTC_SWAP].last_price)

    run(strategy=Watcher, symbols=PAIRS[1:])
    assert last().batches[0][1].equals(expected, check_metadata=True)
    # The window starts at file row 3; row HISTORY of it is the candle at begin.
    assert seen == [Decimal(open_of(3 + HISTORY + minute)) for minute in range(4)]


def test_the_debug_line_shows_the_window(capfd):
    write_pairs()
    run(symbols=PAIRS[1:], log_level=(LogLevel.Debug, LogLevel.Info))
    out = capfd.readouterr().out
    line = re.search(r"加载数据完成\. 交易对: BTC_SWAP, 耗时: (\S+( \S+)*?), 数据: time:", out)
    assert line, out
    assert "finish:" in out[line.end():]
    run(symbols=PAIRS[1:], log_level=(LogLevel.Info, LogLevel.Info))
    assert "加载数据完成" not in capfd.readouterr().out


def refused(files, end=END):
    """Writes BTC_SWAP's file (23:47 to 00:05 unless `files` says otherwise), runs it and returns
    the RuntimeError's text, after checking that the run ended before its first minute."""
    write_candles(Codes.BTC_SWAP, **{"first": "2023-12-31 23:47", "last": "2024-01-01 00:05",
                                     **files})
    with pytest.raises(RuntimeError) as raised:
        run(symbols=PAIRS[1:], end=end)
    assert type(raised.value) is RuntimeError
    strategy = last()
    assert strategy.batches == [] and "tick" not in strategy.calls
    (text,) = raised.value.args
    return text


@pytest.mark.parametrize(
    "files, end, first_line",
    [
        (dict(first="2023-12-31 23:51"), END, "数据不完整. 交易对: BTC_SWAP"),
        (dict(last="2024-01-01 00:02"), END, "数据不完整. 交易对: BTC_SWAP"),
        (dict(), "2024-01-01 00:02:30", "数据不完整. 交易对: BTC_SWAP"),
        (dict(gaps=["2023-12-31 23:55"]), END,
         "数据不完整. 交易对: BTC_SWAP, 数据大小: 12, 回测大小: 13"),
        (dict(duplicates=["2024-01-01 00:01"]), END,
         "数据不完整. 交易对: BTC_SWAP, 数据大小: 14, 回测大小: 13"),
    ],
    ids=["starts late", "ends early", "end off the minute", "a minute missing",
         "a minute twice"],
)
def test_a_file_that_does_not_cover_the_window_ends_the_run(files, end, first_line):
    assert refused(files, end).split("\n")[0] == first_line


def test_the_window_message_shows_what_the_file_holds_and_what_the_run_needs():
    assert refused(dict(first="2023-12-31 23:51")) == (
        "数据不完整. 交易对: BTC_SWAP\n"
        f"文件: {btc_file()}\n"
        "文件数据: 2023-12-31 23:51:00 +08:00 - 2024-01-01 00:05:00 +08:00\n"
        "需要数据: 2023-12-31 23:50:00 +08:00 - 2024-01-01 00:03:00 +08:00 "
        "(含开始时间 2024-01-01 00:00:00 +08:00 之前 10 分钟历史数据)")
    assert refused(dict(times=[])).split("\n")[2] == "文件数据: 无"
    # Past the file's end, with only the times of its batches read: the whole file's range.
    assert refused(dict(batch_rows=[4] * 4), end="2024-01-01 00:06") == (
        "数据不完整. 交易对: BTC_SWAP\n"
        f"文件: {btc_file()}\n"
        "文件数据: 2023-12-31 23:47:00 +08:00 - 2024-01-01 00:05:00 +08:00\n"
        "需要数据: 2023-12-31 23:50:00 +08:00 - 2024-01-01 00:06:00 +08:00 "
        "(含开始时间 2024-01-01 00:00:00 +08:00 之前 10 分钟历史数据)")


@pytest.mark.parametrize(
    "files, found, expected",
    [
        (dict(gaps=["2023-12-31 23:55"], duplicates=["2024-01-01 00:01"]),
         "2023-12-31 23:56:00 +08:00", "2023-12-31 23:55:00 +08:00"),
        (dict(times=[nanos(t) for t in ["2023-12-31 23:50", "2023-12-31 23:51",
                                        "2023-12-31 23:53", "2023-12-31 23:52"]]
              + [nanos("2023-12-31 23:54") + i * 60 * 10**9 for i in range(10)]),
         "2023-12-31 23:53:00 +08:00", "2023-12-31 23:52:00 +08:00"),
    ],
    ids=["a gap made up by a duplicate", "two rows swapped"],
)
def test_a_window_out_of_step_ends_the_run(files, found, expected):
    assert refused(files) == (f"数据不连续. 交易对: BTC_SWAP, 文件: {btc_file()}, 时间: {found}, "
                              f"应为: {expected}")


def test_a_negative_open_ends_the_run_before_its_first_minute():
    # File row 3 + 12 is the candle at 00:02, in the run's range.
    assert refused(dict(opens_at={15: -5.0})) == (
        "开盘价不能为负. 交易对: BTC_SWAP, 时间: 2024-01-01 00:02:00 +08:00, 开盘价: -5")


@pytest.mark.parametrize(
    "files, cause",
    [
        (dict(schema=pa.schema([SCHEMA.field(0).with_type(pa.timestamp("ns", tz="UTC")),
                                *list(SCHEMA)[1:]])),
         "Column 0 type not match schema: timestamp[ns, tz=UTC] vs "
         "timestamp[ns, tz=Asia/Shanghai]"),
        (dict(null_close_at=[4]), "Column 4 (close) is non-nullable but contains 1 null value(s)"),
        (dict(schema=pa.schema(list(SCHEMA)[:6])),
         "candle file has 6 columns, expected at least 7"),
    ],
    ids=["zone UTC", "a null", "six columns"],
)
def test_a_file_the_reader_refuses_names_its_pair_and_path(files, cause):
    assert refused(files) == file_error(cause)


def test_a_missing_file_stops_at_its_pair():
    symbols = [*PAIRS, (Codes.ETH_SWAP, Decimal("0.00045"), Decimal("0.00015"), 10)]
    write_candles(Codes.PURR, "2023-12-31 23:50", END)
    write_candles(Codes.ETH_SWAP, "2023-12-31 23:50", END)
    with pytest.raises(RuntimeError) as raised:
        run(symbols=symbols)
    assert raised.value.args == (file_error("No such file or directory"),)
    assert [code for code, _ in last().batches] == [Codes.PURR]

    Path("data/swap/BTC_USDC_USDC.feather").write_text("time,open,high,low,close\n")
    with pytest.raises(RuntimeError) as raised:
        run(symbols=symbols)
    assert raised.value.args == (file_error("Not an Arrow file"),)


def sparse_file(path):
    """64 GiB that take no room on the disk."""
    with open(path, "wb") as file:
        file.truncate(64 << 30)


@pytest.mark.parametrize(
    "make, cause",
    [
        (Path.mkdir, "not a regular file"),
        # Not read through: the footer alone shows that this is no Arrow file.
        (sparse_file, "Not an Arrow file"),
    ],
    ids=["a directory", "a huge sparse file"],
)
def test_what_is_no_candle_file_at_the_path_ends_the_run(make, cause):
    path = path_of(Codes.BTC_SWAP)
    path.parent.mkdir(parents=True)
    make(path)
    with pytest.raises(RuntimeError) as raised:
        run(symbols=PAIRS[1:])
    assert raised.value.args == (file_error(cause),)


# A FIFO at the path: the run must refuse it at once rather than wait for a writer. Run in a child
# process, so that a wait ends in a failed test and not in a suite that never finishes.
FIFO_RUN = """
import sys
sys.path.insert(0, sys.argv[1])
from quorix import Backtest, Codes
from strategies import Recorder
backtest = Backtest(Recorder, None, "2024-01-01 00:00", "2024-01-01 00:03",
                    [(Codes.BTC_SWAP, 0, 0, 1)], history_size=10)
try:
    backtest.launche()
except RuntimeError as error:
    print(error.args[0])
"""


def test_a_fifo_at_the_path_ends_the_run_without_waiting():
    path = path_of(Codes.BTC_SWAP)
    path.parent.mkdir(parents=True)
    os.mkfifo(path)
    child = subprocess.run([sys.executable, "-c", FIFO_RUN, str(Path(__file__).parent)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == file_error("not a regular file") + "\n"


def test_no_pairs_read_no_files():
    run(symbols=[])
    assert last().batches == [] and "tick" in last().calls


def test_a_failing_hook_propagates_its_own_exception():
    error = KeyError("stop here")

    def refuse(self, code, batch):
        self.calls.append(("history_candle", code))
        raise error

    write_pairs()
    with pytest.raises(KeyError) as raised:
        run(strategy=recorder_with(__on_history_candle__=refuse))
    assert raised.value is error
    assert last().calls[3:] == [("history_candle", Codes.PURR)]


def test_a_second_launch_reloads_a_longer_history():
    write_pairs(first="2023-12-31 23:40")
    backtest = run(symbols=PAIRS[1:])
    backtest.launche()
    strategy = last()
    first, second = (batch for _, batch in strategy.batches)
    assert backtest.offset == HISTORY + 8
    assert second.num_rows == first.num_rows + 4
    times = second.column("time").cast(pa.int64()).to_pylist()
    assert times[0] == nanos("2023-12-31 23:46")
    assert times[HISTORY + 4] == nanos(BEGIN)
    assert second.slice(4).equals(first)


def test_a_failing_pyarrow_import_propagates_unchanged(monkeypatch):
    write_pairs()
    backtest = Backtest(Recorder, None, BEGIN, END, PAIRS, history_size=HISTORY)
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ModuleNotFoundError) as raised:
        backtest.launche()
    assert raised.value.args == ("import of pyarrow halted; None in sys.modules",)
    assert "history_candle" not in str(last().calls)


class RefusingPyarrow:
    """Stands in for pyarrow: refuses every stream it is handed, before taking it over."""

    error = LookupError("refused")

    class RecordBatchReader:
        @staticmethod
        def _import_from_c(address):
            raise RefusingPyarrow.error


def test_a_refused_stream_is_released(monkeypatch):
    write_pairs(first="2023-12-31 23:40")
    backtest = run(strategy=Recorder, symbols=PAIRS[1:])
    # Earlier tests' dropped backtests hold batches too: collected now, not during the launch.
    gc.collect()
    gc.disable()
    held = pa.total_allocated_bytes()
    monkeypatch.setitem(sys.modules, "pyarrow", RefusingPyarrow)
    try:
        with pytest.raises(LookupError) as raised:
            backtest.launche()
    finally:
        gc.enable()
    assert raised.value is RefusingPyarrow.error
    # The engine shares pyarrow's memory pool: a stream left unreleased would keep the window's
    # buffers allocated.
    assert pa.total_allocated_bytes() == held


def test_data_dir_names_the_folder_of_the_candles_and_a_relative_one_is_fixed_when_built(
        tmp_path, monkeypatch):
    import os

    store = tmp_path / "store"
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:47", "2024-01-01 00:05", folder=store)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    swap = [PAIRS[1]]
    for data_dir in (store / "data", os.fspath(store / "data")):
        run(symbols=swap, data_dir=data_dir)
        assert last().calls[3] == ("history_candle", Codes.BTC_SWAP)

    monkeypatch.chdir(store)
    relative = Backtest(Keeper, None, BEGIN, END, swap, history_size=HISTORY, data_dir="data")
    monkeypatch.chdir(elsewhere)          # the folder was resolved when the backtest was built
    relative.launche()
    missing = Backtest(Keeper, None, BEGIN, END, swap, history_size=HISTORY, data_dir="data")
    with pytest.raises(RuntimeError) as raised:
        missing.launche()
    assert str(elsewhere / "data" / "swap" / "BTC_USDC_USDC.feather") in raised.value.args[0]
    with pytest.raises(TypeError, match="argument 'data_dir': 'int' object cannot be converted"):
        Backtest(Keeper, None, BEGIN, END, swap, data_dir=3)


def test_the_candle_cache_reuses_a_file_until_it_changes_on_disk():
    import quorix.__core as core

    swap = [PAIRS[1]]
    path = write_candles(Codes.BTC_SWAP, "2023-12-31 23:47", "2024-01-01 00:05")

    def rewrite_in_place(opens_from, keep_time):
        """The window's first open (file row 3) changed, same size and inode; the old
        modification time when `keep_time`."""
        before = os.stat(path)
        fresh = write_candles(Codes.BTC_SWAP, "2023-12-31 23:47", "2024-01-01 00:05",
                              folder="other", opens_at={3: float(opens_from)})
        path.write_bytes(fresh.read_bytes())
        assert os.stat(path).st_ino == before.st_ino and os.stat(path).st_size == before.st_size
        if keep_time:
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

    def first_open():
        run(symbols=swap)
        (_, batch), = last().batches
        return batch.column("open")[0].as_py()

    try:
        core._set_candle_cache(1 << 30)
        original = first_open()
        rewrite_in_place(1000, keep_time=True)
        assert first_open() == original         # the same file on disk as far as it can tell
        rewrite_in_place(2000, keep_time=False)
        assert first_open() == 2000             # changed: read anew
        core._set_candle_cache(1)               # smaller than any table: nothing is kept
        rewrite_in_place(3000, keep_time=True)
        assert first_open() == 3000
    finally:
        core._set_candle_cache(0)
    rewrite_in_place(4000, keep_time=True)
    assert first_open() == 4000                 # off: every launch reads its file
    with pytest.raises(OverflowError):
        core._set_candle_cache(-1)


def test_the_candle_cache_keeps_each_window_of_a_file_apart():
    import quorix.__core as core

    write_candles(Codes.BTC_SWAP, **MIDDLE, batch_rows=[7] * 17)

    def window(end, history):
        backtest = Backtest(Keeper, None, BEGIN, end, PAIRS[1:], history_size=history)
        backtest.launche()
        (_, batch), = last().batches
        return batch

    def rows(first, count):
        return [open_of(first + i) for i in range(count)]

    try:
        core._set_candle_cache(1 << 30)
        for _ in range(2):      # the second time round, every window comes from the cache
            assert window(END, HISTORY).column("open").to_pylist() == rows(50, 14)
            assert window("2024-01-01 00:30", HISTORY).column("open").to_pylist() == rows(50, 41)
            assert window(END, 40).column("open").to_pylist() == rows(20, 44)
    finally:
        core._set_candle_cache(0)
