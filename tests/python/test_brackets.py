"""Brackets and one-cancels-other links. A bracket is a limit entry that opens and reduce-only
exits (a take-profit limit and a stop or trailing stop) that become active for each part the
entry fills; the first fill of one exit cancels the other and the entry's rest in that minute. A
link makes two resting or waiting orders one-cancels-other. Each case is worked out by hand:
fills, fees, each order's end, the final margin and the engine's log lines."""

from __future__ import annotations

import re
from datetime import timedelta
from decimal import Decimal

import pytest

from candles import at
from quorix import Direction, LogLevel, OrderStatus, Side
from scripted_orders import BEGIN, LONG_BUY, LONG_SELL, SHORT_SELL, SWAP, run

SHORT_BUY = (Direction.Short, Side.Buy)
VOLUME_LIMIT = {"volume_limit": Decimal("0.1")}


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def D(text):
    return Decimal(text)


def limit(direction_side, size, price, id):
    return lambda c: c.place_order(SWAP, *direction_side, size, price, id=id)


# Each case: the opens from minute 0 (an (open, high, low) tuple for a wider minute), volumes and
# options, the bracket placed at minute 0 and what else is done when ("cancel" cancels the entry);
# then the fills (minute, leg, size, price, liquidity, fee) with legs "entry", "tp", "stop", each
# leg's end (status, size, deal_size), the final margin and the engine's log lines (with the legs'
# ids put in). Margin starts at 1000, leverage 5, taker 0.0005, maker 0.0002. The entry, a buy of
# 1 at 100, fills at minute 1 at the open 100 as a taker (fee 0.05) unless said otherwise.
CASES = {
    # The exits become active at minute 1 and rest; the open 110 of minute 3 fills the
    # take-profit as a maker (fee 0.022, realised 10) and the stop is cancelled in that minute.
    "take-profit first": dict(
        opens=["100", "100", "105", "110", "110"],
        exits={"take_profit": 110, "stop_loss": 95},
        fills=[(1, "entry", "1", "100", "taker", "0.05"), (3, "tp", "1", "110", "maker", "0.022")],
        ends={"entry": ("Complete", "1", "1"), "tp": ("Complete", "1", "1"),
              "stop": ("Cancel", "1", "0")},
        margin="1009.928",
        lines=["关联订单已成交, 已撤单. 交易对: BTC_SWAP, 订单id: {stop}, 成交订单id: {tp}"]),
    # The open 94 triggers the stop, which sells at 94 (fee 0.047, realised -6); the take-profit
    # is cancelled.
    "stop first": dict(
        opens=["100", "100", "105", "94", "94"],
        exits={"take_profit": 110, "stop_loss": 95},
        fills=[(1, "entry", "1", "100", "taker", "0.05"), (3, "stop", "1", "94", "taker", "0.047")],
        ends={"entry": ("Complete", "1", "1"), "tp": ("Cancel", "1", "0"),
              "stop": ("Complete", "1", "1")},
        margin="993.903",
        lines=["关联订单已成交, 已撤单. 交易对: BTC_SWAP, 订单id: {tp}, 成交订单id: {stop}"]),
    # Under the range model minute 3 reaches both: its open 94 triggers the stop, and its high 111
    # would fill the take-profit (resting since minute 2) at 110. The open comes first: the stop
    # is matched before its partner, sells at 94, and the take-profit is cancelled.
    "both in one minute: the stop wins": dict(
        opens=["100", "100", "100", ("94", "111", "94"), "100"],
        options={"fill_model": "range"},
        exits={"take_profit": 110, "stop_loss": 95},
        fills=[(1, "entry", "1", "100", "taker", "0.05"), (3, "stop", "1", "94", "taker", "0.047")],
        ends={"entry": ("Complete", "1", "1"), "tp": ("Cancel", "1", "0"),
              "stop": ("Complete", "1", "1")},
        margin="993.903",
        lines=["关联订单已成交, 已撤单. 交易对: BTC_SWAP, 订单id: {tp}, 成交订单id: {stop}"]),
    # An entry of 3: the volume limit fills 2 of it at minute 1 (fee 0.1) and the exits become
    # active for 2; minute 2 fills the last 1 as a maker (fee 0.02) and the exits grow to 3; the
    # take-profit (resting since minute 2) fills the 3 at 110 at minute 3 (fee 0.066, realised
    # 30).
    "entry filled in two parts": dict(
        opens=["100", "100", "100", "110", "110"], volumes=[1000, 20, 10, 1000, 1000],
        options=VOLUME_LIMIT, size=3,
        exits={"take_profit": 110, "stop_loss": 95},
        fills=[(1, "entry", "2", "100", "taker", "0.1"), (2, "entry", "1", "100", "maker", "0.02"),
               (3, "tp", "3", "110", "maker", "0.066")],
        ends={"entry": ("Complete", "3", "3"), "tp": ("Complete", "3", "3"),
              "stop": ("Cancel", "3", "0")},
        margin="1029.814",
        lines=["关联订单已成交, 已撤单. 交易对: BTC_SWAP, 订单id: {stop}, 成交订单id: {tp}"]),
    # 2 of 3 fill at minute 1; the strategy then cancels the entry (its frozen 100 / 5 released).
    # The exits stay for the 2: the take-profit fills them at its first test, the open 110 of
    # minute 2, as a taker (fee 0.11, realised 20).
    "entry partly filled then cancelled": dict(
        opens=["100", "100", "110", "110"], volumes=[1000, 20, 1000, 1000],
        options=VOLUME_LIMIT, size=3, then={1: "cancel"},
        exits={"take_profit": 110, "stop_loss": 95},
        fills=[(1, "entry", "2", "100", "taker", "0.1"), (2, "tp", "2", "110", "taker", "0.11")],
        ends={"entry": ("Cancel", "3", "2"), "tp": ("Complete", "2", "2"),
              "stop": ("Cancel", "2", "0")},
        margin="1019.79",
        lines=["关联订单已成交, 已撤单. 交易对: BTC_SWAP, 订单id: {stop}, 成交订单id: {tp}"]),
    # The entry at 90 never fills and expires at minute 2, taking its exits with it.
    "entry never filled and expired": dict(
        opens=["100", "100", "100", "100"], price=90,
        exits={"take_profit": 110, "stop_loss": 85, "expire_at": "2024-01-01 00:02"},
        fills=[],
        ends={"entry": ("Cancel", "1", "0"), "tp": ("Cancel", "1", "0"),
              "stop": ("Cancel", "1", "0")},
        margin="1000",
        lines=["订单已过期, 已撤单. 交易对: BTC_SWAP, 订单id: {entry}, "
               "过期时间: 2024-01-01 00:02:00 +08:00",
               "入场单未成交已撤单, 止盈止损单已撤单. 交易对: BTC_SWAP, 订单id: {tp}, "
               "入场单id: {entry}",
               "入场单未成交已撤单, 止盈止损单已撤单. 交易对: BTC_SWAP, 订单id: {stop}, "
               "入场单id: {entry}"]),
    "entry cancelled before it fills": dict(
        opens=["100", "100", "100"], price=90, then={1: "cancel"},
        exits={"take_profit": 110, "stop_loss": 85},
        fills=[],
        ends={"entry": ("Cancel", "1", "0"), "tp": ("Cancel", "1", "0"),
              "stop": ("Cancel", "1", "0")},
        margin="1000",
        lines=["入场单未成交已撤单, 止盈止损单已撤单. 交易对: BTC_SWAP, 订单id: {tp}, "
               "入场单id: {entry}",
               "入场单未成交已撤单, 止盈止损单已撤单. 交易对: BTC_SWAP, 订单id: {stop}, "
               "入场单id: {entry}"]),
    # A trailing stop, distance 3, starts at the entry's fill price 100 (trigger 97); the open 104
    # moves it to 101, and the open 100.5 sells there (fee 0.05025, realised 0.5).
    "trailing exit": dict(
        opens=["100", "100", "104", "100.5", "100.5"],
        exits={"take_profit": 120, "trailing": {"distance": 3}},
        fills=[(1, "entry", "1", "100", "taker", "0.05"),
               (3, "stop", "1", "100.5", "taker", "0.05025")],
        ends={"entry": ("Complete", "1", "1"), "tp": ("Cancel", "1", "0"),
              "stop": ("Complete", "1", "1")},
        margin="1000.39975",
        lines=["关联订单已成交, 已撤单. 交易对: BTC_SWAP, 订单id: {tp}, 成交订单id: {stop}"]),
}


