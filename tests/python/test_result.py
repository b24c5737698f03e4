"""Result: round trips and statistics rebuilt from hand-written fills, orders and equity tables.

Every expected figure below is worked out by hand from the fills, with the fee rates of the
README's example: swap taker 0.00045, maker 0.00015, spot taker 0.0007.
"""

import math
import sys
from datetime import datetime, timedelta
from decimal import Decimal

import pyarrow as pa
import pytest

import quorix
from quorix import Result
from result_tables import (
    equity_table, fill, fills_table, minutes, moment, order, orders_table,
)

# Four round trips, their fills interleaved in time:
#   A  BTC_SWAP long: buys 1 at 100 and 1 at 110 (average 105), sells 0.5 at 120 (+7.5) and the
#      last 1.5 at 110 (+7.5)
#   B  BTC_SWAP short, beside A: sells 1 at 112, buys it back at 118 (-6)
#   C  PURR spot: buys 100 at 0.2 and receives 99.93 (the 0.07 fee is in coins), sells 99.93 at
#      0.25
#   D  BTC_SWAP long again after A: buys 1 at 100 and still holds it at the end
SCENARIO = [
    fill("00:00", "BTC_SWAP", "Long", "Buy", "100", "1", fee="0.045",
         position_size="1", position_price="100"),
    fill("00:05", "BTC_SWAP", "Long", "Buy", "110", "1", fee="0.0165", liquidity="maker",
         position_size="2", position_price="105"),
    fill("00:10", "BTC_SWAP", "Short", "Sell", "112", "1", fee="0.0504",
         position_size="1", position_price="112"),
    fill("00:15", "PURR", "Long", "Buy", "0.2", "100", fee="0.07",
         position_size="99.93", position_price="0.2"),
    fill("00:30", "BTC_SWAP", "Short", "Buy", "118", "1", fee="0.0531", realized_pnl="-6",
         position_size="0", position_price="112"),
    fill("01:00", "BTC_SWAP", "Long", "Sell", "120", "0.5", fee="0.027", realized_pnl="7.5",
         position_size="1.5", position_price="105"),
    fill("01:30", "PURR", "Long", "Sell", "0.25", "99.93", fee="0.01748775",
         position_size="0", position_price="0.2"),
    fill("02:00", "BTC_SWAP", "Long", "Sell", "110", "1.5", fee="0.07425", realized_pnl="7.5",
         position_size="0", position_price="105"),
    fill("03:00", "BTC_SWAP", "Long", "Buy", "100", "1", fee="0.045",
         position_size="1", position_price="100"),
]
# Each fill's order, and one entry that was cancelled.
SCENARIO_ORDERS = [
    order(row["time"], row["code"], row["direction"], row["side"], row["price"], row["size"])
    for row in SCENARIO
] + [order("03:10", "PURR", "Long", "Buy", "0.1", "50", status="Cancel")]

NET_A = 7.5 + 7.5 - (0.045 + 0.0165 + 0.027 + 0.07425)  # 14.83725
NET_B = -6 - (0.0504 + 0.0531)  # -6.1035
NET_C = 99.93 * 0.25 - 0.01748775 - 100 * 0.2  # proceeds net of the fee less the cost: 4.96501225
FEES_C = 0.07 * 0.2 + 0.01748775  # the coin fee at its fill price, then the USDC fee


def scenario(equity=None, **changes):
    """The scenario's result over 00:00 to 03:59 (240 minutes)."""
    return Result(fills_table(SCENARIO, **changes), orders_table(SCENARIO_ORDERS),
                  equity_table([1000.0] * 240 if equity is None else equity),
                  initial_equity=Decimal(1000))


def assert_close(actual, expected):
    """Floats to 12 significant digits, everything else exactly."""
    assert actual.keys() == expected.keys()
    for key, want in expected.items():
        if isinstance(want, float):
            assert actual[key] == pytest.approx(want, rel=1e-12, abs=1e-12), key
        else:
            assert actual[key] == want, key


