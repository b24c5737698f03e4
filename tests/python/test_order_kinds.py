"""Market and stop orders: a market order fills at the next open whatever it is, as a taker, or is
cancelled when the account can no longer carry it; a stop order waits, freezing nothing, until the
last price reaches its trigger, and then enters as a limit or a market order."""

from __future__ import annotations

import inspect
import re
from datetime import timedelta
from decimal import Decimal

import pytest

from candles import at
from quorix import Backtest, Context, Direction, LogLevel, OrderStatus, Side, Strategy
from scripted_orders import (BEGIN, EXACT, LONG_BUY, LONG_SELL, MAKER, SHORT_SELL, SPOT, SWAP,
                             TAKER, fee_of, run)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def market(code, direction_side, size, id="m"):
    return lambda context: context.place_market_order(code, *direction_side, size, id=id)


def stop(code, direction_side, size, trigger, price=None, id="s"):
    return lambda context: context.place_stop_order(code, *direction_side, size, trigger, price,
                                                    id=id)


def moved(open_, side, slippage):
    """The open moved against the order by the slippage, with no limit to hold it."""
    factor = 1 + slippage if side == Side.Buy else 1 - slippage
    return EXACT.multiply(Decimal(open_), factor)


def test_the_methods_carry_python_signatures():
    assert str(inspect.signature(Context.place_market_order)) == (
        "(self, /, code, direction, side, size, id=None, remark=None, *, reduce_only=False,"
        " time_in_force='gtc', expire_at=None)")
    assert str(inspect.signature(Context.place_stop_order)) == (
        "(self, /, code, direction, side, size, trigger, price=None, id=None, remark=None, *,"
        " reduce_only=False, time_in_force='gtc', expire_at=None)")


# (code, direction and side, size, opens from the minute of placement on, options, the minutes it
# fills in with the size each time)
MARKET_CASES = {
    # A limit at the admission price (10) would not fill at 12; a market order does.
    "spot buy after a jump": (SPOT, LONG_BUY, "5", ["10", "12"], {}, [(1, "5")]),
    # The slippage moves the fill past the admission price: nothing caps it.
    "spot buy with slippage": (SPOT, LONG_BUY, "5", ["10", "12"], {"slippage": Decimal("0.01")},
                               [(1, "5")]),
    "swap short after a fall, with slippage": (SWAP, SHORT_SELL, "2", ["100", "90"],
                                               {"slippage": Decimal("0.01")}, [(1, "2")]),
    # Under the volume limit the rest fills the next minute, still as a taker.
    "swap long in two minutes": (SWAP, LONG_BUY, "3", ["100", "101", "99"],
                                 {"volume_limit": Decimal("0.1")}, [(1, "2"), (2, "1")]),
}


@pytest.mark.parametrize("name", MARKET_CASES)
def test_a_market_order_fills_at_the_next_open_as_a_taker(name):
    code, direction_side, size, opens, options, parts = MARKET_CASES[name]
    volumes = [1000, 20, 1000] if "volume_limit" in options else None
    strategy, bt = run(code, opens, {0: [market(code, direction_side, size)]}, volumes=volumes,
                       **options)
    ok, order, message = strategy.results[0, 0]
    assert (ok, message) == (True, None)
    # Admitted at the last price of its minute, which its price keeps.
    assert (order.kind, order.trigger, order.price) == ("market", None, Decimal(opens[0]))

    side = direction_side[1]
    slippage = options.get("slippage", Decimal(0))
    expected = [(at(BEGIN) + timedelta(minutes=minute), Decimal(q),
                 moved(opens[minute], side, slippage), "taker",
                 fee_of(code, side, Decimal(q), moved(opens[minute], side, slippage), TAKER))
                for minute, q in parts]
    fills = bt.result().fills.to_pylist()
    assert [(row["time"], row["size"], row["price"], row["liquidity"], row["fee"])
            for row in fills] == expected
    assert (order.status, order.deal_size) == (OrderStatus.Complete, Decimal(size))
    assert order.deal_fee == sum(row[4] for row in expected)
    (row,) = bt.result().orders.to_pylist()
    assert (row["kind"], row["trigger"], row["price"]) == ("market", None, Decimal(opens[0]))


