"""An order's own conditions: reduce-only (only shrinks its side, freezes nothing, cut to the side's
available size when it fills, cancelled while that is 0), post-only (cancelled when it would fill
at its first test), time in force (ioc, fok: decided at the first test) and an expiry time
(cancelled at the first minute at or after it, before matching). Each case is worked out by hand:
fills, fees, the final balances and the engine's log lines."""

from __future__ import annotations

import re
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import pytest

from candles import at
from quorix import Direction, LogLevel, OrderStatus, Side
from scripted_orders import (BEGIN, LONG_BUY, LONG_SELL, MAKER, SHORT_SELL, SPOT, SWAP, TAKER,
                             run)

SHORT_BUY = (Direction.Short, Side.Buy)
VOLUME_LIMIT = {"volume_limit": Decimal("0.1")}
# With VOLUME_LIMIT, at most 2 fills in the minute of volume 20 (minute 1).
THIN_MINUTE_1 = [1000, 20, 1000, 1000]


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def limit(code, direction_side, size, price, id, **terms):
    return lambda c: c.place_order(code, *direction_side, size, price, id=id, **terms)


def market(code, direction_side, size, id, **terms):
    return lambda c: c.place_market_order(code, *direction_side, size, id=id, **terms)


def stop(code, direction_side, size, trigger, id, **terms):
    return lambda c: c.place_stop_order(code, *direction_side, size, trigger, id=id, **terms)


def D(text):
    return Decimal(text)


