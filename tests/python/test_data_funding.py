"""Bringing one's own funding rates: write_funding from the sources write_candles takes into the
file the funding option pays from, what it refuses, and how it extends a swap's file."""

import math
import re
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as csv
import pytest

from candles import at, nanos, write_candles
from quorix import Backtest, Codes, Direction, LogLevel, Side, Strategy, Timer
from quorix.data import FundingSummary, write_funding

BTC_FUNDING = Path("data/funding/BTC_USDC_USDC.feather")
HOURS_NS = 3600 * 10**9


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def read_file(path=BTC_FUNDING):
    with pa.OSFile(str(path)) as source:
        return pa.ipc.open_file(source).read_all()


def eight_hourly(count, start="2024-01-01 00:00"):
    return [nanos(at(start)) + 8 * HOURS_NS * i for i in range(count)]


# The same three rows in different shapes: epochs in milliseconds, exchange-style names, an order
# that is not the time order, naive times (read as UTC), a CSV file. Only one gives bounds.
TIMES = eight_hourly(3)
RATES = [0.0001, -0.00025, 0.0003]
BOUNDS = ([-0.0075] * 3, [0.0075] * 3)


def as_csv():
    path = Path("funding.csv")
    csv.write_csv(pa.table({"fundingTime": [t // 10**6 for t in TIMES], "fundingRate": RATES}),
                  path)
    return path


SOURCES = {
    "table, nanosecond timestamps": (lambda: pa.table({
        "time": pa.array(TIMES, pa.int64()).cast(pa.timestamp("ns", tz="UTC")), "rate": RATES}),
        False),
    "exchange names, epochs in ms, shuffled": (lambda: pa.table({
        "fundingRate": [RATES[i] for i in (2, 0, 1)],
        "fundingTime": [TIMES[i] // 10**6 for i in (2, 0, 1)]}), False),
    "record batch, naive times, bounds": (lambda: pa.record_batch({
        "time": pa.array(TIMES, pa.int64()).cast(pa.timestamp("ns")), "rate": RATES,
        "min": BOUNDS[0], "max": BOUNDS[1]}), True),
    "csv file": (as_csv, False),
}


@pytest.mark.parametrize("make, bounded", SOURCES.values(), ids=SOURCES.keys())
def test_every_source_gives_the_same_rows(make, bounded):
    summary = write_funding(make(), "BTC_SWAP")
    assert isinstance(summary, FundingSummary)
    assert (summary.code, summary.rows, summary.path) == (Codes.BTC_SWAP, 3, BTC_FUNDING)
    assert (summary.first, summary.last) == (at("2024-01-01 00:00"), at("2024-01-01 16:00"))
    table = read_file()
    assert table.schema.field("time").type == pa.timestamp("ns", tz="Asia/Shanghai")
    assert table.column("time").cast(pa.int64()).to_pylist() == TIMES
    assert table.column("rate").to_pylist() == RATES
    bounds = (table.column("min").to_pylist(), table.column("max").to_pylist())
    if bounded:
        assert bounds == BOUNDS
    else:
        assert all(math.isnan(value) for column in bounds for value in column)


class Long(Strategy):
    def __on_timer__(self, timer):
        if timer == Timer.Minutely and self.context.time == at("2024-01-01 07:58"):
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, 1, 1000)


def test_the_engine_pays_from_a_written_file():
    write_candles(Codes.BTC_SWAP, "2024-01-01 07:57", "2024-01-01 08:05")
    write_funding(pa.table({"time": pa.array(TIMES, pa.int64()).cast(pa.timestamp("ns", "UTC")),
                            "rate": RATES}), Codes.BTC_SWAP)
    backtest = Backtest(Long, None, "2024-01-01 07:58", "2024-01-01 08:05",
                        [(Codes.BTC_SWAP, Decimal(0), Decimal(0), 10)], history_size=1,
                        log_level=(LogLevel.Error, LogLevel.Error), funding=True)
    backtest.launche()
    # Filled at 07:59 at its open (file row 2: 100.5), paid at 08:00 at that minute's (row 3).
    rows = backtest.result().funding.to_pylist()
    assert [(row["time"], row["rate"], row["price"], row["amount"]) for row in rows] == [
        (at("2024-01-01 08:00"), Decimal("-0.00025"), Decimal("100.75"),
         Decimal("100.75") * Decimal("0.00025"))]


def test_a_file_is_extended_with_rows_that_agree_with_it():
    write_funding(pa.table({"time": pa.array(eight_hourly(3), pa.int64()).cast(
        pa.timestamp("ns", "UTC")), "rate": [0.1, 0.2, 0.3]}), "BTC_SWAP")
    summary = write_funding(pa.table({"time": pa.array(eight_hourly(3, "2024-01-01 16:00"),
                                                       pa.int64()).cast(pa.timestamp("ns", "UTC")),
                                      "rate": [0.3, 0.4, 0.5]}), "BTC_SWAP")
    assert summary.rows == 5
    assert read_file().column("rate").to_pylist() == [0.1, 0.2, 0.3, 0.4, 0.5]
    with pytest.raises(ValueError, match=re.escape(
            f"with the funding rates already in {BTC_FUNDING} (2024-01-01 00:00:00 +08:00 - "
            "2024-01-02 08:00:00 +08:00): different funding rates for 1 time: "
            "2024-01-01 08:00:00 +08:00")):
        write_funding(pa.table({"time": pa.array(eight_hourly(1, "2024-01-01 08:00"),
                                                 pa.int64()).cast(pa.timestamp("ns", "UTC")),
                                "rate": [0.9]}), "BTC_SWAP")
    assert read_file().column("rate").to_pylist() == [0.1, 0.2, 0.3, 0.4, 0.5], "unchanged"


def ts(values):
    return pa.array(values, pa.int64()).cast(pa.timestamp("ns", "UTC"))


REFUSALS = [
    ("a spot pair", "PURR", pa.table({"time": ts(TIMES), "rate": RATES}),
     "funding rates are paid on perpetual swaps only: PURR is a spot pair"),
    ("no rate", "BTC_SWAP", pa.table({"time": ts(TIMES), "value": RATES}),
     "no rate column: looked for rate or funding_rate or fundingrate or last_funding_rate (in any "
     "case) among the source's columns: time, value"),
    ("a NaN rate", "BTC_SWAP", pa.table({"time": ts(TIMES), "rate": [0.1, math.nan, 0.2]}),
     "the rate column 'rate' has missing values (null, NaN or infinite) at 1 row: 1 "
     "(counted from 0)"),
    ("a null time", "BTC_SWAP", pa.table({"time": ts([TIMES[0], None, TIMES[2]]),
                                          "rate": RATES}),
     "the time column 'time' has missing values (null, NaN or infinite) at 1 row: 1 "
     "(counted from 0)"),
    ("one time, two rates", "BTC_SWAP", pa.table({"time": ts([TIMES[0], TIMES[0]]),
                                                  "rate": [0.1, 0.2]}),
     "different funding rates for 1 time: 2024-01-01 00:00:00 +08:00"),
    ("rates as text", "BTC_SWAP", pa.table({"time": ts(TIMES), "rate": ["1", "2", "3"]}),
     "the rate column 'rate' holds string: expected numbers"),
]


@pytest.mark.parametrize("code, source, text", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_what_the_engine_could_not_pay_from_is_refused(code, source, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        write_funding(source, code)
    assert not BTC_FUNDING.exists()


def test_a_repeated_row_is_written_once():
    summary = write_funding(pa.table({"time": ts([TIMES[1], TIMES[0], TIMES[1]]),
                                      "rate": [0.2, 0.1, 0.2]}), "BTC_SWAP")
    assert (summary.rows, summary.repeats) == (2, 1)
    assert str(summary).endswith("; 1 repeated row dropped")
    assert read_file().column("rate").to_pylist() == [0.1, 0.2]


# The funding shapes of exchange exports and of one's own, as CSV texts of the three rows.
FUNDING_SUMMARY = ("BTC_SWAP: 3 funding rates from 2024-01-01 00:00 to 2024-01-01 16:00 +08:00 "
                   "in data/funding/BTC_USDC_USDC.feather")


def funding_text(header, row, separator=","):
    lines = [header] + [separator.join(map(str, row(t, rate))) for t, rate in zip(TIMES, RATES)]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "text, options, details",
    [
        (funding_text("calc_time,funding_interval_hours,last_funding_rate",
                      lambda t, rate: (t // 10**6, 8, rate)), {}, "; epochs read as ms"),
        (funding_text("symbol;fundingTime;fundingRate;markPrice",
                      lambda t, rate: ("BTCUSDT", t // 10**6, rate, 42000.5), ";"), {},
         "; epochs read as ms"),
        (funding_text("when,pct", lambda t, rate: (t // 10**9, rate)),
         {"columns": {"time": "when", "rate": "pct"}}, "; epochs read as s"),
        (funding_text("day|hour|rate", lambda t, rate: (
            "2024-01-01", f"{(t - TIMES[0]) // HOURS_NS:02d}:00", rate), "|"),
         {"columns": {"time": "day+hour"}, "tz": "+08:00", "delimiter": "|"},
         "; times without a zone read as +08:00"),
        (funding_text("time,rate", lambda t, rate: (
            str(pa.scalar(t, pa.timestamp("ns")).as_py()), rate)),
         {}, "; times without a zone read as UTC (tz= or --tz gives another)"),
    ],
    ids=["calc_time and last_funding_rate", "fundingTime and fundingRate, semicolons",
         "columns named", "date and hour joined, at an offset", "naive times"],
)
def test_funding_export_shapes_read_into_the_same_rows(text, options, details):
    Path("export.csv").write_text(text)
    summary = write_funding("export.csv", Codes.BTC_SWAP, **options)
    assert str(summary) == FUNDING_SUMMARY + details
    written = read_file()
    assert pa.compute.cast(written["time"], pa.int64()).to_pylist() == TIMES
    assert written["rate"].to_pylist() == RATES


@pytest.mark.parametrize(
    "options, message",
    [
        ({"columns": {"open": "rate"}},
         "unknown role 'open' in columns: the roles are time, rate, min, max"),
        ({"columns": {"rate": "fundingRate"}},
         "columns gives rate as 'fundingRate', which is no column of the source: its columns are "
         "time, rate"),
        ({"delimiter": ""},
         "delimiter must be one character other than a quote or a line break, such as ';', not "
         "''"),
        ({"tz": "+25:00"},
         "tz must be a zone name such as 'Europe/London' or an offset such as '+08:00', not "
         "'+25:00'"),
    ],
    ids=["a candle role", "no such column", "empty delimiter", "no such offset"],
)
def test_how_to_read_funding_is_checked(options, message):
    Path("funding.csv").write_text(funding_text("time,rate", lambda t, rate: (t // 10**6, rate)))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        write_funding("funding.csv", Codes.BTC_SWAP, **options)
    assert not BTC_FUNDING.exists()