# (code, direction and side, size, opens, funds, whether the account still carries it at the
# second open, and the available and required amounts the log line gives when it does not)
CARRY_CASES = {
    # Cash 100: 9 at 10 is admitted (90); at 12 it would cost 108.
    "spot buy after a jump": (SPOT, LONG_BUY, "9", ["10", "12"], 100, False, "100", "108"),
    "spot buy after a small rise": (SPOT, LONG_BUY, "9", ["10", "11"], 100, True, None, None),
    # Margin 100 at 2×: 1.9 at 100 ties up 95; at 110 it would tie up 104.5.
    "swap long after a jump": (SWAP, LONG_BUY, "1.9", ["100", "110"], 100, False, "100", "104.5"),
    # A closing order froze its own size, so it is always carried.
    "swap close of a long": (SWAP, LONG_SELL, "1", ["100", "300"], 100, True, None, None),
}


@pytest.mark.parametrize("name", CARRY_CASES)
def test_a_market_order_the_account_no_longer_carries_is_cancelled(name, capfd):
    code, direction_side, size, opens, funds, carried, available, required = CARRY_CASES[name]
    actions = {0: [market(code, direction_side, size)]}
    if direction_side == LONG_SELL:
        # The long to close, opened at the history minute's price by a limit far above it.
        actions = {0: [lambda c: c.place_order(SWAP, *LONG_BUY, 1, 150, id="open")]}
        opens = [opens[0]] + opens
        actions[1] = [market(code, direction_side, size)]
    strategy, bt = run(code, opens, actions, cash=funds, margin=funds, lever=2,
                       log=LogLevel.Warn)
    placed = 1 if direction_side == LONG_SELL else 0
    ok, order, message = strategy.results[placed, 0]
    assert (ok, message) == (True, None)
    text = capfd.readouterr().out
    fills = [row for row in bt.result().fills.to_pylist() if row["order_id"] == "m"]
    if carried:
        assert order.status == OrderStatus.Complete and len(fills) == 1
        assert "市价单" not in text
        return
    assert order.status == OrderStatus.Cancel and fills == []
    assert [report[2] for report in strategy.reports] == [OrderStatus.New, OrderStatus.Cancel]
    # Nothing was paid, and nothing stays frozen.
    context = strategy.context
    assert (context.cash.total, context.margin.total) == (funds, funds)
    assert (context.cash.frozen, context.margin.frozen) == (0, 0)
    shortage, label = ("资金不足", "资金") if code.is_spot() else ("保证金不足", "保证金")
    line = re.search(rf"市价单{shortage}, 已撤单\. 交易对: {code}, 订单id: m, 数量: {size}, "
                     rf"成交价: {opens[1]}, 可用{label}: (\S+), 所需{label}: (\S+)$", text, re.M)
    assert line is not None, text
    assert tuple(map(Decimal, line.groups())) == (Decimal(available), Decimal(required))


class EarlyMarket(Strategy):
    def __on_init__(self, params):
        self.answer = self.context.place_market_order(SPOT, *LONG_BUY, 1)


def test_a_market_order_without_a_last_price_is_refused():
    strategies = []

    def make():
        strategies.append(EarlyMarket())
        return strategies[-1]

    Backtest(make, None, BEGIN, "2024-01-02", [(SPOT, TAKER, MAKER, 1)],
             log_level=(LogLevel.Error, LogLevel.Error))
    assert strategies[0].answer == (False, None, "没有最新价格, 不能下市价单. 交易对: PURR")


# (direction and side, trigger, limit or None, opens from the minute of placement on, the minute
# it triggers, and its fill: minute, price, liquidity)
STOP_CASES = {
    "buy stop at market triggers at the trigger": (
        LONG_BUY, "105", None, ["100", "104", "105", "107"], 2, (2, "105", "taker")),
    "sell stop at market triggers at the trigger": (
        SHORT_SELL, "95", None, ["100", "96", "95", "93"], 2, (2, "95", "taker")),
    "buy stop at market triggers past the trigger": (
        LONG_BUY, "105", None, ["100", "108"], 1, (1, "108", "taker")),
    # Triggered at 106, its limit of 104 waits in the book until the open comes down to it.
    "buy stop limit rests below the open": (
        LONG_BUY, "105", "104", ["100", "106", "105", "104"], 1, (3, "104", "maker")),
    # Triggered at 95, a sale limited at 94 fills at once at the open.
    "sell stop limit fills within its limit": (
        SHORT_SELL, "95", "94", ["100", "95", "96"], 1, (1, "95", "taker")),
}


