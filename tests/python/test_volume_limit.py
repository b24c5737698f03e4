"""The volume limit: in one minute an order fills at most a fraction of that minute's candle
volume, and what is left rests. Each partial fill is settled, reported and recorded like a whole
fill; the amounts are checked against a model in plain decimal arithmetic."""

from __future__ import annotations

import decimal
from dataclasses import dataclass, field
from datetime import timedelta
from decimal import Decimal

import pytest

from candles import at, write_rows
from quorix import Backtest, Codes, Direction, LogLevel, OrderStatus, Side, Strategy, Timer

SPOT, SWAP = Codes.PURR, Codes.BTC_SWAP
TAKER, MAKER = Decimal("0.0005"), Decimal("0.0002")
LEVER = Decimal(5)
BEGIN = "2024-01-01"
CASH = MARGIN = Decimal(1000)
EXACT = decimal.Context(prec=60, traps=[decimal.Inexact, decimal.Rounded, decimal.InvalidOperation])


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def minute_of(context):
    return int((context.time - at(BEGIN)) / timedelta(minutes=1))


class OneOrder(Strategy):
    """Places one limit order (id "o") in the first minute's timer; notes every report of it with
    the frozen amounts the account shows at that moment, and the hooks that follow a fill."""

    def __init__(self, request):
        self.request = request
        self.reports = []
        self.hooks = []

    def __on_timer__(self, timer):
        if timer == Timer.Minutely and minute_of(self.context) == 0:
            ok, _, message = self.context.place_order(*self.request, id="o")
            assert ok, message

    def __on_order__(self, order):
        context = self.context
        self.hooks.append("order")
        self.reports.append((minute_of(context), order.status, order.deal_size, order.deal_price,
                             order.deal_fee, order.frozen_cash, order.frozen_margin,
                             context.cash.frozen, context.margin.frozen))

    def __on_position__(self, side):
        self.hooks.append("position")

    def __on_cash__(self):
        self.hooks.append("cash")

    def __on_margin__(self):
        self.hooks.append("margin")


@dataclass
class Case:
    code: Codes
    order: tuple  # (direction, side, size, limit)
    rows: list  # (open, high, low, volume) per minute from BEGIN on
    options: dict
    fills: list  # (minute, size, price, liquidity), worked out by hand from rows and options
    lever: Decimal = field(default=LEVER)


CASES = {
    # 10% of 30, 10, 0 and 50: 3 at the first test (taker), 1, nothing, then the last 4.
    "spot buy over thin minutes": Case(
        SPOT, (Direction.Long, Side.Buy, "8", "10.5"),
        [("10", "10", "10", 0), ("10", "10", "10", 30), ("10.2", "10.2", "10.2", 10),
         ("10.1", "10.1", "10.1", 0), ("10.1", "10.1", "10.1", 50), ("10", "10", "10", 100)],
        {"volume_limit": Decimal("0.1")},
        [(1, "3", "10", "taker"), (2, "1", "10.2", "maker"), (4, "4", "10.1", "maker")]),
    # Half of 4, 4 and 100: a short opened 2, 2, then the last 1.
    "swap short opened in parts": Case(
        SWAP, (Direction.Short, Side.Sell, "5", "99"),
        [("100", "100", "100", 0), ("100", "100", "100", 4), ("99.5", "99.5", "99.5", 4),
         ("99", "99", "99", 100)],
        {"volume_limit": Decimal("0.5")},
        [(1, "2", "100", "taker"), (2, "2", "99.5", "maker"), (3, "1", "99", "maker")]),
    # The first test never fills inside the candle; once resting, the lows reach 98 (2 then 1 at
    # the limit), and the open of 97 fills the last one.
    "range model fills parts at the limit": Case(
        SWAP, (Direction.Long, Side.Buy, "4", "98"),
        [("100", "100", "100", 0), ("100", "100", "97", 100), ("99", "99", "97.5", 20),
         ("99", "99", "98", 10), ("97", "97", "97", 100)],
        {"volume_limit": Decimal("0.1"), "fill_model": "range"},
        [(2, "2", "98", "maker"), (3, "1", "98", "maker"), (4, "1", "97", "maker")]),
    # Only the part filled at the first test is a taker fill, moved up by the slippage.
    "slippage moves the taker part alone": Case(
        SWAP, (Direction.Long, Side.Buy, "4", "101"),
        [("100", "100", "100", 0), ("100", "100", "100", 20), ("99.8", "99.8", "99.8", 20)],
        {"volume_limit": Decimal("0.1"), "slippage": Decimal("0.002")},
        [(1, "2", "100.2", "taker"), (2, "2", "99.8", "maker")]),
    # A zero volume at the first test: nothing fills, the order rests, and later fills as maker.
    "no volume at the first test": Case(
        SPOT, (Direction.Long, Side.Buy, "2", "10.5"),
        [("10", "10", "10", 0), ("10", "10", "10", 0), ("10", "10", "10", 5)],
        {"volume_limit": Decimal(1)},
        [(2, "2", "10", "maker")]),
    # Volume enough: one whole fill, as without the option.
    "ample volume fills whole": Case(
        SPOT, (Direction.Long, Side.Buy, "2", "10.5"),
        [("10", "10", "10", 0), ("10", "10", "10", 5)],
        {"volume_limit": Decimal(1)},
        [(1, "2", "10", "taker")]),
}