@pytest.mark.parametrize("name", CASES)
def test_brackets_end_as_worked_out(name, capfd):
    case = CASES[name]
    answers = []

    def place(c):
        answers.append(c.place_bracket_order(SWAP, *LONG_BUY, case.get("size", 1),
                                             case.get("price", 100), **case["exits"]))
        return answers[-1]

    def cancel(c):
        return c.cancel_order(SWAP, answers[0][1][0])

    actions = {0: [place]}
    for minute, what in case.get("then", {}).items():
        actions.setdefault(minute, []).append({"cancel": cancel}[what])
    strategy, bt = run(SWAP, case["opens"], actions, volumes=case.get("volumes"),
                       log=LogLevel.Info, **case.get("options", {}))
    ok, ids, message = answers[0]
    assert (ok, message) == (True, None)
    legs = dict(zip(["entry", "tp", "stop"], ids))
    names = {i: leg for leg, i in legs.items()}

    fills = [(int((row["time"] - at(BEGIN)) / timedelta(minutes=1)), names[row["order_id"]],
              row["size"], row["price"], row["liquidity"], row["fee"])
             for row in bt.result().fills.to_pylist()]
    assert fills == [(m, leg, D(q), D(p), liquidity, D(f))
                     for m, leg, q, p, liquidity, f in case["fills"]]
    rows = {names[row["order_id"]]: row for row in bt.result().orders.to_pylist()}
    assert {leg: (r["status"], r["size"], r["deal_size"]) for leg, r in rows.items()} == {
        leg: (s, D(q), D(d)) for leg, (s, q, d) in case["ends"].items()}
    # The exits name their entry and each other; the exits are reduce-only.
    assert [(r["parent_id"], r["linked_id"], r["reduce_only"]) for r in rows.values()] == [
        (None, None, False), (legs["entry"], legs["stop"], True),
        (legs["entry"], legs["tp"], True)]
    context = strategy.context
    assert (context.margin.total, context.margin.frozen) == (D(case["margin"]), 0)
    # Every leg's last report is its end.
    for leg, (status, _, _) in case["ends"].items():
        reported = [s for _, i, s, _, _ in strategy.reports if i == legs[leg]]
        assert reported[-1] == getattr(OrderStatus, status), leg
    text = capfd.readouterr().out
    for line in case["lines"]:
        assert line.format(**legs) in text, text
    assert len(re.findall("(关联订单已成交|入场单未成交|订单已过期|止盈止损单已成交)", text)) == len(
        case["lines"]), text