@pytest.mark.parametrize("name", STOP_CASES)
def test_a_stop_order_enters_once_the_last_price_reaches_its_trigger(name):
    direction_side, trigger, limit, opens, triggered, (minute, price, liquidity) = STOP_CASES[name]
    strategy, bt = run(SWAP, opens, {0: [stop(SWAP, direction_side, 1, trigger, limit)]})
    ok, order, message = strategy.results[0, 0]
    assert (ok, message) == (True, None)
    assert (order.kind, order.trigger) == ("stop", Decimal(trigger))

    # Until it triggers it waits in the stop list, outside the book, freezing nothing. (The tick
    # of minute 0 comes before the timer that places it.)
    for tick, book, stops, cash_frozen, margin_frozen in strategy.ticks:
        if 0 < tick < triggered:
            assert (stops, book, margin_frozen) == (["s"], [], 0), tick
        else:
            assert stops == [], tick
    # Entered at the trigger minute through admission, which reports it New once more.
    statuses = [(m, status) for m, _, status, _, _ in strategy.reports]
    assert statuses[:2] == [(0, OrderStatus.New), (triggered, OrderStatus.New)]
    assert statuses[-1] == (minute, OrderStatus.Complete)
    # A stop limit order keeps its limit; a stop market order takes the last price at entry.
    assert order.price == Decimal(limit if limit is not None else opens[triggered])

    (fill,) = bt.result().fills.to_pylist()
    assert (fill["time"], fill["price"], fill["liquidity"]) == (
        at(BEGIN) + timedelta(minutes=minute), Decimal(price), liquidity)
    rate = TAKER if liquidity == "taker" else MAKER
    assert fill["fee"] == fee_of(SWAP, direction_side[1], Decimal(1), Decimal(price), rate)
    (row,) = bt.result().orders.to_pylist()
    assert (row["kind"], row["trigger"], row["status"]) == ("stop", Decimal(trigger), "Complete")


def test_cancel_order_cancels_a_waiting_stop_order():
    cancel = lambda context: context.cancel_order(SWAP, "s")  # noqa: E731
    strategy, bt = run(SWAP, ["100", "101", "110", "111"],
                       {0: [stop(SWAP, LONG_BUY, 1, "105")], 1: [cancel], 2: [cancel]})
    assert strategy.results[1, 0] == (True, None)
    assert strategy.results[2, 0] == (False, "订单不存在. 交易对: BTC_SWAP, 订单id: s")
    assert [(m, status) for m, _, status, _, _ in strategy.reports] == [
        (0, OrderStatus.New), (1, OrderStatus.Cancel)]
    # Each tick comes before the minute's timer, which cancels.
    assert [stops for _, _, stops, _, _ in strategy.ticks] == [[], ["s"], [], []]
    assert bt.result().fills.num_rows == 0
    assert bt.result().orders.to_pylist()[0]["status"] == "Cancel"


def test_a_stop_order_that_admission_refuses_at_its_trigger_is_cancelled(capfd):
    # Triggered at 106: 100 at 106 and 5× would tie up 2120 of margin, more than the 1000 there is.
    strategy, bt = run(SWAP, ["100", "106", "107"], {0: [stop(SWAP, LONG_BUY, 100, "105")]},
                       log=LogLevel.Warn)
    assert strategy.results[0, 0][0] is True
    assert [(m, status) for m, _, status, _, _ in strategy.reports] == [
        (0, OrderStatus.New), (1, OrderStatus.Cancel)]
    assert "条件单触发后下单被拒绝, 已撤单. 交易对: BTC_SWAP, 订单id: s, 原因: 保证金不足. " \
           "交易对: BTC_SWAP, 数量: 100, 可用保证金: 1000, 所需保证金: 2120" in capfd.readouterr().out
    assert bt.result().fills.num_rows == 0
    assert "s" not in strategy.context.symbols[SWAP].position.stop_orders