# Each case: the pair, the opens from minute 0 on (the history minute repeats the first), the
# volumes, the backtest options, what the strategy places at which minute; then the fills
# (minute, order id, size, price, liquidity, fee), each order's final (status, size, deal_size),
# the final cash and margin totals, and the engine's log lines. Cash and margin start at 1000,
# leverage 5, taker 0.0005, maker 0.0002.
CASES = {
    # Long 2 at 100 (fee 0.1); a reduce-only sale of 5 fills at 100 cut to 2 (fee 0.1).
    "reduce-only swap close larger than the side is cut": dict(
        code=SWAP, opens=["100", "100", "100"],
        actions={0: [limit(SWAP, LONG_BUY, 2, 101, "open")],
                 1: [limit(SWAP, LONG_SELL, 5, 99, "r", reduce_only=True)]},
        fills=[(1, "open", "2", "100", "taker", "0.1"), (2, "r", "2", "100", "taker", "0.1")],
        orders={"open": ("Complete", "2", "2"), "r": ("Complete", "2", "2")},
        balances=("1000", "999.8"),
        lines=["只减仓订单数量超过可减持仓, 已减少. 交易对: BTC_SWAP, 订单id: r, 数量: 5, "
               "减少后数量: 2"]),
    # 10 coins bought at 10 (fee 0.005 coins, 9.995 held, cash 900); the reduce-only sale of 20
    # (an ordinary one would be refused) sells the 9.995 at 10: 99.95 less 0.049975.
    "reduce-only spot sale larger than the holding is cut": dict(
        code=SPOT, opens=["10", "10", "10"],
        actions={0: [limit(SPOT, LONG_BUY, 10, 11, "buy")],
                 1: [limit(SPOT, LONG_SELL, 20, 9, "r", reduce_only=True)]},
        fills=[(1, "buy", "10", "10", "taker", "0.005"),
               (2, "r", "9.995", "10", "taker", "0.049975")],
        orders={"buy": ("Complete", "10", "10"), "r": ("Complete", "9.995", "9.995")},
        balances=("999.900025", "1000"),
        lines=["只减仓订单数量超过可减持仓, 已减少. 交易对: PURR, 订单id: r, 数量: 20, "
               "减少后数量: 9.995"]),
    "reduce-only on a flat swap side is cancelled": dict(
        code=SWAP, opens=["100", "100"],
        actions={0: [limit(SWAP, SHORT_BUY, 1, 101, "r", reduce_only=True)]},
        fills=[], orders={"r": ("Cancel", "1", "0")}, balances=("1000", "1000"),
        lines=["只减仓订单无可减持仓, 已撤单. 交易对: BTC_SWAP, 订单id: r"]),
    "reduce-only on a spot pair without coins is cancelled": dict(
        code=SPOT, opens=["10", "10"],
        actions={0: [limit(SPOT, LONG_SELL, 1, 9, "r", reduce_only=True)]},
        fills=[], orders={"r": ("Cancel", "1", "0")}, balances=("1000", "1000"),
        lines=["只减仓订单无可减持仓, 已撤单. 交易对: PURR, 订单id: r"]),
    # Short 2 at 100; an ordinary close of 1.5 rests at 90 and holds 1.5 of the side, so the
    # reduce-only close of 5 at 101 is cut to the 0.5 left (fee 0.025).
    "reduce-only leaves what an ordinary close holds": dict(
        code=SWAP, opens=["100", "100", "100"],
        actions={0: [limit(SWAP, SHORT_SELL, 2, 99, "open")],
                 1: [limit(SWAP, SHORT_BUY, "1.5", 90, "close"),
                     limit(SWAP, SHORT_BUY, 5, 101, "r", reduce_only=True)]},
        fills=[(1, "open", "2", "100", "taker", "0.1"), (2, "r", "0.5", "100", "taker", "0.025")],
        orders={"open": ("Complete", "2", "2"), "close": ("Pending", "1.5", "0"),
                "r": ("Complete", "0.5", "0.5")},
        balances=("1000", "999.875"),
        lines=["只减仓订单数量超过可减持仓, 已减少. 交易对: BTC_SWAP, 订单id: r, 数量: 5, "
               "减少后数量: 0.5"]),
    # Two reduce-only closes of the whole long: the first fills, the second finds the side flat.
    "two reduce-only closes of one side: each is cut at its own fill": dict(
        code=SWAP, opens=["100", "100", "100"],
        actions={0: [limit(SWAP, LONG_BUY, 2, 101, "open")],
                 1: [limit(SWAP, LONG_SELL, 2, 99, "r1", reduce_only=True),
                     market(SWAP, LONG_SELL, 2, "r2", reduce_only=True)]},
        fills=[(1, "open", "2", "100", "taker", "0.1"), (2, "r1", "2", "100", "taker", "0.1")],
        orders={"open": ("Complete", "2", "2"), "r1": ("Complete", "2", "2"),
                "r2": ("Cancel", "2", "0")},
        balances=("1000", "999.8"),
        lines=["只减仓订单无可减持仓, 已撤单. 交易对: BTC_SWAP, 订单id: r2"]),
    # A reduce-only stop-loss of 3 under a long of 2 triggers at 95 and closes the 2 there:
    # realised -10, fee 0.095.
    "reduce-only stop market is cut at its fill": dict(
        code=SWAP, opens=["100", "100", "100", "95"],
        actions={0: [limit(SWAP, LONG_BUY, 2, 101, "open")],
                 1: [stop(SWAP, LONG_SELL, 3, 96, "sl", reduce_only=True)]},
        fills=[(1, "open", "2", "100", "taker", "0.1"), (3, "sl", "2", "95", "taker", "0.095")],
        orders={"open": ("Complete", "2", "2"), "sl": ("Complete", "2", "2")},
        balances=("1000", "989.805"),
        lines=["只减仓订单数量超过可减持仓, 已减少. 交易对: BTC_SWAP, 订单id: sl, 数量: 3, "
               "减少后数量: 2"]),
    # A post-only buy at 101 would take at the open of 100: cancelled, never filled.
    "post-only that would take is cancelled": dict(
        code=SWAP, opens=["100", "100", "100"],
        actions={0: [limit(SWAP, LONG_BUY, 1, 101, "p", post_only=True)]},
        fills=[], orders={"p": ("Cancel", "1", "0")}, balances=("1000", "1000"),
        lines=["只挂单订单将立即成交, 已撤单. 交易对: BTC_SWAP, 订单id: p, 价格: 101, 最新价: 100"]),
    # A post-only buy at 99 rests, then fills at 99 as a maker: fee 99 × 0.0002.
    "post-only that rests fills as a maker": dict(
        code=SWAP, opens=["100", "100", "99"],
        actions={0: [limit(SWAP, LONG_BUY, 1, 99, "p", post_only=True)]},
        fills=[(2, "p", "1", "99", "maker", "0.0198")], orders={"p": ("Complete", "1", "1")},
        balances=("1000", "999.9802"), lines=[]),
    "ioc that fills at its first test": dict(
        code=SWAP, opens=["100", "100"],
        actions={0: [limit(SWAP, LONG_BUY, 1, 101, "i", time_in_force="ioc")]},
        fills=[(1, "i", "1", "100", "taker", "0.05")], orders={"i": ("Complete", "1", "1")},
        balances=("1000", "999.95"), lines=[]),
    # Not reached at its first test: cancelled, and the 99 of minute 2 finds it gone.
    "ioc not reached at its first test is cancelled": dict(
        code=SWAP, opens=["100", "100", "99"],
        actions={0: [limit(SWAP, LONG_BUY, 1, 99, "i", time_in_force="ioc")]},
        fills=[], orders={"i": ("Cancel", "1", "0")}, balances=("1000", "1000"),
        lines=["ioc订单未成交部分已撤单. 交易对: BTC_SWAP, 订单id: i, 成交数量: 0, 撤单数量: 1"]),
    # The volume limit lets 2 of 3 fill at minute 1 (fee 0.1); the last 1 is cancelled. (The cap,
    # 20 × 0.1, has the scale 2.0, which the fill keeps.)
    "ioc under the volume limit fills a part": dict(
        code=SWAP, opens=["100", "100", "100"], volumes=THIN_MINUTE_1, options=VOLUME_LIMIT,
        actions={0: [limit(SWAP, LONG_BUY, 3, 101, "i", time_in_force="ioc")]},
        fills=[(1, "i", "2", "100", "taker", "0.1")], orders={"i": ("Cancel", "3", "2")},
        balances=("1000", "999.9"),
        lines=["ioc订单未成交部分已撤单. 交易对: BTC_SWAP, 订单id: i, 成交数量: 2.0, 撤单数量: 1.0"]),
    "ioc market order under the volume limit fills a part": dict(
        code=SWAP, opens=["100", "100", "100"], volumes=THIN_MINUTE_1, options=VOLUME_LIMIT,
        actions={0: [market(SWAP, LONG_BUY, 3, "i", time_in_force="ioc")]},
        fills=[(1, "i", "2", "100", "taker", "0.1")], orders={"i": ("Cancel", "3", "2")},
        balances=("1000", "999.9"),
        lines=["ioc订单未成交部分已撤单. 交易对: BTC_SWAP, 订单id: i, 成交数量: 2.0, 撤单数量: 1.0"]),
    "fok that can fill whole fills": dict(
        code=SWAP, opens=["100", "100", "100"], volumes=THIN_MINUTE_1, options=VOLUME_LIMIT,
        actions={0: [limit(SWAP, LONG_BUY, 2, 101, "f", time_in_force="fok")]},
        fills=[(1, "f", "2", "100", "taker", "0.1")], orders={"f": ("Complete", "2", "2")},
        balances=("1000", "999.9"), lines=[]),
    # Only 2 of 3 could fill at minute 1: nothing fills.
    "fok under the volume limit is cancelled": dict(
        code=SWAP, opens=["100", "100", "100"], volumes=THIN_MINUTE_1, options=VOLUME_LIMIT,
        actions={0: [limit(SWAP, LONG_BUY, 3, 101, "f", time_in_force="fok")]},
        fills=[], orders={"f": ("Cancel", "3", "0")}, balances=("1000", "1000"),
        lines=["fok订单不能全部成交, 已撤单. 交易对: BTC_SWAP, 订单id: f, 数量: 3, 可成交数量: 2"]),
    "fok not reached at its first test is cancelled": dict(
        code=SPOT, opens=["10", "10", "9"],
        actions={0: [limit(SPOT, LONG_BUY, 1, 9, "f", time_in_force="fok")]},
        fills=[], orders={"f": ("Cancel", "1", "0")}, balances=("1000", "1000"),
        lines=["fok订单不能全部成交, 已撤单. 交易对: PURR, 订单id: f, 数量: 1, 可成交数量: 0"]),
    # Resting at 99 from minute 1; at 00:02 it has expired, before the open of 99 could fill it.
    "an order past its expiry time is cancelled before matching": dict(
        code=SWAP, opens=["100", "100", "99"],
        actions={0: [limit(SWAP, LONG_BUY, 1, 99, "e", expire_at="2024-01-01 00:02")]},
        fills=[], orders={"e": ("Cancel", "1", "0")}, balances=("1000", "1000"),
        lines=["订单已过期, 已撤单. 交易对: BTC_SWAP, 订单id: e, 过期时间: 2024-01-01 00:02:00 +08:00"]),
    # 16:02 UTC is 00:02 at +08:00: the same expiry as the text above.
    "an expiry given as an aware datetime is read at its zone": dict(
        code=SWAP, opens=["100", "100", "99"],
        actions={0: [limit(SWAP, LONG_BUY, 1, 99, "e",
                           expire_at=datetime(2023, 12, 31, 16, 2, tzinfo=timezone.utc))]},
        fills=[], orders={"e": ("Cancel", "1", "0")}, balances=("1000", "1000"),
        lines=["订单已过期, 已撤单. 交易对: BTC_SWAP, 订单id: e, 过期时间: 2024-01-01 00:02:00 +08:00"]),
    "an order fills before its expiry time": dict(
        code=SWAP, opens=["100", "100", "99"],
        actions={0: [limit(SWAP, LONG_BUY, 1, 99, "e", expire_at="2024-01-01 00:02:30")]},
        fills=[(2, "e", "1", "99", "maker", "0.0198")], orders={"e": ("Complete", "1", "1")},
        balances=("1000", "999.9802"), lines=[]),
    # A stop still waiting at its expiry time is cancelled although the open reaches it.
    "a waiting stop past its expiry time is cancelled": dict(
        code=SWAP, opens=["100", "100", "106"],
        actions={0: [stop(SWAP, LONG_BUY, 1, 105, "s", expire_at="2024-01-01 00:02")]},
        fills=[], orders={"s": ("Cancel", "1", "0")}, balances=("1000", "1000"),
        lines=["订单已过期, 已撤单. 交易对: BTC_SWAP, 订单id: s, 过期时间: 2024-01-01 00:02:00 +08:00"]),
}


