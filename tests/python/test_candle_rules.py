"""check() and write_candles judge a file's values by the engine's own rules: what a launch refuses
is a problem (import refuses it), what only leaves a minute without a price or cannot serve a
realism option is a warning naming the option, and each rule is tried against a launch. A file
whose header spells the seven names in other capitals is read by name, by both."""

import math
import re
from decimal import Decimal

import numpy as np
import pyarrow as pa
import pyarrow.csv as csv
import pyarrow.feather as feather
import pytest

from candles import SCHEMA, at, candle_columns, nanos, path_of, write_rows
import quorix.__core as core
from quorix import Backtest, Codes, Direction, LogLevel, Side, Timer
from quorix.data import FileCheck, check, write_candles
from strategies import Recorder, last

SWAP = Codes.BTC_SWAP
FIRST = "2024-01-01 00:00"
ROWS = [(100, 101, 99, 10)] * 5  # (open, high, low, volume) per minute from FIRST
QUIET = (LogLevel.Error, LogLevel.Error)
NAN = math.nan
RANGE = {"fill_model": "range"}
VOLUME_LIMIT = {"volume_limit": Decimal("0.5")}
CANNOT_PRICE_OPEN = "with an open the engine cannot price (NaN, infinite, or 7.9e28 and beyond)"
ZERO_OPEN = ("with an open of 0 (no price that minute: no limit order fills, a market order is "
             "refused)")


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def rows_with(changes):
    """ROWS with {row: {column: value}} applied."""
    rows = [dict(zip(("open", "high", "low", "volume"), row)) for row in ROWS]
    for row, values in changes.items():
        rows[row].update(values)
    return [tuple(row.values()) for row in rows]


class Buyer(Recorder):
    """Rests a buy of 1 at 98 from the first minute: the range model reads every high and low."""

    def __on_timer__(self, timer):
        super().__on_timer__(timer)
        if timer == Timer.Minutely and self.context.time == at("2024-01-01 00:01"):
            self.context.place_order(SWAP, Direction.Long, Side.Buy, 1, 98)


def launch(options):
    """A run over the five minutes, the first as history; the error it ends with, if any."""
    bt = Backtest(Buyer, None, "2024-01-01 00:01", "2024-01-01 00:04", [(SWAP, 0, 0, 10)],
                  cash=0, margin=1000, history_size=1, log_level=QUIET, **options)
    try:
        bt.launche()
    except RuntimeError as error:
        return error.args[0]
    return None


# Each rule: the rows changed, the check's line for them, whether it is a problem (a launch
# without any option refuses the file) or a warning, the options under which a launch stops, and
# the engine's text then.
@pytest.mark.parametrize(
    "changes, line, problem, options, engine",
    [
        ({2: {"open": 1e308}},
         f"1 row {CANNOT_PRICE_OPEN}, the first at 2024-01-01 00:02:00 +08:00 (open 1e+308)",
         True, {}, "开盘价转换失败. 交易对: BTC_SWAP, 开盘价: 1" + "0" * 308),
        ({3: {"open": -2.5}},
         "1 row with a negative open, the first at 2024-01-01 00:03:00 +08:00 (open -2.5)",
         True, {}, "开盘价不能为负. 交易对: BTC_SWAP, 时间: 2024-01-01 00:03:00 +08:00, 开盘价: -2.5"),
        ({2: {"open": 0.0}, 4: {"open": -0.0}},
         f"2 rows {ZERO_OPEN}, the first at 2024-01-01 00:02:00 +08:00 (open 0.0)",
         False, None, None),
        ({2: {"high": NAN}, 3: {"high": NAN}},
         "2 rows with a high the engine cannot price, the first at 2024-01-01 00:02:00 +08:00 "
         "(high nan): cannot serve fill_model='range'",
         False, RANGE, "最高价转换失败. 交易对: BTC_SWAP, 最高价: NaN"),
        ({3: {"low": math.inf}},
         "1 row with a low the engine cannot price, the first at 2024-01-01 00:03:00 +08:00 "
         "(low inf): cannot serve fill_model='range'",
         False, RANGE, "最低价转换失败. 交易对: BTC_SWAP, 最低价: inf"),
        ({2: {"high": 0.4, "low": 0.5}},
         "1 row with a high below the low, the first at 2024-01-01 00:02:00 +08:00 (high 0.4, "
         "low 0.5): cannot serve fill_model='range'",
         False, RANGE, "最高价低于最低价. 交易对: BTC_SWAP, 最高价: 0.4, 最低价: 0.5"),
        ({2: {"volume": NAN}, 4: {"volume": -1.0}},
         "2 rows with a volume the engine cannot price or below 0, the first at 2024-01-01 "
         "00:02:00 +08:00 (volume nan): cannot serve volume_limit",
         False, VOLUME_LIMIT, "成交量转换失败. 交易对: BTC_SWAP, 成交量: NaN"),
    ],
    ids=["an open of 1e308", "a negative open", "opens of 0", "NaN highs", "an infinite low",
         "a high below the low", "NaN and negative volumes"],
)
def test_check_says_what_a_launch_refuses_and_what_an_option_cannot_serve(changes, line, problem,
                                                                         options, engine):
    write_rows(SWAP, FIRST, rows_with(changes))
    (found,) = check().files
    assert found == FileCheck(path_of(SWAP).relative_to("."), SWAP, at(FIRST),
                              at("2024-01-01 00:04"), 5, (line,) if problem else (),
                              () if problem else (line,))
    assert check().ok is not problem
    # The launch agrees: refused as the check says, and under the option named only.
    assert launch({}) == (engine if problem else None)
    if options is not None and not problem:
        assert launch(options) == engine


