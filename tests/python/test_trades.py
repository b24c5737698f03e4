"""The round trips' funding, return and excursions, worked out by hand from small candle files.

A scripted strategy places market-crossing orders at given minutes; each fills at the next
minute's open as a taker (fee rate 0.0005 on both pairs).
"""

from __future__ import annotations

import re
from datetime import timedelta
from decimal import Decimal

import pyarrow as pa
import pyarrow.compute as pc
import pytest

from candles import at, nanos, path_of, write_rows
from funding_files import write_funding
from quorix import (
    Backtest, Codes, Direction, LogLevel, Result, Side, Strategy, Timer, sweep,
)
from quorix.report import write_html
from result_tables import (
    TIME, decimals, equity_table, fill, fills_table, moment, orders_table,
)

SWAP, SPOT = Codes.BTC_SWAP, Codes.PURR
TAKER = Decimal("0.0005")
SYMBOLS = [(SWAP, TAKER, TAKER, 10), (SPOT, TAKER, TAKER, 1)]
BEGIN = "2024-01-01"
HISTORY = 1
LONG, SHORT = (Direction.Long, Direction.Short)


def minute(n):
    return at(BEGIN) + timedelta(minutes=n)


def last(minutes):
    """The text of a run's last minute, for a run of `minutes` minutes from BEGIN."""
    return f"{minute(minutes - 1):%Y-%m-%d %H:%M}"


def write_bars(code, bars):
    """The pair's candle file with these (open, high, low) from BEGIN on, after HISTORY rows."""
    rows = [bars[0]] * HISTORY + list(bars)
    write_rows(code, minute(-HISTORY), [(*bar, 1000) for bar in rows])


