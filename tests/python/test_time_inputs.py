"""The times a backtest, a sweep and the commands take for begin and end: the engine's texts, ISO
8601 texts with 'T' and a zone, datetimes (aware in any zone, or naive and read at UTC+08:00) and
dates, each naming the same engine minute however it is written."""

import re
import subprocess
import sys
from datetime import date, datetime, time, timedelta, timezone, tzinfo
from decimal import Decimal
from pathlib import Path
from zoneinfo import ZoneInfo

import pyarrow.parquet as pq
import pytest

from candles import write_candles
from quorix import Backtest, Codes, Context, LogLevel, sweep
from strategies import Flipper, Recorder

CHINA = timezone(timedelta(hours=8))
PAIR = (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)
EIGHT = datetime(2025, 1, 1, 8, tzinfo=CHINA)   # 2025-01-01 00:00 UTC


class Silent(tzinfo):
    """A tzinfo that gives no offset: Python calls such a datetime naive."""

    def utcoffset(self, dt):
        return None


class Failing(tzinfo):
    def utcoffset(self, dt):
        raise ArithmeticError("no offset today")


# Every row names 2025-01-01 08:00 at UTC+08:00, but for the date and the fractions.
SAME_MINUTE = [
    ("2025-01-01 08:00", EIGHT, "the engine's own text"),
    ("2025010108", EIGHT, "the compact text"),
    ("2025-01-01T08:00", EIGHT, "ISO 8601 without a zone: at UTC+08:00, as the texts are"),
    ("2025-01-01T08:00:00", EIGHT, "with seconds"),
    ("2025-01-01T00:00Z", EIGHT, "Z"),
    ("2025-01-01T00:00+00:00", EIGHT, "+00:00"),
    ("2025-01-01T09:00+09:00", EIGHT, "east of UTC+08:00"),
    ("2024-12-31T19:00-0500", EIGHT, "west, a day earlier, without a colon"),
    (datetime(2025, 1, 1, 8), EIGHT, "a naive datetime: at UTC+08:00"),
    (datetime(2025, 1, 1, 8, tzinfo=Silent()), EIGHT, "a tzinfo without an offset is naive"),
    (datetime(2025, 1, 1, tzinfo=timezone.utc), EIGHT, "an aware datetime at UTC"),
    (datetime(2025, 1, 1, 9, tzinfo=ZoneInfo("Asia/Tokyo")), EIGHT, "a zone with rules"),
    (datetime(2024, 12, 31, 19, tzinfo=ZoneInfo("America/New_York")), EIGHT,
     "a zone with rules, in winter time"),
    (date(2025, 1, 1), datetime(2025, 1, 1, tzinfo=CHINA), "a date: its midnight at UTC+08:00"),
    ("2025-01-01 08:00:30.500", EIGHT + timedelta(seconds=30.5),
     "a text's seconds and milliseconds are kept"),
    (datetime(2025, 1, 1, 8, 0, 30, 500), EIGHT + timedelta(seconds=30, microseconds=500),
     "so are a datetime's seconds and microseconds"),
    ("2025-01-01T08:00:30.000500", EIGHT + timedelta(seconds=30, microseconds=500),
     "and those of an ISO text, as isoformat writes them"),
]


@pytest.mark.parametrize("given, expected, reason", SAME_MINUTE,
                         ids=[row[2] for row in SAME_MINUTE])
def test_every_form_names_the_same_engine_time(given, expected, reason):
    backtest = Backtest(Recorder, None, given, "2025-02-01", [PAIR])
    for time_read in (backtest.begin, Context.to_time(given)):
        assert time_read == expected
        # The very fields at UTC+08:00, as a text given at UTC+08:00 shows them.
        assert time_read.tzinfo == CHINA
        assert time_read.replace(tzinfo=None) == expected.astimezone(CHINA).replace(tzinfo=None)
    if isinstance(given, str):
        assert Context.str_to_time(given) == expected
    assert Backtest(Recorder, None, "2024-12-01", given, [PAIR]).end == expected


BAD = [
    (20250101, TypeError,
     "argument '{}': 'int' object cannot be converted to 'str | datetime | date'"),
    (None, TypeError,
     "argument '{}': 'NoneType' object cannot be converted to 'str | datetime | date'"),
    (time(8), TypeError,
     "argument '{}': 'time' object cannot be converted to 'str | datetime | date'"),
    ("2025-13-01T00:00", RuntimeError, "input is out of range"),
    ("2025-01-01T24:00Z", RuntimeError, "input is out of range"),
    ("2025-01-01T08:00+24:00", RuntimeError, "input is out of range"),
    ("2025-01-01T08:00junk", RuntimeError, "无效时间字符串: 2025-01-01T08:00junk"),
    ("2025-01-01T08:00 +08:00", RuntimeError, "无效时间字符串: 2025-01-01T08:00 +08:00"),
    ("2025-01-01T", RuntimeError, "无效时间字符串: 2025-01-01T"),
    ("9999-12-31T23:00-01:00", RuntimeError, "无效时间字符串: 9999-12-31T23:00-01:00"),
    ("2025/01/01", RuntimeError, "input contains invalid characters"),
    (datetime(9999, 12, 31, 23, tzinfo=timezone.utc), OverflowError,
     "argument '{}': date value out of range"),
    (datetime(2025, 1, 1, tzinfo=Failing()), ArithmeticError, "argument '{}': no offset today"),
]