def test_the_check_table_marks_warnings():
    write_rows(SWAP, FIRST, rows_with({1: {"open": 0.0}, 2: {"high": 0.4, "low": 0.5}}))
    row = str(check()).split("\n")[1]
    assert row.endswith(f"5  warning: 1 row {ZERO_OPEN}, the first at 2024-01-01 00:01:00 +08:00 "
                        "(open 0.0); warning: 1 row with a high below the low, the first at "
                        "2024-01-01 00:02:00 +08:00 (high 0.4, low 0.5): cannot serve "
                        "fill_model='range'")
    assert check().pairs_with_data == (SWAP,)


def source(changes, rows=slice(None)):
    """ROWS (those of `rows`) as an import source: epoch seconds, close at the open."""
    rows = list(enumerate(rows_with(changes)))[rows]
    columns = {"time": pa.array([nanos(FIRST) // 10**9 + 60 * i for i, _ in rows])}
    for name, column in (("open", 0), ("high", 1), ("low", 2), ("close", 0), ("volume", 3)):
        columns[name] = pa.array([float(row[column]) for _, row in rows])
    return pa.table(columns)


def gap_after_a_close_of_1e300():
    """A gap is filled with the close before it: that close becomes an open."""
    table = source({}).take([0, 1, 3, 4])
    return table.set_column(4, "close", pa.array([100.0, 1e300, 100.0, 100.0]))


def extending_a_file_with_an_open_of_1e308():
    """The rows already in the file are minutes a run reads too."""
    write_rows(SWAP, FIRST, rows_with({1: {"open": 1e308}})[:3])
    return source({}, slice(3, None))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: source({1: {"open": 1e308}, 3: {"open": 8e28}}),
         f"2 rows {CANNOT_PRICE_OPEN}: 2024-01-01 00:01:00 +08:00 (open 1e+308), 2024-01-01 "
         "00:03:00 +08:00 (open 8e+28)"),
        (gap_after_a_close_of_1e300,
         f"1 row {CANNOT_PRICE_OPEN}: 2024-01-01 00:02:00 +08:00 (open 1e+300)"),
        (extending_a_file_with_an_open_of_1e308,
         f"with the candles already in {path_of(SWAP).relative_to('.')} (2024-01-01 00:00:00 "
         "+08:00 - 2024-01-01 00:02:00 +08:00): "
         f"1 row {CANNOT_PRICE_OPEN}: 2024-01-01 00:01:00 +08:00 (open 1e+308)"),
    ],
    ids=["opens beyond a decimal", "a filled minute", "a row of the file"],
)
def test_import_refuses_opens_a_launch_refuses_and_writes_nothing(make, message):
    table = make()
    before = path_of(SWAP).read_bytes() if path_of(SWAP).exists() else None
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        write_candles(table, SWAP, fill_gaps=True)
    assert (path_of(SWAP).read_bytes() if path_of(SWAP).exists() else None) == before