class Script(Strategy):
    """At minute n places the orders ORDERS[n], (code, direction, side, size) each, in order, at
    limits the next minute's open crosses."""

    ORDERS: dict[int, list] = {}

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        now = int((self.context.time - at(BEGIN)).total_seconds() // 60)
        for code, direction, side, size in self.ORDERS.get(now, []):
            limit = 1000 if side == Side.Buy else 1
            self.context.place_order(code, direction, side, size, limit)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def run(script, minutes, **options):
    backtest = Backtest(script, None, BEGIN, last(minutes), SYMBOLS, cash=100_000,
                        margin=100_000, history_size=HISTORY,
                        log_level=(LogLevel.Error, LogLevel.Error), **options)
    backtest.launche()
    return backtest.result()


# (open, high, low) of minutes 0 to 7. The extremes of minutes 1 and 5, the swap trades' entry
# and exit minutes, and everything of minute 6, after their exit, are never theirs.
BARS = [
    (100, 100, 100),
    (100, 120, 80),
    (104, 106, 96),
    (97, 98, 95),
    (103, 105, 102),
    (99, 130, 70),
    (150, 150, 150),
    (100, 101, 99),
]


class Excursions(Script):
    """A long of 2 from minute 1, 2 more at minute 3 (average 98.5), all 4 sold at minute 5; a
    short of 1 from minute 1 to 5; 10 PURR bought at minute 1 and held to the end."""

    ORDERS = {
        0: [(SWAP, LONG, Side.Buy, 2), (SWAP, SHORT, Side.Sell, 1), (SPOT, LONG, Side.Buy, 10)],
        2: [(SWAP, LONG, Side.Buy, 2)],
        4: [(SWAP, LONG, Side.Sell, 4), (SWAP, SHORT, Side.Buy, 1)],
    }


# The coins held: 10 bought, less the taker fee paid in coins.
COINS = 10 - 10 * 0.0005
# (mae, mfe) per trade, in the order opened: the long, the short, the spot purchase.
EXCURSIONS = {
    # long: 2 × (104 - 100) = 8 at minute 2, 2 × (97 - 100) = -6 at the added fill (after it
    # 4 × (97 - 98.5) = -6 too), 4 × (103 - 98.5) = 18 at minute 4, 4 × (99 - 98.5) = 2 at the
    # exit. short: 100 - 104, 100 - 97, 100 - 103, 100 - 99 at the exit. spot: the opens of
    # minutes 2 to 7 against its price of 100, lowest 97, highest 150.
    "open": [(-6, 18), (-4, 3), (COINS * -3, COINS * 50)],
    # long: minute 2's low 96 gives 2 × -4 = -8, minute 4's high 105 gives 4 × 6.5 = 26; minute 3
    # has the added fill, so only its price counts. short: highest high 106 (minute 2), lowest
    # low 95 (minute 3). spot: every minute after its entry, minute 5's low 70 and minute 6's
    # high 150 included.
    "range": [(-8, 26), (-6, 5), (COINS * -30, COINS * 50)],
}


def excursions(trades):
    """mae, mfe, mae, mfe, ... of the trades in order."""
    return flat(zip(trades.column("mae").to_pylist(), trades.column("mfe").to_pylist()))


def flat(pairs):
    return [value for pair in pairs for value in pair]


@pytest.mark.parametrize("fill_model", ["open", "range"])
def test_excursions_from_the_opens_or_the_ranges_between_entry_and_exit(fill_model):
    for code in (SWAP, SPOT):
        write_bars(code, BARS)
    result = run(Excursions, len(BARS), fill_model=fill_model)
    trades = result.trades
    assert (trades.column("code").to_pylist(), trades.column("direction").to_pylist(),
            trades.column("open").to_pylist()) == (
        ["BTC_SWAP", "BTC_SWAP", "PURR"], ["Long", "Short", "Long"], [False, False, True])
    assert excursions(trades) == pytest.approx(flat(EXCURSIONS[fill_model]), rel=1e-12)
    # Without the funding option nothing is known of the trades' funding.
    assert trades.column("funding").null_count == trades.num_rows
    assert result.to_pandas("trades")["mfe"].tolist() == pytest.approx(
        [mfe for _, mfe in EXCURSIONS[fill_model]])


def test_a_pair_whose_candles_are_gone_has_no_excursions():
    for code in (SWAP, SPOT):
        write_bars(code, BARS)
    backtest = Backtest(Excursions, None, BEGIN, last(len(BARS)), SYMBOLS, cash=100_000,
                        margin=100_000, history_size=HISTORY,
                        log_level=(LogLevel.Error, LogLevel.Error))
    backtest.launche()
    path_of(SPOT).unlink()
    trades = backtest.result().trades
    seen = excursions(trades)
    assert seen[4:] == [None, None]
    assert seen[:4] == pytest.approx(flat(EXCURSIONS["open"][:2]), rel=1e-12)


# Opens 100, 100, then 102 to 107; the funding file has a rate at minutes 1, 2, 3, 5 and 7.
FUNDING_BARS = [(100 + n, 100 + n, 100 + n) for n in range(8)]
FUNDING_BARS[1] = (100, 100, 100)
RATES = {1: "0.01", 2: "0.001", 3: "0.002", 5: "0.003", 7: "0.004"}


class Funded(Script):
    """The long holds 2 from minute 1 to 3 and, reopened in that same minute (its close is
    matched first), 1 from minute 3 to 7; the short holds 3 from minute 1 to the end."""

    ORDERS = {
        0: [(SWAP, LONG, Side.Buy, 2), (SWAP, SHORT, Side.Sell, 3)],
        2: [(SWAP, LONG, Side.Sell, 2), (SWAP, LONG, Side.Buy, 1)],
        6: [(SWAP, LONG, Side.Sell, 1)],
    }


def paid(size, *minutes):
    """What a side of `size` pays (a long) or receives over the payments of these minutes."""
    return sum(size * Decimal(FUNDING_BARS[n][0]) * Decimal(RATES[n]) for n in minutes)


def test_funding_is_the_open_trades_and_counts_in_their_profit():
    write_bars(SWAP, FUNDING_BARS)
    write_bars(SPOT, FUNDING_BARS)
    write_funding(SWAP, [(minute(n), float(rate)) for n, rate in RATES.items()])
    result = run(Funded, len(FUNDING_BARS), funding=True)
    # Minute 1's rate is paid before its fills, to no side yet; minute 3's while the first
    # long still holds 2.
    long_sizes = [(row["time"], row["size"]) for row in result.funding.to_pylist()
                  if row["direction"] == "Long"]
    assert long_sizes == [(minute(2), 2), (minute(3), 2), (minute(5), 1), (minute(7), 1)]

    trades = result.trades.to_pylist()
    fee = float(TAKER)
    # The first long pays minutes 2 and 3 (its exit minute), the second 5 and 7 (its exit
    # minute) but not 3, its entry minute; the short receives all four.
    expected = [
        # (direction, funding, net profit, entry notional)
        ("Long", -paid(2, 2, 3), 2 * (103 - 100) - (200 + 206) * fee, 200),
        ("Short", paid(3, 2, 3, 5, 7), -300 * fee, 300),
        ("Long", -paid(1, 5, 7), (107 - 103) - (103 + 107) * fee, 103),
    ]
    assert [trade["direction"] for trade in trades] == [row[0] for row in expected]
    for trade, (_, funding, realized, notional) in zip(trades, expected, strict=True):
        net = realized + float(funding)
        assert trade["funding"] == pytest.approx(float(funding), rel=1e-12)
        assert trade["net_profit"] == pytest.approx(net, rel=1e-12)
        assert trade["return_pct"] == pytest.approx(net / notional, rel=1e-12)

    stats = result.stats()
    assert sum(trade["funding"] for trade in trades) == pytest.approx(stats["funding"], rel=1e-12)
    closed = [trade["net_profit"] for trade in trades if not trade["open"]]
    assert (stats["average_trade"], stats["best_trade"], stats["worst_trade"]) == pytest.approx(
        (sum(closed) / 2, max(closed), min(closed)), rel=1e-12)
    assert stats["pairs"]["BTC_SWAP"]["net_profit"] == pytest.approx(sum(closed), rel=1e-12)


def test_a_spot_trade_of_a_funded_run_has_no_funding():
    write_bars(SWAP, FUNDING_BARS)
    write_bars(SPOT, FUNDING_BARS)
    write_funding(SWAP, [(minute(n), float(rate)) for n, rate in RATES.items()])

    class Spot(Script):
        ORDERS = {0: [(SPOT, LONG, Side.Buy, 10)], 3: [(SPOT, LONG, Side.Sell, str(COINS))]}

    (trade,) = run(Spot, len(FUNDING_BARS), funding=True).trades.to_pylist()
    # Bought 10 at 100 (the fee in coins), sold the coins at 104 less the fee in USDC.
    net = COINS * 104 * (1 - float(TAKER)) - 1000
    assert (trade["funding"], trade["net_profit"], trade["return_pct"]) == pytest.approx(
        (0.0, net, net / 1000), rel=1e-12)
    # Between its fills the opens are 102 and 103, and it sells at 104: never below its price.
    assert (trade["mae"], trade["mfe"]) == pytest.approx((0.0, COINS * 4), rel=1e-12)


def test_a_kept_sweep_run_has_the_backtests_trades():
    for code in (SWAP, SPOT):
        write_bars(code, BARS)
    write_funding(SWAP, [(minute(n), float(rate)) for n, rate in RATES.items()])
    options = {"funding": True, "fill_model": "range"}
    alone = run(Excursions, len(BARS), **options).trades
    swept = sweep(Excursions, {"unused": [1]}, begin=BEGIN, end=last(len(BARS)),
                  symbols=SYMBOLS, cash=100_000, margin=100_000, history_size=HISTORY,
                  options=options, backend="serial", metric="total_return", keep=1,
                  progress=False)
    kept = swept.result(0).trades
    assert kept.equals(alone)
    # The kept result read the run's candles under its fill model, and knew it paid funding.
    assert excursions(kept) == pytest.approx(flat(EXCURSIONS["range"]), rel=1e-12)
    assert kept.column("funding").null_count == 0
    assert pc.sum(kept.column("funding")).as_py() == pytest.approx(
        swept.result(0).stats()["funding"], rel=1e-12)


def test_the_report_lists_the_new_columns_with_the_return_in_percent(tmp_path):
    for code in (SWAP, SPOT):
        write_bars(code, BARS)
    result = run(Excursions, len(BARS))
    page = write_html(result, tmp_path / "report.html").read_text()
    table = re.search(r'<table class="trades" id="trades">(.*?)</table>', page).group(1)
    head, *rows = [re.findall(r"<t[hd]>(.*?)</t[hd]>", row)
                   for row in re.findall(r"<tr>(.*?)</tr>", table)]
    assert head[:3] == ["code", "direction", "net_profit"]
    assert head[-5:] == ["fees", "funding", "return_pct", "mae", "mfe"]
    long = dict(zip(head, rows[0], strict=True))
    (trade,) = result.trades.slice(0, 1).to_pylist()
    assert (long["funding"], long["return_pct"], long["mae"], long["mfe"]) == (
        "–", f"{trade['return_pct'] * 100:.2f} %", "-6", "18")


def test_a_side_held_before_the_run_keeps_the_funding_it_paid_before_its_first_fill(tmp_path):
    # Two BTC longs held at 100 from before the run, sold at 00:05 and 00:10. The funding at
    # 00:02 is that round trip's, as are 00:07 and 00:10 (its exit minute); ETH_SWAP, held and
    # never traded in the run, has no round trip to pay into.
    fills = fills_table([
        fill("00:05", "BTC_SWAP", "Long", "Sell", "110", "1", fee="0.05", realized_pnl="10",
             position_size="1", position_price="100"),
        fill("00:10", "BTC_SWAP", "Long", "Sell", "120", "1", fee="0.06", realized_pnl="20",
             position_size="0", position_price="0"),
    ])
    payments = [("00:02", "BTC_SWAP", "-0.5"), ("00:07", "BTC_SWAP", "-0.25"),
                ("00:10", "BTC_SWAP", "-0.125"), ("00:03", "ETH_SWAP", "2")]
    funding = pa.table({
        "time": pa.array([nanos(moment(time)) for time, *_ in payments]).cast(TIME),
        "code": [code for _, code, _ in payments],
        "direction": ["Long"] * len(payments),
        "rate": [0.001] * len(payments),
        "size": decimals(["2"] * len(payments)),
        "price": decimals(["100"] * len(payments)),
        "amount": decimals([amount for *_, amount in payments]),
    })
    result = Result(fills, orders_table([]), equity_table([1000.0] * 20),
                    initial_equity=Decimal(1000), funding=funding, data_dir=tmp_path)
    (trade,) = result.trades.to_pylist()
    assert (trade["funding"], trade["net_profit"]) == pytest.approx(
        (-0.875, 30 - 0.11 - 0.875), rel=1e-12)
    # Nothing of the run grew the side: no entry notional to measure a return against. No candle
    # file in data_dir: no excursions.
    assert (trade["return_pct"], trade["mae"], trade["mfe"]) == (None, None, None)
    assert result.stats()["funding"] == pytest.approx(-0.875 + 2)
