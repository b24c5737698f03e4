"""Bringing one's own candles: write_candles from every kind of source into files that backtests run
on, what it refuses and with which words, how it fills gaps, extends a pair's file and replaces
it, and what check() says of a folder of candle files."""

import math
import os
import re
import subprocess
import sys
from datetime import timedelta
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as csv
import pyarrow.feather as feather
import pyarrow.ipc as ipc
import pyarrow.parquet as parquet
import pytest

from candles import SCHEMA, at, candle_columns, nanos, path_of
from candles import write_candles as write_engine_file
from quorix import Backtest, Codes, LogLevel
from quorix.data import FileCheck, ImportSummary, check, write_candles
from strategies import Recorder, last

QUIET = (LogLevel.Warn, LogLevel.Warn)
MINUTE_NS = 60 * 10**9
FIRST = "2024-01-01 00:00"  # +08:00, as every time of these tests
BTC_FILE = Path("data/swap/BTC_USDC_USDC.feather")
# What the pair's folder holds after an import, refused or done: the file and its lock file.
PAIR_FOLDER = [".BTC_USDC_USDC.feather.lock", "BTC_USDC_USDC.feather"]


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def reference(count):
    """`count` minutes of candles from FIRST, the columns of the engine tests' files (row i opens
    at 100 + i / 4, exact in binary), with the time in nanoseconds (int64)."""
    times = [nanos(FIRST) + i * MINUTE_NS for i in range(count)]
    return pa.table(candle_columns(times))


def engine_table(ref, keep_finish=False):
    """The candle table that `ref` must become: the engine's schema, finish true unless kept."""
    finish = ref["finish"] if keep_finish else pa.repeat(True, ref.num_rows)
    columns = [ref["time"].cast(SCHEMA.field("time").type), *ref.select(range(1, 6)).columns,
               finish]
    return pa.Table.from_arrays(columns, schema=SCHEMA).combine_chunks()


def engine_rows(ref, filled_from):
    """Row i of `ref` for every minute but those of `filled_from` {minute: row}, which hold that
    row's close as open, high, low and close, volume 0 and finish true."""
    rows = ref.to_pylist()
    for minute, row in filled_from.items():
        close = rows[row]["close"]
        rows[minute].update(open=close, high=close, low=close, close=close, volume=0.0)
    return engine_table(pa.Table.from_pylist(rows, schema=ref.schema))