def test_an_exit_that_fills_cancels_the_rest_of_the_entry():
    # The entry of 3 fills 2 at minute 1 (volume limit) and rests for 1 more at 100; the
    # take-profit fills the 2 at the open 110 of minute 2, which cancels the stop and the entry's
    # rest (its frozen 100 / 5 released): the trade is over.
    answers = []

    def place(c):
        answers.append(c.place_bracket_order(SWAP, *LONG_BUY, 3, 100, take_profit=110,
                                             stop_loss=95))

    def exits(c):
        # Active since this minute's fill, for the 2 filled; the Order objects name their links.
        position = c.symbols[SWAP].position
        _, tp, stop = answers[0][1]
        return [(o.size, o.parent_id, o.linked_id) for o in
                (position.orders[tp], position.stop_orders[stop])]

    strategy, bt = run(SWAP, ["100", "100", "110", "100"], {0: [place], 1: [exits]},
                       volumes=[1000, 20, 1000, 1000], log=LogLevel.Info, **VOLUME_LIMIT)
    entry, tp, stop = answers[0][1]
    assert strategy.results[1, 0] == [(2, entry, stop), (2, entry, tp)]
    ends = {row["order_id"]: (row["status"], row["deal_size"])
            for row in bt.result().orders.to_pylist()}
    assert ends == {entry: ("Cancel", 2), tp: ("Complete", 2), stop: ("Cancel", 0)}
    assert (strategy.context.margin.frozen, strategy.context.margin.total) == (0, D("1019.79"))