@pytest.mark.parametrize("name", CASES)
def test_scripted_orders_settle_as_worked_out(name, capfd):
    case = CASES[name]
    code = case["code"]
    strategy, bt = run(code, case["opens"], case["actions"], volumes=case.get("volumes"),
                       log=LogLevel.Info, **case.get("options", {}))
    for key, (ok, _, message) in strategy.results.items():
        assert (ok, message) == (True, None), key

    fills = [(int((row["time"] - at(BEGIN)) / timedelta(minutes=1)), row["order_id"], row["size"],
              row["price"], row["liquidity"], row["fee"])
             for row in bt.result().fills.to_pylist()]
    assert fills == [(m, i, D(q), D(p), liquidity, D(f))
                     for m, i, q, p, liquidity, f in case["fills"]]
    orders = {row["order_id"]: (row["status"], row["size"], row["deal_size"])
              for row in bt.result().orders.to_pylist()}
    assert orders == {i: (s, D(q), D(d)) for i, (s, q, d) in case["orders"].items()}

    context = strategy.context
    assert (context.cash.total, context.margin.total) == tuple(map(D, case["balances"]))
    # What the cancelled and cut orders froze is released: only a resting ordinary order and the
    # held swap sides still tie anything up.
    position = context.symbols[code].position
    expected_cash = sum((o.price * (o.size - o.deal_size) for o in position.orders.values()
                         if code.is_spot() and o.side == Side.Buy), D("0"))
    assert context.cash.frozen == expected_cash
    assert position.long.size.frozen + position.short.size.frozen == sum(
        (o.size - o.deal_size for o in position.orders.values() if not o.reduce_only), D("0"))

    # Every cancellation by the order's own conditions is reported to __on_order__.
    for order_id, (status, _, _) in case["orders"].items():
        reported = [s for _, i, s, _, _ in strategy.reports if i == order_id]
        assert reported[-1] == getattr(OrderStatus, status), order_id
    text = capfd.readouterr().out
    for line in case["lines"]:
        assert line in text, text
    engine_lines = re.findall(r"(只减仓|只挂单|ioc订单|fok订单|订单已过期)", text)
    assert len(engine_lines) == len(case["lines"]), text


