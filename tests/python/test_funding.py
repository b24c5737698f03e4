"""The funding option: perpetual swaps pay or receive size × last price × rate at each funding time
of their pair's funding file. Every amount is checked against Python's decimal arithmetic."""

from __future__ import annotations

import math
import os
from datetime import timedelta
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pytest

from candles import at, write_rows
from funding_files import funding_path, write_funding
from quorix import Backtest, Codes, Direction, LogLevel, Side, Strategy, Timer

SWAP, SPOT = Codes.BTC_SWAP, Codes.PURR
TAKER, MAKER = Decimal("0.0005"), Decimal("0.0002")
BEGIN = "2024-01-01"
HISTORY = 1
# The open of each minute from BEGIN on.
OPENS = ["100", "100.5", "101.25", "99.75", "98.5", "100", "102.25"]
END = f"2024-01-01 00:0{len(OPENS) - 1}"
LONG, SHORT = Decimal(2), Decimal(3)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def minute(n, seconds=0):
    return at(BEGIN) + timedelta(minutes=n, seconds=seconds)


def write_opens(code, opens=OPENS):
    """The pair's candle file with these opens from BEGIN on, after HISTORY rows at the first."""
    rows = [opens[0]] * HISTORY + list(opens)
    write_rows(code, at(BEGIN) - timedelta(minutes=HISTORY), [(o, o, o, 10) for o in rows])