def expected_reports(case):
    """The reports of the order as the rules say: New at admission; Pending at a first test that
    fills nothing; one per fill, Pending until the whole size is dealt. Frozen amounts follow
    what is left, and a held swap side ties up its size × entry price ÷ lever."""
    direction, side, size, limit = case.order
    size, limit = Decimal(size), Decimal(limit)
    spot = case.code.is_spot()

    def frozen(remaining, held, entry):
        order_part = EXACT.multiply(remaining, limit)
        if spot:
            return order_part, Decimal(0), order_part, Decimal(0)
        order_margin = EXACT.divide(order_part, case.lever)
        held_margin = EXACT.divide(EXACT.multiply(held, entry), case.lever)
        return Decimal(0), order_margin, Decimal(0), order_margin + held_margin

    reports = [(0, OrderStatus.New, 0, 0, 0, *frozen(size, 0, 0))]
    by_minute = {minute: (Decimal(q), Decimal(p), liquidity)
                 for minute, q, p, liquidity in case.fills}
    dealt = value = fees = Decimal(0)
    for minute in range(1, len(case.rows)):
        if minute not in by_minute:
            if minute == 1:
                reports.append((1, OrderStatus.Pending, 0, 0, 0, *frozen(size, 0, 0)))
            continue
        q, price, liquidity = by_minute[minute]
        rate = TAKER if liquidity == "taker" else MAKER
        fee = EXACT.multiply(q, rate) if spot else EXACT.multiply(EXACT.multiply(q, price), rate)
        dealt += q
        value += EXACT.multiply(q, price)
        fees += fee
        average = EXACT.divide(value, dealt)
        status = OrderStatus.Complete if dealt == size else OrderStatus.Pending
        amounts = frozen(size - dealt, dealt, average)
        if status == OrderStatus.Complete:
            # A completed order freezes nothing itself; a swap side still ties up its margin.
            amounts = (Decimal(0), Decimal(0)) + amounts[2:]
        reports.append((minute, status, dealt, average, fees, *amounts))
    return reports