# Without the funding option a trade's funding is unknown (null), and without candle files under
# data/ neither are its excursions.
UNPRICED = dict(funding=None, mae=None, mfe=None)
EXPECTED_TRADES = [
    dict(code="BTC_SWAP", direction="Long", open=False, entry_time=moment("00:00"),
         exit_time=moment("02:00"), holding_time=timedelta(hours=2), fills=4, size=2.0,
         max_size=2.0, entry_price=105.0, exit_price=(0.5 * 120 + 1.5 * 110) / 2,
         fees=0.16275, net_profit=NET_A, return_pct=NET_A / 210, **UNPRICED),
    dict(code="BTC_SWAP", direction="Short", open=False, entry_time=moment("00:10"),
         exit_time=moment("00:30"), holding_time=minutes(20), fills=2, size=1.0, max_size=1.0,
         entry_price=112.0, exit_price=118.0, fees=0.1035, net_profit=NET_B,
         return_pct=NET_B / 112, **UNPRICED),
    # size is what was bought (100), max_size what was held (99.93).
    dict(code="PURR", direction="Long", open=False, entry_time=moment("00:15"),
         exit_time=moment("01:30"), holding_time=minutes(75), fills=2, size=100.0,
         max_size=99.93, entry_price=0.2, exit_price=0.25, fees=FEES_C, net_profit=NET_C,
         return_pct=NET_C / 20, **UNPRICED),
    dict(code="BTC_SWAP", direction="Long", open=True, entry_time=moment("03:00"),
         exit_time=None, holding_time=None, fills=1, size=1.0, max_size=1.0, entry_price=100.0,
         exit_price=None, fees=0.045, net_profit=-0.045, return_pct=-0.045 / 100, **UNPRICED),
]


@pytest.mark.parametrize("wide", [False, True], ids=["decimal128", "decimal256"])
def test_round_trips_of_the_scenario(wide):
    trades = scenario(wide=wide).trades
    assert trades.num_rows == len(EXPECTED_TRADES)
    for actual, expected in zip(trades.to_pylist(), EXPECTED_TRADES, strict=True):
        assert_close(actual, expected)


def test_trades_keep_the_fills_time_type_and_are_computed_once():
    result = scenario()
    trades = result.trades
    assert trades is result.trades
    assert trades.schema.field("entry_time").type == result.fills.schema.field("time").type
    assert trades.schema.field("holding_time").type == pa.duration("ns")


def test_a_spot_round_trip_makes_the_cash_it_moved():
    # The PURR trip alone, against the cash it moved: -20 for the coins, +24.9825 - fee.
    purr = [row for row in SCENARIO if row["code"] == "PURR"]
    result = Result(fills_table(purr), orders_table([]), equity_table([1000.0]),
                    initial_equity=Decimal(1000))
    (trade,) = result.trades.to_pylist()
    assert trade["net_profit"] == pytest.approx(24.9825 - 0.01748775 - 20, rel=1e-12)


def test_statistics_of_the_scenario_trades():
    stats = scenario().stats()
    assert_close({key: stats[key] for key in TRADE_KEYS}, {
        "orders": 10,
        "fills": 9,
        "round_trips": 3,
        "open_trades": 1,
        "win_rate": 2 / 3,
        "profit_factor": (NET_A + NET_C) / -NET_B,
        "average_trade": (NET_A + NET_B + NET_C) / 3,
        "best_trade": NET_A,
        "worst_trade": NET_B,
        "fees": 0.16275 + 0.1035 + FEES_C + 0.045,
        "turnover": (100 + 110 + 60 + 165) + (112 + 118) + (20 + 24.9825) + 100,
        # Held over [00:00, 02:00) and [03:00, 04:00): 180 of the 240 minutes.
        "exposure": 0.75,
    })
    # Plain Python values, ready for a report, not numpy scalars.
    plain = (int, float, type(None), datetime, timedelta, dict)
    assert {key: type(value) for key, value in stats.items() if type(value) not in plain} == {}
    assert all(type(value) in plain for pair in stats["pairs"].values() for value in pair.values())
    assert list(stats["pairs"]) == ["BTC_SWAP", "PURR"]
    assert_close(stats["pairs"]["BTC_SWAP"], {
        "fills": 7, "round_trips": 2, "net_profit": NET_A + NET_B,
        "fees": 0.16275 + 0.1035 + 0.045, "win_rate": 0.5, "turnover": 435 + 230 + 100.0,
    })
    assert_close(stats["pairs"]["PURR"], {
        "fills": 2, "round_trips": 1, "net_profit": NET_C, "fees": FEES_C, "win_rate": 1.0,
        "turnover": 44.9825,
    })


TRADE_KEYS = ["orders", "fills", "round_trips", "open_trades", "win_rate", "profit_factor",
              "average_trade", "best_trade", "worst_trade", "fees", "turnover", "exposure"]


def closed_longs(profits):
    """BTC_SWAP longs of size 1 without fees, each opened and closed with the given profit."""
    rows = []
    for index, profit in enumerate(profits):
        opened, closed = f"00:{2 * index:02d}", f"00:{2 * index + 1:02d}"
        rows += [
            fill(opened, "BTC_SWAP", "Long", "Buy", "100", "1", fee="0",
                 position_size="1", position_price="100"),
            fill(closed, "BTC_SWAP", "Long", "Sell", str(100 + profit), "1", fee="0",
                 realized_pnl=str(profit), position_size="0", position_price="100"),
        ]
    return rows