class Hedged(Strategy):
    """Opens a long of 2 and a short of 3 in the first minute (taker fills at minute 1), and
    notes every margin report and tick."""

    LEVER = 10

    def __init__(self):
        self.events = []  # ("margin", minute, margin.total) and ("tick", minute)
        self.rates = []   # per tick: what funding_rate(SWAP) shows

    def minute(self):
        return int((self.context.time - at(BEGIN)).total_seconds() // 60)

    def __on_timer__(self, timer):
        if timer == Timer.Minutely and self.context.time == at(BEGIN):
            self.context.place_order(SWAP, Direction.Long, Side.Buy, LONG, 1000)
            self.context.place_order(SWAP, Direction.Short, Side.Sell, SHORT, 1)

    def __on_margin__(self):
        self.events.append(("margin", self.minute(), self.context.margin.total))

    def __on_backtest_tick__(self):
        self.events.append(("tick", self.minute()))


def run(strategy=Hedged, symbols=None, end=END, level=LogLevel.Error, **options):
    made = []

    def make():
        made.append(strategy())
        return made[-1]

    options.setdefault("funding", True)
    backtest = Backtest(make, None, BEGIN, end,
                        symbols or [(SWAP, TAKER, MAKER, strategy.LEVER)], cash=0, margin=1000,
                        history_size=HISTORY, log_level=(level, LogLevel.Error), **options)
    backtest.launche()
    return backtest, made[0]


def price(n):
    return Decimal(OPENS[n])


def entry_margin():
    """The margin after the two opening fills at minute 1, both takers."""
    return Decimal(1000) - (LONG + SHORT) * price(1) * TAKER


def payments(n, rate):
    """The (direction, size, change to the margin) of a payment at minute n, both sides held."""
    rate = Decimal(rate)
    return [("Long", LONG, -(LONG * price(n) * rate)), ("Short", SHORT, SHORT * price(n) * rate)]


def funding_rows(backtest):
    return [(row["time"], row["code"], row["direction"], row["rate"], row["size"], row["price"],
             row["amount"]) for row in backtest.result().funding.to_pylist()]


@pytest.mark.parametrize("rate", ["0.0001", "-0.00025"], ids=["positive", "negative"])
def test_a_long_pays_and_a_short_receives_a_positive_rate_and_the_reverse(rate, capfd):
    write_opens(SWAP)
    write_funding(SWAP, [(minute(3), float(rate))])
    backtest, strategy = run(level=LogLevel.Info)

    expected = payments(3, rate)
    assert funding_rows(backtest) == [(minute(3), "BTC_SWAP", direction, Decimal(rate), size,
                                       price(3), change) for direction, size, change in expected]
    paid = sum(change for *_, change in expected)
    assert strategy.context.margin.total == entry_margin() + paid
    # One margin report for the pair's payments, after both sides paid and before the minute's
    # tick; the two before it are the opening fills'.
    after_long = Decimal(1000) - LONG * price(1) * TAKER
    assert strategy.events[:7] == [
        ("tick", 0), ("margin", 1, after_long), ("margin", 1, entry_margin()),
        ("tick", 1), ("tick", 2), ("margin", 3, entry_margin() + paid), ("tick", 3)]
    out = capfd.readouterr().out
    for direction, size, change in expected:
        assert (f"资金费用结算. 交易对: BTC_SWAP, 方向: {direction}, 资金费率: {rate}, "
                f"持仓数量: {size}, 价格: {OPENS[3]}, 资金费用: {change:f}") in out
    assert out.count("资金费用结算") == 2


# (funding time, rate, the minute it is paid in or None)
TIMES = [
    (at("2023-12-31 23:00"), 0.5, None),           # before begin: an observation only
    (minute(1), 0.25, None),                       # the sides open after it, in matching
    (minute(2), 0.0002, 2),
    (minute(3, 30), 0.0003, 4),                    # between two minutes: the next one pays
    (minute(4, 10), 0.0004, 5),                    # two in one minute: both, in time order
    (minute(4, 50), -0.0005, 5),
    (minute(6), 0.0006, 6),                        # the last minute of the run
    (minute(6, 30), 0.7, None),                    # after the last step
    (minute(60), 0.8, None),                       # after end
]


def test_each_funding_time_is_paid_in_the_first_minute_at_or_after_it():
    write_opens(SWAP)
    write_funding(SWAP, [(moment, rate) for moment, rate, _ in TIMES])
    backtest, strategy = run()
    expected = []
    margin = entry_margin()
    for _, rate, paid_in in TIMES:
        if paid_in is None:
            continue
        for direction, size, change in payments(paid_in, str(rate)):
            expected.append((minute(paid_in), "BTC_SWAP", direction, Decimal(str(rate)), size,
                             price(paid_in), change))
            margin += change
    assert funding_rows(backtest) == expected
    assert strategy.context.margin.total == margin


def test_without_the_option_nothing_is_paid_or_read(capfd):
    write_opens(SWAP)
    write_funding(SWAP, [(minute(3), 0.01)])
    backtest, strategy = run(funding=False, level=LogLevel.Info)
    assert strategy.context.margin.total == entry_margin()
    result = backtest.result()
    assert result.funding.num_rows == 0 and not result.has_funding
    assert "funding" not in result.stats()
    assert strategy.context.funding_rate(SWAP) is None
    assert "资金" not in capfd.readouterr().out, "no funding line in the engine's log"
    # Exactly the run without the keyword: hooks and tables.
    made = []

    def make():
        made.append(Hedged())
        return made[-1]

    plain = Backtest(make, None, BEGIN, END, [(SWAP, TAKER, MAKER, Hedged.LEVER)], cash=0,
                     margin=1000, history_size=HISTORY, log_level=(LogLevel.Info, LogLevel.Error))
    plain.launche()
    assert made[0].events == strategy.events
    for name in ("fills", "orders"):
        assert getattr(plain.result(), name).drop_columns(["order_id"]).equals(
            getattr(result, name).drop_columns(["order_id"])), name
    assert plain.result().equity.equals(result.equity)
    assert plain.result().stats() == result.stats()


class Reader(Hedged):
    """Reads funding_rate(SWAP) at every tick and keeps the first record it got."""

    def __init__(self):
        super().__init__()
        self.first = None

    def __on_backtest_tick__(self):
        rate = self.context.funding_rate(SWAP)
        if rate is not None and self.first is None:
            self.first = rate
        self.rates.append(None if rate is None else (
            rate.code, rate.time, rate.next_time, rate.update_time, rate.rate, rate.min, rate.max))


OBSERVED = [  # (time, rate, min, max)
    (at("2023-12-31 16:00"), 0.0001, -0.003, 0.003),
    (at("2023-12-31 23:59:30"), 0.00015, -0.004, 0.004),
    (minute(2), -0.0002, -0.005, 0.005),
    (minute(3, 30), 0.00035, -0.006, 0.006),
]
# The row each minute shows, and the step that took it.
SHOWN = [(1, 0), (1, 0), (2, 2), (2, 2), (3, 4), (3, 4), (3, 4)]


@pytest.mark.parametrize("bounds", [True, False], ids=["with bounds", "without bounds"])
def test_funding_rate_shows_the_latest_row_at_or_before_the_minute(bounds):
    write_opens(SWAP)
    write_funding(SWAP, [(moment, rate) for moment, rate, *_ in OBSERVED],
                  bounds=[(low, high) for *_, low, high in OBSERVED] if bounds else None)
    _, strategy = run(Reader)
    shown = []
    for (row, taken), seen in zip(SHOWN, strategy.rates, strict=True):
        moment, rate, low, high = OBSERVED[row]
        following = OBSERVED[min(row + 1, len(OBSERVED) - 1)][0]
        assert seen[:5] == (SWAP, moment, following, minute(taken), rate)
        shown.append(seen[5:])
    if bounds:
        assert shown == [OBSERVED[row][2:] for row, _ in SHOWN]
    else:
        assert all(math.isnan(low) and math.isnan(high) for low, high in shown)
    # A record is a live handle: the one read in the first minute shows the last row now.
    assert (strategy.first.time, strategy.first.rate) == OBSERVED[-1][:2]


@pytest.mark.parametrize("case", ["first row after begin", "spot pair", "option off"])
def test_funding_rate_is_none_without_an_observation(case):
    write_opens(SWAP)
    write_opens(SPOT)
    write_funding(SWAP, [(minute(2) if case == "first row after begin" else minute(-5), 0.0001)])
    code = SPOT if case == "spot pair" else SWAP

    class Watcher(Hedged):
        def __on_backtest_tick__(self):
            self.rates.append(self.context.funding_rate(code))

    _, strategy = run(Watcher, symbols=[(SWAP, TAKER, MAKER, 10), (SPOT, TAKER, MAKER, 1)],
                      funding=case != "option off")
    seen = [rate is not None for rate in strategy.rates]
    assert seen == ([False, False] + [True] * 5 if case == "first row after begin"
                    else [False] * 7)


def test_funding_rate_refuses_a_pair_outside_the_backtest():
    write_opens(SWAP)
    write_funding(SWAP, [(minute(2), 0.0001)])
    _, strategy = run()
    with pytest.raises(RuntimeError) as refused:
        strategy.context.funding_rate(Codes.ETH_SWAP)
    assert refused.value.args == ("交易对不存在: ETH_SWAP",)
    with pytest.raises(TypeError, match="argument 'code'"):
        strategy.context.funding_rate(3)


def absolute(path):
    return str(Path(os.getcwd()) / path)


# (what is wrong, how to write it, the error's text given the file's absolute path)
LOAD_ERRORS = [
    ("no file", lambda: funding_path(SWAP),
     lambda path: f"资金费率文件读取失败. 交易对: BTC_SWAP, 文件: {path}\n\nCaused by:\n    "
                  "No such file or directory"),
    ("a folder", lambda: funding_path(SWAP).mkdir(parents=True) or funding_path(SWAP),
     lambda path: f"资金费率文件读取失败. 交易对: BTC_SWAP, 文件: {path}\n\nCaused by:\n    "
                  "not a regular file"),
    ("no rate column", lambda: write_funding(SWAP, [(minute(1), 0.1)], columns=["time", "r"]),
     lambda path: f"资金费率文件读取失败. 交易对: BTC_SWAP, 文件: {path}\n\nCaused by:\n    "
                  "funding file has no column rate"),
    ("naive times", lambda: write_funding(SWAP, [(minute(1), 0.1)],
                                          time_type=pa.timestamp("ns")),
     lambda path: f"资金费率文件读取失败. 交易对: BTC_SWAP, 文件: {path}\n\nCaused by:\n    "
                  "funding file column time has type timestamp[ns], expected "
                  "timestamp[ns, tz=Asia/Shanghai]"),
    ("a time twice", lambda: write_funding(SWAP, [(minute(1), 0.1), (minute(2), 0.1),
                                             (minute(2), 0.2)]),
     lambda path: f"资金费率时间必须递增. 交易对: BTC_SWAP, 文件: {path}, "
                  "时间: 2024-01-01 00:02:00 +08:00, 上一时间: 2024-01-01 00:02:00 +08:00"),
    ("times out of order", lambda: write_funding(SWAP, [(minute(3), 0.1), (minute(2), 0.1)]),
     lambda path: f"资金费率时间必须递增. 交易对: BTC_SWAP, 文件: {path}, "
                  "时间: 2024-01-01 00:02:00 +08:00, 上一时间: 2024-01-01 00:03:00 +08:00"),
    ("a NaN rate", lambda: write_funding(SWAP, [(minute(1), 0.1), (minute(300), math.nan)]),
     lambda path: f"资金费率无效. 交易对: BTC_SWAP, 文件: {path}, "
                  "时间: 2024-01-01 05:00:00 +08:00, 资金费率: NaN"),
    ("an infinite rate", lambda: write_funding(SWAP, [(minute(-1), -math.inf)]),
     lambda path: f"资金费率无效. 交易对: BTC_SWAP, 文件: {path}, "
                  "时间: 2023-12-31 23:59:00 +08:00, 资金费率: -inf"),
]


@pytest.mark.parametrize("write, text", [case[1:] for case in LOAD_ERRORS],
                         ids=[case[0] for case in LOAD_ERRORS])
def test_a_swap_without_a_readable_well_formed_funding_file_fails_at_load(write, text):
    write_opens(SWAP)
    path = write()
    with pytest.raises(RuntimeError) as failed:
        run()
    assert failed.value.args == (text(absolute(path)),)


def test_a_spot_pair_needs_no_funding_file():
    write_opens(SWAP)
    write_opens(SPOT)
    write_funding(SWAP, [(minute(3), 0.0001)])
    backtest, _ = run(symbols=[(SPOT, TAKER, MAKER, 1), (SWAP, TAKER, MAKER, 10)])
    assert [row[2] for row in funding_rows(backtest)] == ["Long", "Short"]


def test_the_option_is_a_bool():
    with pytest.raises(TypeError, match="argument 'funding'"):
        Backtest(Hedged, None, BEGIN, END, [], funding=1)


def test_the_result_has_the_payments_and_the_equity_includes_them_exactly():
    write_opens(SWAP)
    write_funding(SWAP, [(minute(2), 0.001), (minute(5), -0.002)])
    backtest, strategy = run()
    result = backtest.result()
    assert result.has_funding
    assert result.funding.column_names == ["time", "code", "direction", "rate", "size", "price",
                                           "amount"]
    # Each minute's equity is margin + the sides' unrealized profit at its open, the margin
    # carrying the payments from their minute on.
    margin = {}
    balance = Decimal(1000)
    changes = {2: payments(2, "0.001"), 5: payments(5, "-0.002")}
    for n in range(len(OPENS)):
        if n == 1:
            balance = entry_margin()
        balance += sum((change for *_, change in changes.get(n, [])), Decimal(0))
        margin[n] = balance
    expected = []
    for n in range(len(OPENS)):
        held = n >= 1
        profit = (LONG * (price(n) - price(1)) + SHORT * (price(1) - price(n))) if held else 0
        expected.append(float(margin[n] + profit))
    assert result.equity.column("equity").to_pylist() == expected
    assert result.equity.column("margin").to_pylist() == [float(margin[n]) for n in margin]
    paid = sum(change for n in changes for *_, change in changes[n])
    assert result.stats()["funding"] == float(paid)
    last = len(OPENS) - 1
    assert strategy.context.get_equity() == (margin[last] + LONG * (price(last) - price(1))
                                             + SHORT * (price(1) - price(last)))


def test_the_funding_table_of_a_run_without_payments_has_the_columns_and_no_rows():
    write_opens(SWAP)
    write_funding(SWAP, [(minute(-30), 0.001)])
    with_option, _ = run()
    without, _ = run(funding=False)
    paid_nothing, plain = with_option.result().funding, without.result().funding
    assert paid_nothing.num_rows == plain.num_rows == 0
    assert paid_nothing.schema.equals(plain.schema)
    assert with_option.result().stats()["funding"] == 0.0


class AllIn(Hedged):
    """A long of 19 at 20× on 100 of margin (BTC_SWAP's maximum is 40×: maintenance is
    size × price / 80)."""

    LEVER = 20

    def __on_timer__(self, timer):
        if timer == Timer.Minutely and self.context.time == at(BEGIN):
            self.context.place_order(SWAP, Direction.Long, Side.Buy, 19, 101)


# At 96 the price alone leaves the long above maintenance (23.05 against 22.8); a payment of
# 19 × 96 × 0.0001 keeps it there, one of 19 × 96 × 0.001 does not.
@pytest.mark.parametrize("rate", ["0.0001", "0.001"], ids=["kept", "liquidated"])
def test_a_payment_that_leaves_the_margin_below_maintenance_liquidates_at_once(rate, capfd):
    opens = ["100", "100", "100", "96", "96", "96", "96"]
    write_opens(SWAP, opens)
    write_funding(SWAP, [(minute(3), float(rate))])
    made = []

    def make():
        made.append(AllIn())
        return made[-1]

    backtest = Backtest(make, None, BEGIN, END, [(SWAP, TAKER, MAKER, 20)], cash=0, margin=100,
                        history_size=HISTORY, log_level=(LogLevel.Warn, LogLevel.Error),
                        funding=True, liquidation=True)
    backtest.launche()
    context = made[0].context
    size, entry, last = Decimal(19), Decimal(100), Decimal(96)
    after_fill = Decimal(100) - size * entry * TAKER
    fee_paid = size * last * Decimal(rate)
    after_funding = after_fill - fee_paid
    equity = after_funding + size * (last - entry)
    maintenance = size * last / 80
    fills = backtest.result().fills.to_pylist()
    if equity >= maintenance:
        assert context.symbols[SWAP].position.long.size.total == size
        assert context.margin.total == after_funding
        assert len(fills) == 1
        return
    # Closed in the funding minute, at its open, as a taker, after the payment.
    exit_fee = size * last * TAKER
    assert context.symbols[SWAP].position.long.size.total == 0
    assert context.margin.total == after_funding + size * (last - entry) - exit_fee
    assert [(row["time"], row["price"], row["size"], row["fee"], row["realized_pnl"],
             row["liquidation"]) for row in fills[1:]] == [
        (minute(3), last, size, exit_fee, size * (last - entry), True)]
    assert f"保证金不足, 强制平仓. 保证金: {equity:f}" in capfd.readouterr().out


@pytest.mark.parametrize("funding", [True, False], ids=["with the option", "without"])
def test_the_report_shows_the_funding_figure_of_a_run_with_the_option(tmp_path, funding):
    from quorix.report import write_html
    from report_pages import Tree, decoded

    write_opens(SWAP)
    write_funding(SWAP, [(minute(2), 0.001), (minute(5), -0.002)])
    backtest, _ = run(funding=funding)
    stats = backtest.result().stats()
    page = write_html(backtest.result(), tmp_path / "report.html").read_text()
    cells = {cell.attrs["data-stat"]: cell for cell in Tree(page).by_id("stats").walk()
             if "data-stat" in cell.attrs}
    assert ("funding" in cells) == funding == ("funding" in stats)
    if funding:
        paid = sum(change for n, rate in ((2, "0.001"), (5, "-0.002"))
                   for *_, change in payments(n, rate))
        assert decoded(cells["funding"].attrs["data-value"], stats["funding"]) == float(paid)
        assert "<th>Funding</th>" in page