def test_linked_orders_cancel_each_other_at_the_first_fill(capfd):
    # A breakout either way: a short at 105 and a long at 95, each freezing price / 5. The open
    # 95 fills the long as a maker (fee 0.019); the short is cancelled in that minute and its 21
    # released. Linking c and d, then cancelling c by hand, leaves d resting.
    def link(c):
        orders = c.symbols[SWAP].position.orders
        return (c.link_orders(SWAP, "a", "b"), c.margin.frozen, orders["a"].linked_id,
                orders["b"].linked_id)

    def link_and_cancel(c):
        return c.link_orders(SWAP, "c", "d"), c.cancel_order(SWAP, "c")

    strategy, bt = run(SWAP, ["100", "100", "95", "95"], {
        0: [limit(SHORT_SELL, 1, 105, "a"), limit(LONG_BUY, 1, 95, "b"),
            limit(SHORT_SELL, 1, 120, "c"), limit(LONG_BUY, 1, 80, "d")],
        1: [link, link_and_cancel]}, log=LogLevel.Info)
    assert strategy.results[1, 0] == ((True, None), D("80"), "b", "a")
    assert strategy.results[1, 1] == ((True, None), (True, None))
    ends = {row["order_id"]: (row["status"], row["deal_size"], row["linked_id"])
            for row in bt.result().orders.to_pylist()}
    assert ends == {"a": ("Cancel", 0, "b"), "b": ("Complete", 1, "a"), "c": ("Cancel", 0, "d"),
                    "d": ("Pending", 0, "c")}
    assert [(r["order_id"], r["price"], r["liquidity"], r["fee"])
            for r in bt.result().fills.to_pylist()] == [("b", 95, "maker", D("0.019"))]
    context = strategy.context
    # Only d's 80 / 5 is still frozen; the held long's margin is 95 / 5.
    assert (context.margin.total, context.margin.frozen) == (D("999.981"), D("16") + D("19"))
    text = capfd.readouterr().out
    assert "关联订单已成交, 已撤单. 交易对: BTC_SWAP, 订单id: a, 成交订单id: b" in text


def test_a_linked_stop_order_is_cancelled_in_its_list():
    # A resting take-profit and a waiting stop of a long, linked by hand: the take-profit fills
    # at 110 and the stop leaves the stop list in the same minute.
    def link(c):
        c.place_order(SWAP, *LONG_SELL, 1, 110, id="tp")
        c.place_stop_order(SWAP, *LONG_SELL, 1, 90, id="sl")
        return c.link_orders(SWAP, "tp", "sl")

    def waiting(c):
        return list(c.symbols[SWAP].position.stop_orders)

    strategy, bt = run(SWAP, ["100", "100", "110", "110"],
                       {0: [limit(LONG_BUY, 1, 100, "open")], 1: [link, waiting], 2: [waiting]})
    assert (strategy.results[1, 0], strategy.results[1, 1], strategy.results[2, 0]) == (
        (True, None), ["sl"], [])
    ends = {row["order_id"]: row["status"] for row in bt.result().orders.to_pylist()}
    assert ends == {"open": "Complete", "tp": "Complete", "sl": "Cancel"}