@pytest.mark.parametrize("profits, win_rate, profit_factor, average, best, worst", [
    # A break-even trade is not a win; the factor is 10 of gains over 5 of losses.
    ([10, -5, 0], 1 / 3, 2.0, 5 / 3, 10.0, -5.0),
    # No losing trade: the factor is undefined, not infinite.
    ([10, 20], 1.0, None, 15.0, 20.0, 10.0),
    ([-3], 0.0, 0.0, -3.0, -3.0, -3.0),
    ([0], 0.0, None, 0.0, 0.0, 0.0),
    ([], None, None, None, None, None),
])
def test_trade_figures(profits, win_rate, profit_factor, average, best, worst):
    result = Result(fills_table(closed_longs(profits)), orders_table([]),
                    equity_table([1000.0] * 60), initial_equity=Decimal(1000))
    stats = result.stats()
    assert stats["round_trips"] == len(profits)
    assert_close({key: stats[key] for key in
                  ("win_rate", "profit_factor", "average_trade", "best_trade", "worst_trade")},
                 {"win_rate": win_rate, "profit_factor": profit_factor, "average_trade": average,
                  "best_trade": best, "worst_trade": worst})


@pytest.mark.parametrize("initial, equity, depth, duration", [
    # Peak 1100 at 00:01, down to 990 (10 %), back at 1100 at 00:03: 2 minutes. The later fall
    # from 1210 (00:04) is shallower but never regained: 4 minutes to the end is the longest.
    (1000, [1000, 1100, 990, 1100, 1210, 1200, 1190, 1180, 1200], 0.1, 4),
    # The initial equity is the first peak: a first minute below it is already a drawdown.
    (1000, [900, 950, 1000, 1001], 0.1, 2),
    # Rising only, or flat: no drawdown at all.
    (1000, [1000, 1001, 1002], 0.0, 0),
    (1000, [1000], 0.0, 0),
    # A new peak reached exactly (1100 again) ends the first stretch at 00:02.
    (1000, [1100, 1050, 1100, 1100, 1045], 0.05, 2),
])
def test_drawdown_depth_and_duration(initial, equity, depth, duration):
    stats = Result(fills_table([]), orders_table([]), equity_table(equity),
                   initial_equity=Decimal(initial)).stats()
    assert stats["max_drawdown"] == pytest.approx(depth, rel=1e-12)
    assert stats["max_drawdown_duration"] == minutes(duration)


def three_days(closes, intraday):
    """Three days of minutes from 2024-01-01 00:00 (+08:00): each day at `intraday` but for its
    last minute, 23:59, at the day's close."""
    equity = []
    for close in closes:
        equity += [intraday] * 1439 + [close]
    return equity


def test_returns_volatility_and_ratios_from_daily_closes():
    # Days close at 1100, 990, 1089: returns +10 %, -10 %, +10 %. The intraday level (5000)
    # would change every figure if the days were cut anywhere but at midnight +08:00.
    result = Result(fills_table([]), orders_table([]),
                    equity_table(three_days([1100, 990, 1089], intraday=5000)),
                    initial_equity=Decimal(1000))
    stats = result.stats()
    mean = 0.1 / 3
    deviation = math.sqrt(0.04 / 3)  # deviations 0.2/3, -0.4/3, 0.2/3, over n - 1 = 2
    downside = math.sqrt(0.01 / 3)  # one losing day of -0.1 among three
    span = timedelta(days=3) - minutes(1)
    assert stats["start"] == moment("00:00")
    assert stats["end"] == moment("2024-01-03 23:59")
    assert stats["duration"] == span
    assert_close({key: stats[key] for key in RETURN_KEYS}, {
        "initial_equity": 1000.0,
        "final_equity": 1089.0,
        "total_return": 0.089,
        "cagr": 1.089 ** (timedelta(days=365) / span) - 1,
        "volatility": deviation * math.sqrt(365),
        "sharpe": mean / deviation * math.sqrt(365),
        "sortino": mean / downside * math.sqrt(365),
        # The minute curve: from the intraday 5000 down to 990.
        "max_drawdown": 1 - 990 / 5000,
        "calmar": (1.089 ** (timedelta(days=365) / span) - 1) / (1 - 990 / 5000),
    })
    # Each close is a one-minute dip below the 5000 of 23:58, regained at the next 00:00.
    assert stats["max_drawdown_duration"] == minutes(2)
    # The series those figures come from, for comparing runs (quorix.robustness).
    assert result.daily_returns().tolist() == pytest.approx([0.1, -0.1, 0.1], rel=1e-12)


RETURN_KEYS = ["initial_equity", "final_equity", "total_return", "cagr", "volatility", "sharpe",
               "sortino", "max_drawdown", "calmar"]


def test_a_run_without_losing_days_has_no_sortino():
    stats = Result(fills_table([]), orders_table([]),
                   equity_table(three_days([1010, 1030, 1040], intraday=1000)),
                   initial_equity=Decimal(1000)).stats()
    assert stats["sharpe"] > 0
    assert stats["sortino"] is None