def test_a_reduce_only_order_freezes_nothing_and_is_admitted_beyond_the_side():
    def place(c):
        before = c.symbols[SWAP].position.long.size.avail
        answer = c.place_order(SWAP, *LONG_SELL, 5, 200, id="r", reduce_only=True)
        side = c.symbols[SWAP].position.long.size
        return answer, before, side.frozen, side.avail, c.margin.frozen

    strategy, _ = run(SWAP, ["100", "100", "100"],
                      {0: [limit(SWAP, LONG_BUY, 2, 101, "open")], 1: [place]})
    (ok, order, message), before, frozen, avail, margin_frozen = strategy.results[1, 0]
    assert (ok, message, order.reduce_only) == (True, None, True)
    # The side's 2 stay available to ordinary orders; the margin is the held side's alone.
    assert (before, frozen, avail, margin_frozen) == (2, 0, 2, D("40"))
    # An ordinary close of the same size is refused.
    assert run(SWAP, ["100", "100", "100"],
               {0: [limit(SWAP, LONG_BUY, 2, 101, "open")],
                1: [limit(SWAP, LONG_SELL, 5, 200, "c")]})[0].results[1, 0] == (
        False, None, "持仓不足. 交易对: BTC_SWAP, 数量: 5, 可用持仓: 2")