@pytest.mark.parametrize("ids, answer", [
    (("a", "x"), (False, "订单不存在. 交易对: BTC_SWAP, 订单id: x")),
    (("x", "a"), (False, "订单不存在. 交易对: BTC_SWAP, 订单id: x")),
    (("a", "c"), (False, "订单已有关联订单. 交易对: BTC_SWAP, 订单id: a")),
])
def test_links_that_cannot_be_made_are_refused(ids, answer):
    def attempt(c):
        assert c.link_orders(SWAP, "a", "b") == (True, None)
        with pytest.raises(RuntimeError, match=re.escape(
                "订单不能与自己关联. 交易对: BTC_SWAP, 订单id: c")):
            c.link_orders(SWAP, "c", "c")
        return c.link_orders(SWAP, *ids)

    strategy, _ = run(SWAP, ["100", "100"], {0: [
        limit(LONG_BUY, 1, 90, "a"), limit(LONG_BUY, 1, 90, "b"), limit(LONG_BUY, 1, 90, "c"),
        attempt]})
    assert strategy.results[0, 3] == answer


@pytest.mark.parametrize("direction_side, arguments, error, text", [
    (LONG_BUY, {}, RuntimeError,
     "括号订单需要 take_profit, stop_loss 或 trailing 至少之一. 交易对: BTC_SWAP"),
    (LONG_BUY, {"stop_loss": 90, "trailing": {"distance": 2}}, RuntimeError,
     "括号订单的 stop_loss 和 trailing 只能给出其一. 交易对: BTC_SWAP"),
    (LONG_SELL, {"take_profit": 90}, RuntimeError,
     "括号订单的入场单必须开仓. 交易对: BTC_SWAP, 方向: Long, 买卖: Sell"),
    (SHORT_BUY, {"take_profit": 90}, RuntimeError,
     "括号订单的入场单必须开仓. 交易对: BTC_SWAP, 方向: Short, 买卖: Buy"),
    (LONG_BUY, {"take_profit": 0}, RuntimeError, "参数错误. 交易对: BTC_SWAP, take_profit: 0"),
    (LONG_BUY, {"stop_loss": -1}, RuntimeError, "参数错误. 交易对: BTC_SWAP, stop_loss: -1"),
    (LONG_BUY, {"trailing": {"percent": 1}}, RuntimeError,
     "参数错误. 交易对: BTC_SWAP, 数量: 1, percent: 1"),
    (LONG_BUY, {"trailing": {"distance": 1, "percent": D("0.1")}}, ValueError,
     "argument 'trailing': expected {'distance': x} or {'percent': p}, "
     "got {'distance': 1, 'percent': Decimal('0.1')}"),
    (LONG_BUY, {"trailing": {"step": 1}}, ValueError,
     "argument 'trailing': expected {'distance': x} or {'percent': p}, got {'step': 1}"),
    (LONG_BUY, {"trailing": 2}, TypeError,
     "argument 'trailing': expected {'distance': x} or {'percent': p}, got 2"),
])
def test_brackets_that_cannot_hold_are_refused(direction_side, arguments, error, text):
    def attempt(c):
        with pytest.raises(error, match=f"^{re.escape(text)}$"):
            c.place_bracket_order(SWAP, *direction_side, 1, 100, **arguments)
        position = c.symbols[SWAP].position
        return len(position.orders), len(position.stop_orders)

    strategy, bt = run(SWAP, ["100", "100"], {0: [attempt]})
    assert strategy.results[0, 0] == (0, 0)
    assert bt.result().orders.num_rows == 0


def test_a_refused_bracket_leaves_no_order_behind():
    # 1000 of margin carries 5000 of notional at leverage 5: an entry of 60 at 100 is refused.
    def attempt(c):
        return c.place_bracket_order(SWAP, *LONG_BUY, 60, 100, take_profit=110, stop_loss=95)

    strategy, bt = run(SWAP, ["100", "100"], {0: [attempt]})
    assert strategy.results[0, 0] == (
        False, None, "保证金不足. 交易对: BTC_SWAP, 数量: 60, 可用保证金: 1000, 所需保证金: 1200")
    assert bt.result().orders.num_rows == 0