def test_an_empty_run():
    # No fills, no orders, a flat equity: no trade figure is defined, no day varies.
    stats = Result(fills_table([]), orders_table([]), equity_table([1000.0] * 3),
                   initial_equity=Decimal(1000)).stats()
    assert stats == {
        "start": moment("00:00"), "end": moment("00:02"), "duration": minutes(2),
        "initial_equity": 1000.0, "final_equity": 1000.0, "total_return": 0.0, "cagr": 0.0,
        "volatility": None, "sharpe": None, "sortino": None,
        "max_drawdown": 0.0, "max_drawdown_duration": timedelta(0), "calmar": None,
        # Nothing traded, nothing to hold.
        "benchmark_return": None, "alpha": None, "beta": None, "correlation": None,
        "information_ratio": None,
        "orders": 0, "fills": 0, "round_trips": 0, "open_trades": 0,
        "win_rate": None, "profit_factor": None, "average_trade": None, "best_trade": None,
        "worst_trade": None, "fees": 0.0, "turnover": 0.0, "exposure": 0.0, "pairs": {},
    }
    assert Result(fills_table([]), orders_table([]), equity_table([1000.0]),
                  initial_equity=Decimal(1000)).trades.num_rows == 0


def test_a_one_minute_run_has_a_return_but_no_annual_figures():
    # A long opened in the only minute, its fee already paid.
    opened = [fill("00:00", "BTC_SWAP", "Long", "Buy", "100", "1", fee="0.045",
                   position_size="1", position_price="100")]
    stats = Result(fills_table(opened), orders_table([]), equity_table([999.955]),
                   initial_equity=Decimal(1000)).stats()
    assert stats["duration"] == timedelta(0)
    assert stats["total_return"] == pytest.approx(-0.000045, rel=1e-9)
    assert stats["max_drawdown"] == pytest.approx(0.000045, rel=1e-9)
    assert (stats["cagr"], stats["calmar"], stats["volatility"]) == (None, None, None)
    assert (stats["exposure"], stats["open_trades"], stats["round_trips"]) == (1.0, 1, 0)


def test_a_run_without_minutes_reports_the_initial_equity():
    stats = Result(fills_table([]), orders_table([]), equity_table([]),
                   initial_equity=Decimal("1500.5")).stats()
    assert (stats["start"], stats["end"], stats["duration"]) == (None, None, None)
    assert (stats["final_equity"], stats["total_return"]) == (1500.5, 0.0)
    assert (stats["exposure"], stats["cagr"]) == (None, None)


def test_to_pandas_gives_each_table_exact_or_as_floats():
    pytest.importorskip("pandas")
    result = scenario()
    fills = result.to_pandas("fills")
    assert list(fills.columns) == result.fills.column_names
    assert fills["fee"][6] == Decimal("0.01748775")
    assert str(fills["time"].dt.tz) == "Asia/Shanghai"
    floats = result.to_pandas("fills", exact=False)
    assert floats["fee"].dtype == "float64" and floats["fee"][6] == 0.01748775
    trades = result.to_pandas("trades")
    assert trades["net_profit"].tolist() == result.trades["net_profit"].to_pylist()
    assert len(result.to_pandas("orders")) == 10 and len(result.to_pandas("equity")) == 240


def test_to_pandas_refuses_an_unknown_table_and_says_when_pandas_is_missing(monkeypatch):
    result = scenario()
    with pytest.raises(ValueError, match="no table 'trade': choose one of 'fills', 'orders', "
                                         "'equity', 'trades'"):
        result.to_pandas("trade")
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="Result.to_pandas needs pandas, which is not installed"):
        result.to_pandas("fills")


@pytest.mark.parametrize("table, error, text", [
    ("fills", ValueError, "the fills table has no column fee, position_size"),
    ("equity", TypeError, "equity must be a pyarrow.Table, not dict"),
])
def test_tables_are_checked_when_the_result_is_built(table, error, text):
    tables = {"fills": fills_table(SCENARIO), "orders": orders_table([]),
              "equity": equity_table([1000.0])}
    if table == "fills":
        tables["fills"] = tables["fills"].drop_columns(["fee", "position_size"])
    else:
        tables["equity"] = {"time": []}
    with pytest.raises(error, match=text):
        Result(**tables, initial_equity=Decimal(1000))


def test_repr_sums_up_the_run():
    result = scenario(equity=[1000.0] * 239 + [1008.5])
    assert repr(result) == ("<Result 2024-01-01 00:00 to 2024-01-01 03:59, 240 minutes, "
                            "10 orders, 9 fills, equity 1000.00 -> 1008.50 (+0.85%)>")


def test_the_package_exports_result():
    assert quorix.Result is Result and "Result" in quorix.__all__