def test_a_post_only_order_releases_its_margin_when_cancelled():
    def frozen(c):
        return c.margin.frozen

    strategy, _ = run(SWAP, ["100", "100", "100"],
                      {0: [limit(SWAP, LONG_BUY, 1, 101, "p", post_only=True), frozen],
                       1: [frozen]})
    # 101 / 5 frozen at admission, all of it released by the cancellation.
    assert (strategy.results[0, 1], strategy.results[1, 0]) == (D("20.2"), 0)
    assert [(m, s) for m, i, s, _, _ in strategy.reports] == [
        (0, OrderStatus.New), (1, OrderStatus.Cancel)]


def test_the_orders_table_and_the_order_show_the_conditions():
    strategy, bt = run(SWAP, ["100", "100"], {0: [
        limit(SWAP, LONG_BUY, 1, 90, "a"),
        limit(SWAP, LONG_BUY, 1, 90, "b", post_only=True, expire_at="2024-01-01 00:05"),
        market(SWAP, SHORT_SELL, 1, "c", time_in_force="fok"),
        stop(SWAP, LONG_SELL, 1, 80, "d", reduce_only=True, time_in_force="ioc"),
    ]})
    table = bt.result().orders
    # The conditions follow the trigger; the trail's and the links' columns come after them.
    assert table.column_names[13:17] == ["reduce_only", "post_only", "time_in_force", "expire_at"]
    assert table.column_names[:13] == [
        "order_id", "code", "direction", "side", "size", "price", "deal_size", "status",
        "create_time", "update_time", "remark", "kind", "trigger"]
    expiry = at("2024-01-01 00:05")
    rows = {row["order_id"]: (row["reduce_only"], row["post_only"], row["time_in_force"],
                              row["expire_at"]) for row in table.to_pylist()}
    assert rows == {"a": (False, False, "gtc", None), "b": (False, True, "gtc", expiry),
                    "c": (False, False, "fok", None), "d": (True, False, "ioc", None)}
    orders = [strategy.results[0, i][1] for i in range(4)]
    assert [(o.reduce_only, o.post_only, o.time_in_force, o.expire_at) for o in orders] == [
        rows[o.id] for o in orders]