def second_epochs(ref):
    """`ref` as a source whose time column holds epochs in seconds, without finish flags."""
    seconds = pa.array(ref["time"].to_numpy() // 10**9)
    return ref.set_column(0, "time", seconds).drop_columns(["finish"])


def read_file(path=BTC_FILE):
    return ipc.open_file(pa.OSFile(str(path))).read_all()


# Sources of the 31 minutes of reference(31), one per kind: each returns the source, given what
# it needs written to the current folder first.

def csv_ms_epochs(ref):
    """Newest first, as exchanges export them."""
    table = pa.table({"Timestamp": pa.array(ref["time"].to_numpy() // 10**6),
                      **{name.capitalize(): ref[name] for name in ref.column_names[1:6]}})
    csv.write_csv(table.take(list(reversed(range(ref.num_rows)))), "btc.csv")
    return "btc.csv"


def csv_iso_texts(ref):
    times = [at(FIRST) + timedelta(minutes=i) for i in range(ref.num_rows)]
    lines = ["date,o,h,l,c,vol"]
    lines += [f"{time.isoformat()},{row['open']!r},{row['high']!r},{row['low']!r},"
              f"{row['close']!r},{row['volume']!r}" for time, row in zip(times, ref.to_pylist())]
    Path("btc.csv").write_text("\n".join(lines) + "\n")
    return Path("btc.csv")


def parquet_utc_times(ref):
    times = pa.array(ref["time"].to_numpy() // 10**6, pa.timestamp("ms", tz="UTC"))
    table = pa.table({"open_time": times, **{name[0]: ref[name] for name in
                                              ("open", "high", "low", "close", "volume")}})
    parquet.write_table(table, "btc.parquet")
    return Path("btc.parquet")


def feather_new_york_times_without_suffix(ref):
    """Told by its first bytes, not its name; times in another zone."""
    times = pa.array(ref["time"].to_numpy() // 10**3, pa.timestamp("us", tz="America/New_York"))
    table = ref.select(range(1, 6)).rename_columns(["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"])
    feather.write_feather(table.add_column(0, "DATETIME", times), "btc.dump")
    return "btc.dump"


def pandas_naive_index(ref):
    """Naive times are UTC: the index reads 2023-12-31 16:00 for 2024-01-01 00:00 +08:00."""
    pd = pytest.importorskip("pandas")

    index = pd.to_datetime(ref["time"].to_numpy(), unit="ns")
    return pd.DataFrame({name.title(): ref[name].to_numpy() for name in ref.column_names[1:6]},
                        index=index)


def table_second_epochs_with_finish(ref):
    return second_epochs(ref).append_column("finish", ref["finish"])


def record_batch_us_epochs(ref):
    batch = ref.to_batches()[0]
    return batch.set_column(0, "timestamp", pa.array(ref["time"].to_numpy() // 10**3))


def polars_utc_times(ref):
    polars = pytest.importorskip("polars")
    utc = ref["time"].cast(pa.timestamp("ns", tz="UTC"))
    return polars.from_arrow(ref.set_column(0, "datetime", utc).drop_columns(["finish"]))


class Watcher(Recorder):
    """Keeps the batch of its pair (the backtest's params) and the pair's price at every tick."""

    def __init__(self):
        super().__init__()
        self.batches = []
        self.prices = []

    def __on_history_candle__(self, code, batch):
        self.batches.append(batch)

    def __on_backtest_tick__(self):
        self.prices.append(self.context.symbols[self.params].last_price)


def launch(code, begin="2024-01-01 00:10", end="2024-01-01 00:30", history=10):
    """A backtest of the pair in the current folder; by default its window is all 31 minutes."""
    Backtest(Watcher, code, begin, end, [(code, 0, 0, 1)], history_size=history,
             log_level=QUIET).launche()
    return last()


@pytest.mark.parametrize(
    "make, code, epoch_unit, keeps_finish, naive_zone",
    [
        (csv_ms_epochs, Codes.BTC_SWAP, "ms", False, None),
        (csv_iso_texts, "PURR", None, False, None),
        (parquet_utc_times, Codes.BTC_SWAP, None, False, None),
        (feather_new_york_times_without_suffix, "ETH_SWAP", None, False, None),
        (pandas_naive_index, Codes.PURR, None, False, "UTC"),
        (table_second_epochs_with_finish, "BTC_SWAP", "s", True, None),
        (record_batch_us_epochs, Codes.HFUN, "us", True, None),
        (polars_utc_times, Codes.BTC_SWAP, None, False, None),
    ],
    ids=["CSV, ms epochs, newest first", "CSV, ISO texts at +08:00", "Parquet, UTC timestamps",
         "Feather told by its bytes, New York timestamps", "pandas, naive DatetimeIndex",
         "Table, second epochs and finish", "RecordBatch, us epochs", "polars, UTC timestamps"],
)
def test_a_backtest_runs_on_the_opens_of_every_kind_of_source(make, code, epoch_unit,
                                                              keeps_finish, naive_zone):
    ref = reference(31)
    summary = write_candles(make(ref), code)
    pair = getattr(Codes, code) if isinstance(code, str) else code
    assert summary == ImportSummary(pair, at(FIRST), at("2024-01-01 00:30"), 31, 0, epoch_unit,
                                    path_of(pair), naive_zone=naive_zone)

    watcher = launch(pair)
    (batch,) = watcher.batches
    assert pa.Table.from_batches([batch]).equals(engine_table(ref, keeps_finish),
                                                 check_metadata=True)
    # The minutes from begin (row 10) to end, each at its own open.
    assert watcher.prices == [Decimal(price) for price in ref["open"].to_pylist()[10:]]


@pytest.mark.parametrize(
    "scale, unit",
    [(10**9, "s"), (10**6, "ms"), (10**3, "us"), (1, "ns")],
)
def test_integer_epochs_are_read_in_the_unit_their_size_tells(scale, unit):
    ref = reference(3)
    source = ref.set_column(0, "time", pa.array(ref["time"].to_numpy() // scale))
    summary = write_candles(source, Codes.BTC_SWAP)
    assert (summary.epoch_unit, summary.first, summary.last) == (unit, at(FIRST),
                                                                 at("2024-01-01 00:02"))
    assert read_file().equals(engine_table(ref, keep_finish=True))


def changed(table, name, values):
    """`table` with column `name` replaced by `values` (its type kept unless the values say)."""
    column = pa.array(values)
    if pa.types.is_null(column.type) or column.type == pa.int64():
        column = column.cast(table.schema.field(name).type)
    return table.set_column(table.column_names.index(name), name, column)


def base():
    """Six minutes, 00:00 to 00:05, times as second epochs."""
    return second_epochs(reference(6))


EPOCH = nanos(FIRST) // 10**9
NAN = float("nan")


@pytest.mark.parametrize(
    "source, message",
    [
        (base().drop_columns(["volume"]),
         "no volume column: looked for volume or vol or v (in any case) among the source's "
         "columns: time, open, high, low, close"),
        (pa.table({"a": [1]}),
         "no time column: looked for time or timestamp or open_time or open time or date or "
         "datetime (in any case) among the source's columns: a"),
        (base().append_column("OPEN", base()["open"]),
         "the source has 2 columns named open (in any case): open, OPEN"),
        (base().slice(0, 0), "the source has no rows"),
        (changed(base(), "close", [100.5, 101.5, None, 103.5, 104.5, 105.5]),
         "the close column 'close' has missing values (null, NaN or infinite) at 1 row: 2 "
         "(counted from 0)"),
        (changed(base(), "open", [100, NAN, 100.5, 100.75, math.inf, 101.25]),
         "the open column 'open' has missing values (null, NaN or infinite) at 2 rows: 1, 4 "
         "(counted from 0)"),
        (changed(base(), "time", [None, *range(EPOCH + 60, EPOCH + 360, 60)]),
         "the time column 'time' has missing values (null, NaN or infinite) at 1 row: 0 "
         "(counted from 0)"),
        (changed(base(), "low", [-1.0] * 6),
         "the low column 'low' has negative values at 6 rows: 0, 1, 2, 3, 4, ... (counted from 0)"),
        (changed(base(), "time", [EPOCH, EPOCH + 60, EPOCH + 150, EPOCH + 180, EPOCH + 240,
                                  EPOCH + 300]),
         "times not on a whole minute at 1 row: 2 (2024-01-01 00:02:30 +08:00) (counted from 0)"),
        (pa.concat_tables([base(), changed(base(), "close", [9.0] * 6).slice(3, 1)]),
         "different candles for 1 minute: 2024-01-01 00:03:00 +08:00"),
        (base().take([0, 1, 3, 5]),
         "2 minutes missing in 2 gaps: after 2024-01-01 00:01:00 +08:00 (1 minute), after "
         "2024-01-01 00:03:00 +08:00 (1 minute); pass fill_gaps=True to fill each missing minute "
         "with the close before it"),
        (changed(base(), "time", [float(EPOCH + 60 * i) for i in range(6)]),
         "the time column 'time' holds double: expected timestamps, integer epochs (s, ms, us or "
         "ns) or ISO 8601 texts"),
        (changed(base(), "time", [*range(EPOCH, EPOCH + 300, 60), (EPOCH + 300) * 1000]),
         "the time column 'time' mixes epoch units: 1704038400 reads as s and 1704038700000 as "
         "ms"),
        (changed(base(), "time", [f"2024-01-01 00:0{i}" for i in range(5)] + ["2024/01/01 00:05"]),
         "the time column 'time' holds texts that are not all ISO 8601 times of the years 1677 to "
         "2262, either all with a zone offset or all without (Failed to parse string: "
         "'2024/01/01 00:05' as a scalar of type timestamp[ns])"),
        (changed(base(), "time", [99 * 10**15 + i * 60 * 10**6 for i in range(6)]),
         "the time column 'time' holds instants outside the years 1677 to 2262, which "
         "nanoseconds cannot count"),
        (changed(base(), "open", [str(price) for price in base()["open"].to_pylist()]),
         "the open column 'open' holds string: expected numbers"),
        (base().append_column("Finish", pa.array([1] * 6)),
         "the finish column 'Finish' holds int64: expected booleans (true for a candle whose "
         "minute is over)"),
    ],
    ids=["no volume", "no time, the columns listed", "one name in two cases", "no rows",
         "a null close", "NaN and infinite opens", "a null time", "more rows than listed",
         "off the minute", "two candles for a minute", "gaps", "float times",
         "mixed epoch units", "texts that are no times", "beyond the nanosecond range",
         "texts as prices", "integer finish"],
)
def test_what_the_engine_could_not_run_on_is_refused_and_nothing_written(source, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        write_candles(source, Codes.BTC_SWAP)
    assert not Path("data").exists()


# Export shapes: three minutes from FIRST (2023-12-31 16:00 UTC), the same candles in each.
SHAPE_PRICES = [(100.0, 102.0, 99.0, 101.0, 5.0), (101.0, 103.0, 100.0, 102.0, 6.0),
                (102.0, 104.0, 101.0, 103.0, 7.5)]
FIRST_MS = nanos(FIRST) // 10**6
SHAPE_SUMMARY = ("BTC_SWAP: 3 minutes from 2024-01-01 00:00 to 2024-01-01 00:02 +08:00 in "
                 "data/swap/BTC_USDC_USDC.feather")
UTC_NOTE = "; times without a zone read as UTC (tz= or --tz gives another)"


def shape(header, row, separator=","):
    """A CSV text: the header line (None for none) and a line per minute i from `row(i, open,
    high, low, close, volume)`, its fields joined by `separator`."""
    lines = [] if header is None else [header]
    lines += [separator.join(map(str, row(i, *prices))) for i, prices in enumerate(SHAPE_PRICES)]
    return "\n".join(lines) + "\n"


def kline(i, *prices):
    """An exchange's kline row: open time (ms), the five values, close time, quote volume,
    trades, taker buy volume, taker buy quote volume, ignore."""
    return (FIRST_MS + i * 60_000, *prices, FIRST_MS + i * 60_000 + 59_999, 1e6, 12, 2.0, 2e5, 0)


def utc_date_time(i, *prices):
    return ("2023-12-31", f"16:0{i}:00", *prices)


@pytest.mark.parametrize(
    "text, options, details",
    [
        (shape(None, kline), {"header": False}, "; epochs read as ms"),
        (shape("Open time,Open,High,Low,Close,Volume,Close time",
               lambda i, *p: kline(i, *p)[:7]), {}, "; epochs read as ms"),
        (shape("Date,Time,Open,High,Low,Close,Volume", utc_date_time), {}, UTC_NOTE),
        (shape("Day,Hour,o,h,l,c,v", lambda i, *p: ("2024-01-01", f"00:0{i}", *p)),
         {"columns": {"time": "Day+Hour"}, "tz": "+08:00"},
         "; times without a zone read as +08:00"),
        (shape("time;open;high;low;close;volume",
               lambda i, *p: (f"2024-01-01T00:0{i}:00+08:00", *p), ";"), {}, ""),
        (shape('"Open time";"Open";"High";"Low";"Close";"Volume, BTC"',
               lambda i, *p: kline(i, *p)[:6], ";"),
         {"delimiter": ";", "columns": {"volume": "Volume, BTC"}}, "; epochs read as ms"),
        (shape("ts,first,max,min,last,qty", lambda i, *p: (FIRST_MS // 1000 + 60 * i, *p)),
         {"columns": {"time": "ts", "open": "first", "high": "max", "low": "min",
                      "close": "last", "volume": "qty"}}, "; epochs read as s"),
        (shape("time,open,high,low,close,volume", lambda i, *p: (f"2024-01-01 00:0{i}", *p)),
         {"tz": "Asia/Shanghai"}, "; times without a zone read as Asia/Shanghai"),
        (shape("time,open,high,low,close,volume",
               lambda i, *p: (f"2024-01-01T00:0{i}:00+08:00", *p)), {"tz": "Europe/London"}, ""),
    ],
    ids=["headerless kline export", "Open time header", "Date and Time columns",
         "date and time named, at an offset", "semicolons", "semicolons named, commas in a name",
         "every column named", "naive texts in a named zone", "a zone only for naive times"],
)
def test_export_shapes_read_into_the_same_candles(text, options, details):
    Path("export.csv").write_text(text)
    summary = write_candles("export.csv", Codes.BTC_SWAP, **options)
    assert str(summary) == SHAPE_SUMMARY + details
    times = [nanos(FIRST) + i * MINUTE_NS for i in range(len(SHAPE_PRICES))]
    expected = pa.table({"time": times, **dict(zip(("open", "high", "low", "close", "volume"),
                                                   map(list, zip(*SHAPE_PRICES))))})
    assert read_file().equals(engine_table(expected))


def plain_csv():
    Path("plain.csv").write_text(shape("time,open,high,low,close,volume",
                                       lambda i, *p: (FIRST_MS + i * 60_000, *p)))
    return "plain.csv"


def kline_csv(columns):
    Path("short.csv").write_text(shape(None, lambda i, *p: kline(i, *p)[:columns]))
    return "short.csv"


@pytest.mark.parametrize(
    "make, options, error, message",
    [
        (plain_csv, {"columns": {"price": "open"}}, ValueError,
         "unknown role 'price' in columns: the roles are time, open, high, low, close, volume, "
         "finish"),
        (plain_csv, {"columns": {"open": "Open"}}, ValueError,
         "columns gives open as 'Open', which is no column of the source: its columns are time, "
         "open, high, low, close, volume"),
        (plain_csv, {"columns": {"time": "Date+Time"}}, ValueError,
         "columns gives time as 'Date', which is no column of the source: its columns are time, "
         "open, high, low, close, volume"),
        (plain_csv, {"columns": {"time": "a+b+c"}}, ValueError,
         "the time in columns may join two columns, such as 'Date+Time', not 3: 'a+b+c'"),
        (plain_csv, {"columns": ["time"]}, TypeError,
         "columns must be a mapping of roles to column names, such as {'time': 'Open time'}, not "
         "list"),
        (plain_csv, {"columns": {"time": 0}}, TypeError,
         "the column of time in columns must be a str, not int"),
        (plain_csv, {"columns": {"time": "time"}, "header": False}, ValueError,
         "columns names a source's columns by its header row: it does not go with header=False, "
         "which reads the kline order"),
        (plain_csv, {"header": "no"}, TypeError, "header must be True or False, not str"),
        (plain_csv, {"delimiter": ";;"}, ValueError,
         "delimiter must be one character other than a quote or a line break, such as ';', not "
         "';;'"),
        (plain_csv, {"delimiter": '"'}, ValueError,
         "delimiter must be one character other than a quote or a line break, such as ';', not "
         "'\"'"),
        (plain_csv, {"tz": "Mars/Olympus"}, ValueError,
         "tz must be a zone name such as 'Europe/London' or an offset such as '+08:00', not "
         "'Mars/Olympus'"),
        (plain_csv, {"tz": 8}, TypeError, "tz must be a zone name or an offset, as a str, not int"),
        (plain_csv, {"allow_inconsistent": "yes"}, TypeError,
         "allow_inconsistent must be True or False, not str"),
        (base, {"header": False}, ValueError, "header=False applies to CSV files, not to a Table"),
        (base, {"delimiter": ";"}, ValueError, "delimiter applies to CSV files, not to a Table"),
        (lambda: parquet.write_table(base(), "b.parquet") or "b.parquet", {"header": False},
         ValueError, "header=False applies to CSV files, not to b.parquet, a Parquet file"),
        (lambda: kline_csv(7), {}, ValueError,
         "no time column: looked for time or timestamp or open_time or open time or date or "
         "datetime (in any case) among the source's columns: 1704038400000, 100.0, 102.0, 99.0, "
         "101.0, 5.0, 1704038459999; its first row holds numbers, not names: pass header=False "
         "to read it as a file without a header row, in the kline order"),
        (lambda: kline_csv(5), {"header": False}, ValueError,
         "a file without a header row is read in the kline order (time, open, high, low, close, "
         "volume): this one has 5 columns"),
        (lambda: Path("dst.csv").write_text("time,open,high,low,close,volume\n"
                                             "2024-03-31 01:30,1,1,1,1,1\n") and "dst.csv",
         {"tz": "Europe/London"}, ValueError,
         "the time column 'time' holds 1 time that a clock change in Europe/London skips or "
         "repeats, the first 2024-03-31 01:30:00"),
    ],
    ids=["unknown role", "no such column", "half of a join missing", "a join of three",
         "columns not a mapping", "a column not a name", "columns without a header",
         "header not a bool", "two-character delimiter", "quote as delimiter", "unknown zone",
         "zone not a text", "allow_inconsistent not a bool", "header=False for a table",
         "delimiter for a table", "header=False for Parquet", "a headerless file read by names",
         "a kline row too short",
         "a time the clock skips"],
)
def test_how_to_read_a_source_is_checked(make, options, error, message):
    source = make()
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        write_candles(source, Codes.BTC_SWAP, **options)
    assert not Path("data").exists()


# Three consistent minutes and, per case, the rows made inconsistent: what the refusal says, and
# the summary and warnings when they are imported all the same.
INCONSISTENT = "; pass allow_inconsistent=True to import them as they are"


@pytest.mark.parametrize(
    "changes, refusal, warnings",
    [
        ({1: {"high": 99.5, "low": 100.5}},
         "1 row with a high below the low, the first at 2024-01-01 00:01:00 +08:00 (open 101.0, "
         "high 99.5, low 100.5, close 102.0)",
         ("1 row with a high below the low: 2024-01-01 00:01:00 +08:00 (high 99.5, low 100.5); "
          "cannot serve fill_model='range'",)),
        ({2: {"open": 110.0}, 0: {"open": 98.0}},
         "2 rows with an open outside the low to the high, the first at 2024-01-01 00:00:00 "
         "+08:00 (open 98.0, high 102.0, low 99.0, close 101.0)", ()),
        ({0: {"close": 50.0}},
         "1 row with a close outside the low to the high, the first at 2024-01-01 00:00:00 "
         "+08:00 (open 100.0, high 102.0, low 99.0, close 50.0)", ()),
        ({1: {"open": 0.0, "low": 0.0}, 2: {"close": 0.0, "low": 0.0}},
         "2 rows with a price of 0 or below, the first at 2024-01-01 00:01:00 +08:00 (open 0.0, "
         "high 103.0, low 0.0, close 102.0)",
         ("1 row with an open of 0 (no price that minute: no limit order fills, a market order "
          "is refused): 2024-01-01 00:01:00 +08:00 (open 0.0)",)),
        ({0: {"close": 200.0}, 1: {"high": 1.0}},
         "1 row with a high below the low, the first at 2024-01-01 00:01:00 +08:00 (open 101.0, "
         "high 1.0, low 100.0, close 102.0); 1 row with a close outside the low to the high, the "
         "first at 2024-01-01 00:00:00 +08:00 (open 100.0, high 102.0, low 99.0, close 200.0)",
         ("1 row with a high below the low: 2024-01-01 00:01:00 +08:00 (high 1.0, low 100.0); "
          "cannot serve fill_model='range'",)),
    ],
    ids=["a high below the low", "opens outside the range", "a close outside the range",
         "prices of 0", "two kinds, each row once"],
)
def test_inconsistent_candles_are_refused_unless_allowed(changes, refusal, warnings):
    rows = [dict(zip(("open", "high", "low", "close", "volume"), prices))
            for prices in SHAPE_PRICES]
    for row, values in changes.items():
        rows[row].update(values)
    source = pa.Table.from_pylist([{"time": FIRST_MS + i * 60_000, **row}
                                   for i, row in enumerate(rows)])
    with pytest.raises(ValueError, match=f"^{re.escape(f'inconsistent candles: {refusal}')}"
                                         f"{re.escape(INCONSISTENT)}$"):
        write_candles(source, Codes.BTC_SWAP)
    assert not Path("data").exists()

    summary = write_candles(source, Codes.BTC_SWAP, allow_inconsistent=True)
    count = sum(int(part.split(" ")[0]) for part in refusal.split("; "))
    assert summary.inconsistent == count and summary.warnings == warnings
    assert str(summary).split("\n") == [
        f"{SHAPE_SUMMARY}; {count} inconsistent row{'s' if count > 1 else ''} imported; epochs "
        "read as ms", *(f"warning: {warning}" for warning in warnings)]
    assert read_file().num_rows == 3


def test_a_pandas_frame_is_read_by_its_columns_and_named_index():
    pd = pytest.importorskip("pandas")
    ref = reference(4)
    frame = pd.DataFrame({name: ref[name].to_numpy() for name in ref.column_names[1:]},
                         index=pd.Index(ref["time"].to_numpy() // 10**6, name="open_time"))
    assert write_candles(frame, Codes.BTC_SWAP).epoch_unit == "ms"
    assert read_file().equals(engine_table(ref, keep_finish=True))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(code="BTC_SWAPP"), ValueError,
         "'BTC_SWAPP' is not a pair of the catalogue: give a quorix.Codes member or its name, "
         "such as 'BTC_SWAP' or 'PURR'"),
        (dict(code=5), TypeError, "code must be a quorix.Codes member or its name, not int"),
        (dict(source=[1, 2]), TypeError,
         "source must be a path, a pyarrow Table or RecordBatch, or a pandas or polars "
         "DataFrame, not list"),
        (dict(compression="gzip"), ValueError,
         "compression must be 'zstd', 'lz4' or None, not 'gzip'"),
        (dict(source="candles.txt"), ValueError,
         "cannot tell the format of candles.txt: name it .csv, or give a Parquet, Feather or "
         "Arrow IPC file"),
        (dict(source="candles.parquet"), ValueError,
         "candles.parquet is not a Parquet file: it does not start like one"),
        (dict(source="missing.csv"), FileNotFoundError,
         "[Errno 2] No such file or directory: 'missing.csv'"),
        (dict(max_gap=0), ValueError, "max_gap must be 1 minute or more, not 0"),
        (dict(max_gap=60.0), TypeError, "max_gap must be a whole number of minutes, not float"),
        (dict(max_gap=True), TypeError, "max_gap must be a whole number of minutes, not bool"),
    ],
    ids=["unknown pair", "code of another type", "source of another type", "compression",
         "unknown suffix", "a suffix the bytes belie", "missing file", "no max_gap",
         "max_gap of another type", "max_gap as a flag"],
)
def test_wrong_arguments_are_refused(arguments, error, message):
    for name in ("candles.txt", "candles.parquet"):
        csv.write_csv(base(), name)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        write_candles(**{"source": "candles.txt", "code": Codes.BTC_SWAP, **arguments})
    assert not Path("data").exists()


# Writes the candles or funding rates of a file into BTC_SWAP's file, in a child process: opening
# a FIFO to read it waits for a writer, so a regression hangs the child rather than the tests.
WRITE_FILE = """
import sys
from quorix.data import write_candles, write_funding

write = write_funding if sys.argv[2] == "funding" else write_candles
try:
    write(sys.argv[1], "BTC_SWAP")
except ValueError as refused:
    print(refused)
"""
NOT_THERE = "data/{}/BTC_USDC_USDC.feather is there already and is no {} file the engine can read"


@pytest.mark.parametrize(
    "special, make, source, writer, message",
    [
        ("pipe.csv", os.mkfifo, "pipe.csv", "candles", "pipe.csv is a FIFO, not a regular file"),
        ("pipe.parquet", os.mkfifo, "pipe.parquet", "candles",
         "pipe.parquet is a FIFO, not a regular file"),
        ("pipe.csv", os.mkfifo, "pipe.csv", "funding", "pipe.csv is a FIFO, not a regular file"),
        ("folder.csv", os.mkdir, "folder.csv", "candles",
         "folder.csv is a directory, not a regular file"),
        ("data/swap/BTC_USDC_USDC.feather", os.mkfifo, "btc.csv", "candles",
         NOT_THERE.format("swap", "candle") + " (not a regular file): move it away to write the "
         "pair's candles"),
        ("data/funding/BTC_USDC_USDC.feather", os.mkfifo, "funding.csv", "funding",
         NOT_THERE.format("funding", "funding") + " (not a regular file): move it away to write "
         "the pair's funding rates"),
    ],
    ids=["a FIFO named .csv", "a FIFO named .parquet", "a FIFO of funding rates",
         "a directory named .csv", "a FIFO as the pair's file", "a FIFO as the funding file"],
)
def test_what_is_no_regular_file_is_refused_without_waiting(special, make, source, writer,
                                                            message):
    csv.write_csv(base(), "btc.csv")
    csv.write_csv(pa.table({"time": [EPOCH], "rate": [0.0001]}), "funding.csv")
    Path(special).parent.mkdir(parents=True, exist_ok=True)
    make(special)
    child = subprocess.run([sys.executable, "-c", WRITE_FILE, source, writer],
                           capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout, child.stderr) == (0, message + "\n", "")


def test_filled_gaps_repeat_the_close_before_them_and_run():
    ref = reference(31)
    # 00:02 and 00:03 missing after row 1, 00:17 after row 16.
    summary = write_candles(second_epochs(ref).take([0, 1, *range(4, 17), *range(18, 31)]),
                            Codes.BTC_SWAP, fill_gaps=True)
    assert (summary.rows, summary.filled) == (31, 3)
    expected = engine_rows(ref, {2: 1, 3: 1, 17: 16})
    assert read_file().equals(expected)
    watcher = launch(Codes.BTC_SWAP)
    assert watcher.prices[17 - 10] == Decimal(ref["close"][16].as_py())
    assert watcher.prices == [Decimal(price) for price in expected["open"].to_pylist()[10:]]


A_YEAR_ON = (nanos("2025-01-01 00:00") - nanos(FIRST)) // MINUTE_NS
LONG_GAP = ("1 gap of more than 10,080 minutes, too long to fill: 527,030 minutes from "
            "2024-01-01 00:10:00 +08:00 to 2024-12-31 23:59:00 +08:00; pass a larger max_gap to "
            "fill gaps that long")


@pytest.mark.parametrize(
    "in_file, minutes, max_gap, message, enough, filled",
    [
        (range(10), [A_YEAR_ON], None,
         "with the candles already in data/swap/BTC_USDC_USDC.feather (2024-01-01 00:00:00 +08:00 "
         "- 2024-01-01 00:09:00 +08:00): " + LONG_GAP, 527_030, 527_030),
        ((), [*range(10), A_YEAR_ON], None, LONG_GAP, 527_030, 527_030),
        ((), [0, 5, 6, 10, 11, 16], 3,
         "2 gaps of more than 3 minutes, too long to fill: 4 minutes from 2024-01-01 00:01:00 "
         "+08:00 to 2024-01-01 00:04:00 +08:00, 4 minutes from 2024-01-01 00:12:00 +08:00 to "
         "2024-01-01 00:15:00 +08:00; pass a larger max_gap to fill gaps that long", 4, 11),
    ],
    ids=["a stray row a year after the file", "a stray row in the source",
         "gaps over a smaller limit, one at it"],
)
def test_a_gap_longer_than_max_gap_is_refused_before_it_is_filled(in_file, minutes, max_gap,
                                                                  message, enough, filled):
    """The limit holds per gap: the larger one fills gaps that add up to more than it."""
    def candles_at(minutes):
        one = second_epochs(reference(1))
        return pa.concat_tables([one] * len(minutes)).set_column(
            0, "time", pa.array([EPOCH + 60 * minute for minute in minutes]))

    if in_file:
        write_candles(candles_at(in_file), Codes.BTC_SWAP)
    before = BTC_FILE.read_bytes() if in_file else None
    limit = {} if max_gap is None else {"max_gap": max_gap}
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        write_candles(candles_at(minutes), Codes.BTC_SWAP, fill_gaps=True, **limit)
    if in_file:
        assert BTC_FILE.read_bytes() == before
        assert sorted(os.listdir(BTC_FILE.parent)) == PAIR_FOLDER
    else:
        assert not Path("data").exists()

    summary = write_candles(candles_at(minutes), Codes.BTC_SWAP, fill_gaps=True, max_gap=enough)
    assert (summary.rows, summary.filled) == (len({*in_file, *minutes}) + filled, filled)


def test_exact_duplicates_are_dropped_counted_and_rows_sorted():
    source = base()
    twice = [source.slice(3), source.slice(0, 4), source.slice(5)]  # 00:03 and 00:05 twice
    summary = write_candles(pa.concat_tables(twice), Codes.BTC_SWAP)
    assert (summary.rows, summary.first, summary.last) == (6, at(FIRST), at("2024-01-01 00:05"))
    assert summary.repeats == 2
    assert str(summary).endswith("; epochs read as s; 2 repeated rows dropped")
    assert read_file().equals(engine_table(reference(6)))


@pytest.mark.parametrize(
    "rows, fill_gaps, filled_from, outcome",
    [
        (range(20, 25), False, {}, range(10, 25)),
        (range(5, 10), False, {}, range(5, 20)),
        (range(15, 25), False, {}, range(10, 25)),
        (range(12, 15), False, {}, range(10, 20)),
        (range(0, 31), False, {}, range(0, 31)),
        (range(22, 25), True, {20: 19, 21: 19}, range(10, 25)),
        (range(0, 5), True, {5: 4, 6: 4, 7: 4, 8: 4, 9: 4}, range(0, 20)),
        ([15, 16, 18, 19, 20, 21], False, {}, range(10, 22)),
        ([15, 16, 18, 19, 20, 23], True, {21: 20, 22: 20}, range(10, 24)),
    ],
    ids=["touching after", "touching before", "overlapping and agreeing", "inside", "around",
         "apart after, filled", "apart before, filled", "a gap the file fills",
         "gaps the file fills or not"],
)
def test_new_candles_extend_the_pairs_file_where_they_agree(rows, fill_gaps, filled_from,
                                                            outcome):
    ref = reference(31)
    write_candles(second_epochs(ref).slice(10, 10), Codes.BTC_SWAP)  # 00:10 to 00:19
    summary = write_candles(second_epochs(ref).take(list(rows)), Codes.BTC_SWAP,
                            fill_gaps=fill_gaps)
    assert (summary.first, summary.rows, summary.filled) == (
        at(FIRST) + timedelta(minutes=outcome.start), len(outcome), len(filled_from))
    assert read_file().equals(engine_rows(ref, filled_from).slice(outcome.start, len(outcome)))


MERGE_REFUSED = ("with the candles already in data/swap/BTC_USDC_USDC.feather "
                 "(2024-01-01 00:10:00 +08:00 - 2024-01-01 00:19:00 +08:00): ")


@pytest.mark.parametrize(
    "rows, altered, message",
    [
        (range(22, 25), None,
         MERGE_REFUSED + "2 minutes missing in 1 gap: after 2024-01-01 00:19:00 +08:00 "
         "(2 minutes); pass fill_gaps=True to fill each missing minute with the close before it"),
        (range(0, 5), None,
         MERGE_REFUSED + "5 minutes missing in 1 gap: after 2024-01-01 00:04:00 +08:00 "
         "(5 minutes); pass fill_gaps=True to fill each missing minute with the close before it"),
        (range(15, 25), 17,
         MERGE_REFUSED + "different candles for 1 minute: 2024-01-01 00:17:00 +08:00"),
    ],
    ids=["apart after", "apart before", "a close that differs"],
)
def test_new_candles_that_leave_a_gap_or_disagree_leave_the_file_alone(rows, altered, message):
    ref = reference(31)
    write_candles(second_epochs(ref).slice(10, 10), Codes.BTC_SWAP)
    before = BTC_FILE.read_bytes()
    source = second_epochs(ref).take(list(rows))
    if altered is not None:
        closes = source["close"].to_pylist()
        closes[altered - rows.start] += 1
        source = changed(source, "close", closes)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        write_candles(source, Codes.BTC_SWAP)
    assert BTC_FILE.read_bytes() == before
    assert sorted(os.listdir(BTC_FILE.parent)) == PAIR_FOLDER


def test_a_file_written_elsewhere_is_extended_by_its_column_names():
    # Columns in another order, lz4, several batches, and its own finish flags.
    order = ["finish", "volume", "close", "low", "high", "open", "time"]
    write_engine_file(Codes.BTC_SWAP, FIRST, "2024-01-01 00:09", names=order, compression="lz4",
                      batch_rows=[4])
    ref = reference(15)
    write_candles(second_epochs(ref).slice(10), Codes.BTC_SWAP)
    finish = [i % 3 != 2 for i in range(10)] + [True] * 5
    assert read_file().equals(engine_table(ref.set_column(6, "finish", pa.array(finish)),
                                           keep_finish=True))


def partial_files():
    return [name for name in os.listdir(BTC_FILE.parent) if name not in PAIR_FOLDER]


class FailingWriter:
    """pyarrow's IPC file writer that fails once it has written half the table."""

    def __init__(self, writer, error, partials):
        self.writer = writer
        self.error = error
        self.partials = partials

    def __enter__(self):
        return self

    def __exit__(self, *raised):
        self.writer.close()

    def write_table(self, table, **options):
        self.writer.write_table(table.slice(0, table.num_rows // 2), **options)
        self.partials.extend(partial_files())
        raise self.error


@pytest.mark.parametrize(
    "failing, error",
    [("writer", OSError(28, "No space left on device")), ("fsync", KeyboardInterrupt())],
    ids=["the writer, half way", "the flush to disk, interrupted"],
)
def test_a_failed_write_keeps_the_old_file_and_leaves_no_partial_one(monkeypatch, failing,
                                                                     error):
    ref = second_epochs(reference(20))
    write_candles(ref.slice(0, 10), Codes.BTC_SWAP)
    before = BTC_FILE.read_bytes()
    partials = []
    if failing == "writer":
        new_file = ipc.new_file
        monkeypatch.setattr(ipc, "new_file", lambda sink, schema, **options: FailingWriter(
            new_file(sink, schema, **options), error, partials))
    else:
        def fsync(descriptor):
            partials.extend(partial_files())
            raise error

        monkeypatch.setattr(os, "fsync", fsync)

    with pytest.raises(type(error)) as raised:
        write_candles(ref.slice(5), Codes.BTC_SWAP)
    assert raised.value is error
    assert len(partials) == 1, "the new file was being written beside the old one"
    assert BTC_FILE.read_bytes() == before
    assert sorted(os.listdir(BTC_FILE.parent)) == PAIR_FOLDER


def test_the_existing_file_must_be_a_candle_file():
    BTC_FILE.parent.mkdir(parents=True)
    BTC_FILE.write_text("time,open\n")
    with pytest.raises(ValueError, match="^" + re.escape(
            "data/swap/BTC_USDC_USDC.feather is there already and is no candle file the engine "
            "can read (unreadable: File is too small: 10): move it away to write the pair's "
            "candles") + "$"):
        write_candles(base(), Codes.BTC_SWAP)
    assert BTC_FILE.read_text() == "time,open\n"


def test_the_summary_reads_as_a_line():
    ref = reference(31)
    source = second_epochs(ref).take([0, *range(3, 31)])
    assert str(write_candles(source, "BTC_SWAP", fill_gaps=True)) == (
        "BTC_SWAP: 31 minutes from 2024-01-01 00:00 to 2024-01-01 00:30 +08:00 in "
        "data/swap/BTC_USDC_USDC.feather; 2 minutes filled; epochs read as s")
    assert str(write_candles(engine_table(ref), "PURR", "other")) == (
        "PURR: 31 minutes from 2024-01-01 00:00 to 2024-01-01 00:30 +08:00 in "
        "other/spot/PURR_USDC.feather")


def minutes(*texts):
    return [nanos(text) for text in texts]


def test_check_reports_every_file_and_its_problems():
    write_candles(second_epochs(reference(31)), Codes.BTC_SWAP)
    write_engine_file(Codes.HFUN, FIRST, FIRST, opens_at={4: -1.0}, times=minutes(
        FIRST, "2024-01-01 00:02", "2024-01-01 00:01", "2024-01-01 00:01", "2024-01-01 00:03")
        + [nanos("2024-01-01 00:04") + 30 * 10**9])
    Path("data/swap/ETH_USDC_USDC.feather").write_text("time,open\n")
    utc = pa.schema([SCHEMA.field(0).with_type(pa.timestamp("ns", tz="UTC")), *list(SCHEMA)[1:]])
    write_engine_file(Codes.SOL_SWAP, FIRST, "2024-01-01 00:09", schema=utc)
    write_engine_file(Codes.PURR, FIRST, "2024-01-01 00:09")
    os.replace("data/spot/PURR_USDC.feather", "data/swap/PURR_USDC.feather")
    write_engine_file(Codes.PURR, FIRST, "2024-01-01 00:09",
                      gaps=["2024-01-01 00:03", "2024-01-01 00:04", "2024-01-01 00:07"])
    Path("data/swap/ATOM_USDC_USDC.feather").mkdir()
    Path("data/swap/notes.txt").write_text("not a candle file")

    report = check()
    first, end = at(FIRST), at("2024-01-01 00:09")
    spot, swap = Path("data/spot"), Path("data/swap")
    assert report.files == (
        FileCheck(spot / "HFUN_USDC.feather", Codes.HFUN, first,
                  at("2024-01-01 00:04:30"), 6,
                  ("1 row not on a whole minute, the first at 2024-01-01 00:04:30 +08:00",
                   "1 row out of order, the first at 2024-01-01 00:01:00 +08:00",
                   "1 row repeating a minute, the first at 2024-01-01 00:01:00 +08:00",
                   "1 row with a negative open, the first at 2024-01-01 00:03:00 +08:00 "
                   "(open -1.0)")),
        FileCheck(spot / "PURR_USDC.feather", Codes.PURR, first, end, 7,
                  ("3 minutes missing in 2 gaps: after 2024-01-01 00:02:00 +08:00 (2 minutes), "
                   "after 2024-01-01 00:06:00 +08:00 (1 minute)",)),
        FileCheck(swap / "ATOM_USDC_USDC.feather", Codes.ATOM_SWAP, None, None, None,
                  ("not a regular file",)),
        FileCheck(swap / "BTC_USDC_USDC.feather", Codes.BTC_SWAP, first,
                  at("2024-01-01 00:30"), 31, ()),
        FileCheck(swap / "ETH_USDC_USDC.feather", Codes.ETH_SWAP, None, None, None,
                  ("unreadable: File is too small: 10",)),
        FileCheck(swap / "PURR_USDC.feather", None, first, end, 10,
                  ("no swap pair of the catalogue has this file name",)),
        FileCheck(swap / "SOL_USDC_USDC.feather", Codes.SOL_SWAP, None, None, None,
                  ("wrong schema: column time is timestamp[ns, tz=UTC], expected "
                   "timestamp[ns, tz=Asia/Shanghai]",)),
    )
    assert report.pairs_with_data == (Codes.BTC_SWAP,)
    assert not report.ok

    def times(last):
        return f"2024-01-01 00:00:00 +08:00  2024-01-01 {last} +08:00"

    none = "-                           -                         "
    assert str(report).split("\n") == [
        "File                         Pair       First                       Last            "
        "            Rows  Problems",
        f"spot/HFUN_USDC.feather       HFUN       {times('00:04:30')}     6  "
        "1 row not on a whole minute, the first at 2024-01-01 00:04:30 +08:00; 1 row out of "
        "order, the first at 2024-01-01 00:01:00 +08:00; 1 row repeating a minute, the first at "
        "2024-01-01 00:01:00 +08:00; 1 row with a negative open, the first at 2024-01-01 "
        "00:03:00 +08:00 (open -1.0)",
        f"spot/PURR_USDC.feather       PURR       {times('00:09:00')}     7  3 minutes missing "
        "in 2 gaps: after 2024-01-01 00:02:00 +08:00 (2 minutes), after 2024-01-01 00:06:00 "
        "+08:00 (1 minute)",
        f"swap/ATOM_USDC_USDC.feather  ATOM_SWAP  {none}     -  not a regular file",
        f"swap/BTC_USDC_USDC.feather   BTC_SWAP   {times('00:30:00')}    31  ok",
        f"swap/ETH_USDC_USDC.feather   ETH_SWAP   {none}     -  unreadable: File is too small: 10",
        f"swap/PURR_USDC.feather       -          {times('00:09:00')}    10  no swap pair of the "
        "catalogue has this file name",
        f"swap/SOL_USDC_USDC.feather   SOL_SWAP   {none}     -  wrong schema: column time is "
        "timestamp[ns, tz=UTC], expected timestamp[ns, tz=Asia/Shanghai]",
        "7 files, 1 good; pairs with data: BTC_SWAP",
    ]


def test_check_of_a_folder_without_candles():
    report = check("nowhere")
    assert (report.files, report.pairs_with_data, report.ok) == ((), (), True)
    assert str(report) == "no candle files in nowhere/spot or nowhere/swap"


# pyarrow itself imports pandas when it can (on its first array), so the test is that quorix.data
# works where neither can be imported.
WITHOUT_FRAMES = """
import sys


class Absent:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in ("pandas", "polars"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)


sys.meta_path.insert(0, Absent())
import pyarrow as pa
import pyarrow.csv as csv
import quorix.data

table = pa.table({"time": [1704038400], "open": [1.0], "high": [1.0], "low": [1.0],
                  "close": [1.0], "volume": [0.0]})
csv.write_csv(table, "one.csv")
print(quorix.data.write_candles(table, "BTC_SWAP"))
print(quorix.data.write_candles("one.csv", "PURR"))
"""


def test_no_frame_library_is_needed_for_other_sources(tmp_path):
    child = subprocess.run([sys.executable, "-c", WITHOUT_FRAMES], capture_output=True,
                           text=True, timeout=60, cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout == (
        "BTC_SWAP: 1 minute from 2024-01-01 00:00 to 2024-01-01 00:00 +08:00 in "
        "data/swap/BTC_USDC_USDC.feather; epochs read as s\n"
        "PURR: 1 minute from 2024-01-01 00:00 to 2024-01-01 00:00 +08:00 in "
        "data/spot/PURR_USDC.feather; epochs read as s\n")