@pytest.mark.parametrize("given, error, message", BAD)
def test_bad_times_are_refused_with_their_texts(given, error, message):
    for argument, times in (("begin", (given, "2025-02-01")), ("end", ("2024-12-01", given))):
        with pytest.raises(error, match=f"^{re.escape(message.format(argument))}$"):
            Backtest(Recorder, None, *times, [PAIR])
    with pytest.raises(error, match=f"^{re.escape(message.format('t'))}$"):
        Context.to_time(given)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("times")
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=folder)
    (folder / "strategy.py").write_text(
        f"import sys\nsys.path.insert(0, {str(Path(__file__).resolve().parent)!r})\n"
        "import strategies\n\n\nclass Flipper(strategies.Flipper):\n    pass\n")
    return folder


def test_the_first_minute_run_is_the_one_named(data):
    settings = dict(history_size=10, log_level=(LogLevel.Error, LogLevel.Error),
                    data_dir=data / "data")
    runs = []
    for begin, end in [("2024-01-01 00:00", "2024-01-01 01:00"),
                       (datetime(2023, 12, 31, 16, tzinfo=timezone.utc), "2024-01-01T01:00"),
                       (date(2024, 1, 1), "2023-12-31T17:00Z")]:
        backtest = Backtest(Flipper, {"every": 3}, begin, end, [PAIR], **settings)
        backtest.launche()
        runs.append(backtest.result())
    assert runs[0].equity.column("time")[0].as_py() == datetime(2024, 1, 1, tzinfo=CHINA)
    for result in runs[1:]:
        assert result.equity.equals(runs[0].equity)
        assert result.fills.drop_columns(["order_id"]).equals(
            runs[0].fills.drop_columns(["order_id"]))


def test_a_sweep_takes_every_form_and_shows_the_engine_texts(data):
    windows = [(datetime(2023, 12, 31, 16, tzinfo=timezone.utc), "2023-12-31T16:30Z"),
               (date(2024, 1, 1), datetime(2024, 1, 1, 1)),
               ("2024-01-01 00:00", "2024-01-01 01:00")]
    swept = sweep(Flipper, {"every": [3]}, begin=windows, symbols=[PAIR],
                  data_dir=data / "data", backend="serial", history_size=10,
                  metric="total_return", progress=False, keep=3)
    texts = [(swept.params(i)["begin"], swept.params(i)["end"]) for i in range(3)]
    assert texts == [("2024-01-01 00:00:00", "2023-12-31T16:30Z"),
                     ("2024-01-01 00:00:00", "2024-01-01 01:00:00"),
                     ("2024-01-01 00:00", "2024-01-01 01:00")]
    first = datetime(2024, 1, 1, tzinfo=CHINA)
    assert swept.table.column("begin").to_pylist() == [first] * 3
    assert swept.table.column("end").to_pylist() == [
        datetime(2024, 1, 1, 0, 30, tzinfo=CHINA), datetime(2024, 1, 1, 1, tzinfo=CHINA),
        datetime(2024, 1, 1, 1, tzinfo=CHINA)]
    assert swept.table.column("error").to_pylist() == [None] * 3
    # A window's texts run the very backtest the sweep ran.
    alone = Backtest(Flipper, {"every": 3}, *texts[1], [PAIR], history_size=10,
                     log_level=(LogLevel.Error, LogLevel.Error), data_dir=data / "data")
    alone.launche()
    assert alone.result().equity.equals(swept.result(1).equity)


def test_quorix_run_takes_an_iso_time_with_a_zone(data):
    common = ["--pair", "BTC_SWAP:0.00045:0.00015:20", "--history", "10", "--log-level", "error",
              "--params", '{"every": 3}']
    for out, window in (("plain", ["--begin", "2024-01-01", "--end", "2024-01-01 01:00"]),
                        ("iso", ["--begin", "2023-12-31T16:00Z", "--end", "2024-01-01T01:00"])):
        done = subprocess.run([sys.executable, "-m", "quorix", "run", "strategy.py", *window,
                               *common, "--out", out], cwd=data, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, done.stderr
    plain, iso = (pq.read_table(data / out / "equity.parquet") for out in ("plain", "iso"))
    assert iso.column("time")[0].as_py() == datetime(2024, 1, 1, tzinfo=CHINA)
    assert iso.equals(plain)