@pytest.mark.parametrize(
    "changes, warning",
    [
        ({2: {"open": 0.0}}, f"1 row {ZERO_OPEN}: 2024-01-01 00:02:00 +08:00 (open 0.0)"),
        ({1: {"high": 0.4, "low": 0.5}, 3: {"high": 98.0}},
         "2 rows with a high below the low: 2024-01-01 00:01:00 +08:00 (high 0.4, low 0.5), "
         "2024-01-01 00:03:00 +08:00 (high 98.0, low 99.0); cannot serve fill_model='range'"),
        ({4: {"high": 1e30}},
         "1 row with a high the engine cannot price: 2024-01-01 00:04:00 +08:00 (high 1e+30); "
         "cannot serve fill_model='range'"),
        ({0: {"volume": 1e29}},
         "1 row with a volume the engine cannot price or below 0: 2024-01-01 00:00:00 +08:00 "
         "(volume 1e+29); cannot serve volume_limit"),
    ],
    ids=["an open of 0", "highs below the low", "a high beyond a decimal", "a volume beyond a "
         "decimal"],
)
def test_import_writes_what_only_some_runs_cannot_use_and_warns_of_it(changes, warning):
    summary = write_candles(source(changes), SWAP, allow_inconsistent=True)
    assert summary.warnings == (warning,)
    assert str(summary).split("\n")[1:] == [f"warning: {warning}"]
    assert check().files[0].ok


def test_the_core_reports_every_rule_by_the_engines_conversion():
    opens = np.array([1.0, -1.0, NAN, 0.0, 1e308, -0.0, 1e-30, -math.inf])
    highs = np.array([2.0, 1.0, 1.0, NAN, 1.0, 1.0, 1.0, 1.0])
    lows = np.array([1.0, 2.0, 1.0, 1.0, 1e30, 1.0, 1.0, 1.0])
    volumes = np.array([1.0, -1.0, NAN, 1e29, 0.0, -0.0, -1e-30, 1.0])
    found = {name: np.asarray(rows).tolist()
             for name, rows in core._candle_row_problems(opens, highs, lows, volumes).items()}
    assert found == {
        "negative_open": [1],
        "open_without_decimal": [2, 4, 7],       # -inf is no negative price: it has no decimal
        "zero_open": [3, 5, 6],                  # 1e-30 is 0 at 28 decimal places
        "high_without_decimal": [3],
        "low_without_decimal": [4],              # 1e30: beyond 96 bits
        "high_below_low": [1],
        "unusable_volume": [1, 2, 3],            # -1e-30 is -0, no volume below 0
    }
    with pytest.raises(ValueError, match="^candle columns of different lengths: open 8, high 8, "
                                         "low 8, volume 2$"):
        core._candle_row_problems(opens, highs, lows, volumes[:2])
    with pytest.raises(TypeError, match="^argument 'volume': expected a one-dimensional buffer "
                                        "of float64$"):
        core._candle_row_problems(opens, highs, lows, np.arange(8))


# The seven columns named in other capitals and another order: read by name, never by position.
CAPITALISED = ["Time", "High", "Low", "Open", "Close", "Volume", "FINISH"]


def write_capitalised_file():
    """The usual rows, the first with a NaN high, in the order and capitals of CAPITALISED."""
    columns = candle_columns([nanos(FIRST) + i * 60 * 10**9 for i in range(5)])
    columns["high"][0] = NAN
    table = pa.table([pa.array(columns[field.name]).cast(field.type) for field in SCHEMA],
                     schema=SCHEMA)
    table = table.select([name.lower() for name in CAPITALISED])
    path_of(SWAP).parent.mkdir(parents=True)
    feather.write_feather(table.rename_columns(CAPITALISED), path_of(SWAP))
    return columns


class Pricer(Recorder):
    def __init__(self):
        super().__init__()
        self.prices = []

    def __on_backtest_tick__(self):
        self.prices.append(self.context.symbols[SWAP].last_price)


def prices_of_a_run():
    """The pair's price at each minute of a run from 00:01 to 00:04, 00:00 as history."""
    Backtest(Pricer, None, "2024-01-01 00:01", "2024-01-01 00:04", [(SWAP, 0, 0, 1)],
             history_size=1, log_level=QUIET).launche()
    return last().prices


def test_a_file_with_capitalised_names_is_read_by_name_by_the_engine_and_the_check():
    columns = write_capitalised_file()
    assert prices_of_a_run() == [Decimal(price) for price in columns["open"][1:]]
    # The NaN high of the history row is a high, not an open: only the range model needs it.
    (found,) = check().files
    assert (found.problems, found.warnings) == ((), (
        "1 row with a high the engine cannot price, the first at 2024-01-01 00:00:00 +08:00 "
        "(high nan): cannot serve fill_model='range'",))


def test_a_csv_header_in_other_capitals_is_imported_by_name():
    columns = candle_columns([nanos(FIRST) // 10**6 + i * 60_000 for i in range(5)])
    csv.write_csv(pa.table({name: columns[name.lower()] for name in CAPITALISED[:6]}), "btc.csv")
    write_candles("btc.csv", SWAP)
    assert prices_of_a_run() == [Decimal(price) for price in columns["open"][1:]]