def test_liquidation_cancels_the_swaps_waiting_stop_orders():
    # A long of 19 at 100 with 100 of margin at 20× is liquidated at 95.9 (as the liquidation
    # test works out); its stop-loss at 90 must not reopen anything when the price gets there.
    opens = ["100", "100", "98", "96", "95.9", "89", "88"]
    actions = {0: [lambda c: c.place_order(SWAP, *LONG_BUY, 19, 101)],
               1: [stop(SWAP, LONG_SELL, 19, "90")]}
    strategy, bt = run(SWAP, opens, actions, margin=100, cash=0, lever=20, liquidation=True)
    stop_reports = [(m, status) for m, order_id, status, _, _ in strategy.reports
                    if order_id == "s"]
    assert stop_reports == [(1, OrderStatus.New), (4, OrderStatus.Cancel)]
    fills = bt.result().fills.to_pylist()
    assert [(row["order_id"] == "s", row["liquidation"]) for row in fills] == [
        (False, False), (False, True)]
    assert strategy.context.symbols[SWAP].position.long.size.total == 0


# Ids are unique across a pair's book and its stop list.
@pytest.mark.parametrize("first, second", [
    (lambda c: c.place_order(SWAP, *LONG_BUY, 1, 90, id="a"), stop(SWAP, LONG_BUY, 1, "105", id="a")),
    (stop(SWAP, LONG_BUY, 1, "105", id="a"), stop(SWAP, SHORT_SELL, 1, "95", id="a")),
    (stop(SWAP, LONG_BUY, 1, "105", id="a"), lambda c: c.place_order(SWAP, *LONG_BUY, 1, 90, id="a")),
    (stop(SWAP, LONG_BUY, 1, "105", id="a"), market(SWAP, LONG_BUY, 1, id="a")),
], ids=["stop over an order", "stop over a stop", "order over a stop", "market over a stop"])
def test_an_id_already_taken_is_refused(first, second):
    strategy, _ = run(SWAP, ["100", "100"], {0: [first, second]})
    assert strategy.results[0, 0][0] is True
    assert strategy.results[0, 1] == (False, None, "订单id重复. 交易对: BTC_SWAP, 订单id: a")


@pytest.mark.parametrize("place, text", [
    (lambda c: c.place_market_order(SWAP, *LONG_BUY, 0), "参数错误. 交易对: BTC_SWAP, 数量: 0"),
    (lambda c: c.place_stop_order(SWAP, *LONG_BUY, 1, 0),
     "参数错误. 交易对: BTC_SWAP, 数量: 1, 价格: None, 触发价: 0"),
    (lambda c: c.place_stop_order(SWAP, *LONG_BUY, 1, 100, -1),
     "参数错误. 交易对: BTC_SWAP, 数量: 1, 价格: -1, 触发价: 100"),
    (lambda c: c.place_stop_order(SWAP, *LONG_BUY, Decimal("-0.5"), 100, 99),
     "参数错误. 交易对: BTC_SWAP, 数量: -0.5, 价格: 99, 触发价: 100"),
    (lambda c: c.place_stop_order(SPOT, Direction.Short, Side.Sell, 1, 100),
     "现货不支持做空. 交易对: PURR"),
    (lambda c: c.place_market_order(SPOT, Direction.Short, Side.Sell, 1),
     "现货不支持做空. 交易对: PURR"),
])
def test_malformed_requests_are_raised(place, text):
    strategies = []

    def make():
        strategies.append(Strategy())
        return strategies[-1]

    Backtest(make, None, BEGIN, "2024-01-02", [(SPOT, TAKER, MAKER, 1), (SWAP, TAKER, MAKER, 5)],
             log_level=(LogLevel.Error, LogLevel.Error))
    with pytest.raises(RuntimeError) as raised:
        place(strategies[0].context)
    assert raised.value.args == (text,)