def refusal(place, error, text):
    return pytest.param(place, error, text, id=text[:40])


@pytest.mark.parametrize("place, error, text", [
    refusal(limit(SWAP, LONG_BUY, 1, 100, "x", reduce_only=True), RuntimeError,
            "只减仓订单只能平仓. 交易对: BTC_SWAP, 方向: Long, 买卖: Buy"),
    refusal(market(SWAP, SHORT_SELL, 1, "x", reduce_only=True), RuntimeError,
            "只减仓订单只能平仓. 交易对: BTC_SWAP, 方向: Short, 买卖: Sell"),
    refusal(stop(SWAP, LONG_BUY, 1, 110, "x", reduce_only=True), RuntimeError,
            "只减仓订单只能平仓. 交易对: BTC_SWAP, 方向: Long, 买卖: Buy"),
    refusal(limit(SWAP, LONG_BUY, 1, 100, "x", post_only=True, time_in_force="ioc"),
            RuntimeError, "只挂单订单不能立即成交. 交易对: BTC_SWAP, 有效期: ioc"),
    refusal(limit(SWAP, LONG_BUY, 1, 100, "x", post_only=True, time_in_force="fok"),
            RuntimeError, "只挂单订单不能立即成交. 交易对: BTC_SWAP, 有效期: fok"),
    refusal(limit(SWAP, LONG_BUY, 1, 100, "x", expire_at="2024-01-01 00:01"), RuntimeError,
            "过期时间必须晚于当前时间. 交易对: BTC_SWAP, 过期时间: 2024-01-01 00:01:00 +08:00, "
            "当前时间: 2024-01-01 00:01:00 +08:00"),
    refusal(stop(SWAP, LONG_BUY, 1, 105, "x", expire_at="2023-12-31"), RuntimeError,
            "过期时间必须晚于当前时间. 交易对: BTC_SWAP, 过期时间: 2023-12-31 00:00:00 +08:00, "
            "当前时间: 2024-01-01 00:01:00 +08:00"),
    # The time text's own error, as Backtest's begin gives it.
    refusal(limit(SWAP, LONG_BUY, 1, 100, "x", expire_at="soon"), RuntimeError,
            "input contains invalid characters"),
    refusal(limit(SWAP, LONG_BUY, 1, 100, "x", time_in_force="day"), ValueError,
            "argument 'time_in_force': expected 'gtc', 'ioc' or 'fok', got 'day'"),
    refusal(market(SWAP, LONG_BUY, 1, "x", time_in_force="IOC"), ValueError,
            "argument 'time_in_force': expected 'gtc', 'ioc' or 'fok', got 'IOC'"),
])
def test_conditions_that_cannot_hold_are_refused(place, error, text):
    def attempt(c):
        with pytest.raises(error, match=f"^{re.escape(text)}$"):
            place(c)
        # Nothing was placed.
        return len(c.symbols[SWAP].position.orders), len(c.symbols[SWAP].position.stop_orders)

    strategy, _ = run(SWAP, ["100", "100"], {1: [attempt]})
    assert strategy.results[1, 0] == (0, 0)


def test_the_conditions_are_keyword_only_and_typed():
    def attempt(c):
        with pytest.raises(TypeError, match=re.escape(
                "Context.place_order() takes from 5 to 7 positional arguments but 8 were given")):
            c.place_order(SWAP, *LONG_SELL, 1, 100, "x", None, True)
        for terms, text in [
                ({"reduce_only": 1}, "argument 'reduce_only': 'int' object cannot be converted to "
                                     "'bool'"),
                ({"expire_at": 5}, "argument 'expire_at': 'int' object cannot be converted to "
                                   "'str | datetime | date'")]:
            with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
                c.place_order(SWAP, *LONG_SELL, 1, 100, **terms)
        return True

    strategy, _ = run(SWAP, ["100", "100"], {0: [attempt]})
    assert strategy.results[0, 0] is True