@pytest.mark.parametrize("name", CASES)
def test_each_minute_fills_at_most_its_share_of_the_volume(name):
    case = CASES[name]
    begin = at(BEGIN)
    write_rows(case.code, begin - timedelta(minutes=1), [case.rows[0]] + case.rows)
    strategies = []

    def make():
        strategies.append(OneOrder((case.code,) + case.order))
        return strategies[-1]

    end = begin + timedelta(minutes=len(case.rows) - 1)
    bt = Backtest(make, None, BEGIN, f"{end:%Y-%m-%d %H:%M}",
                  [(case.code, TAKER, MAKER, 1 if case.code.is_spot() else case.lever)],
                  cash=CASH, margin=MARGIN, history_size=1,
                  log_level=(LogLevel.Error, LogLevel.Error), **case.options)
    bt.launche()
    strategy = strategies[0]
    context = strategy.context

    assert strategy.reports == expected_reports(case)
    # Every fill is told as a whole fill is: the order, the side, then the balance.
    balance = "cash" if case.code.is_spot() else "margin"
    pendings = 1 if 1 not in [minute for minute, *_ in case.fills] else 0
    assert strategy.hooks == ["order"] * (1 + pendings) + ["order", "position", balance] * len(
        case.fills)

    fills = bt.result().fills.to_pylist()
    assert [(row["time"], row["size"], row["price"], row["liquidity"]) for row in fills] == [
        (begin + timedelta(minutes=minute), Decimal(q), Decimal(p), liquidity)
        for minute, q, p, liquidity in case.fills]
    assert sum(row["fee"] for row in fills) == strategy.reports[-1][4]
    (order,) = bt.result().orders.to_pylist()
    assert (order["status"], order["deal_size"]) == ("Complete", Decimal(case.order[2]))

    # The balances moved by the fills' values (spot) or fees (swap opens) alone.
    side = context.symbols[case.code].position.long if case.order[0] == Direction.Long else \
        context.symbols[case.code].position.short
    if case.code.is_spot():
        paid = sum(EXACT.multiply(Decimal(q), Decimal(p)) for _, q, p, _ in case.fills)
        assert context.cash.total == CASH - paid
        assert side.size.total == Decimal(case.order[2]) - strategy.reports[-1][4]
    else:
        assert context.margin.total == MARGIN - strategy.reports[-1][4]
        assert (side.size.total, side.price) == (Decimal(case.order[2]), strategy.reports[-1][3])


@pytest.mark.parametrize("value, error, message", [
    (0, RuntimeError, "成交量比例必须大于0且小于等于1. 成交量比例: 0"),
    (Decimal("-0.1"), RuntimeError, "成交量比例必须大于0且小于等于1. 成交量比例: -0.1"),
    (Decimal("1.5"), RuntimeError, "成交量比例必须大于0且小于等于1. 成交量比例: 1.5"),
    ("a tenth", ValueError, None),
])
def test_a_volume_limit_outside_zero_to_one_is_refused(value, error, message):
    with pytest.raises(error) as raised:
        Backtest(Strategy, None, BEGIN, "2024-01-02", [], volume_limit=value)
    if message is not None:
        assert raised.value.args == (message,)


@pytest.mark.parametrize("value", [None, 1, "0.5", Decimal("0.0001")])
def test_a_volume_limit_up_to_one_is_accepted(value):
    Backtest(Strategy, None, BEGIN, "2024-01-02", [], volume_limit=value)


@pytest.mark.parametrize("volume, text", [(float("nan"), "NaN"), (-1.5, "-1.5")])
@pytest.mark.parametrize("limited", [False, True])
def test_a_volume_that_is_no_amount_stops_a_run_under_the_limit_only(volume, text, limited):
    write_rows(SWAP, at(BEGIN) - timedelta(minutes=1),
               [("100", "100", "100", 1), ("100", "100", "100", 1), ("100", "100", "100", volume)])
    options = {"volume_limit": Decimal("0.1")} if limited else {}
    bt = Backtest(Strategy, None, BEGIN, "2024-01-01 00:01", [(SWAP, TAKER, MAKER, LEVER)],
                  history_size=1, log_level=(LogLevel.Error, LogLevel.Error), **options)
    if not limited:
        bt.launche()
        assert bt.offset == 3  # the history row and both minutes
        return
    with pytest.raises(RuntimeError) as raised:
        bt.launche()
    assert raised.value.args == (f"成交量转换失败. 交易对: BTC_SWAP, 成交量: {text}",)
    assert bt.offset == 2  # the minute before the bad volume completed
