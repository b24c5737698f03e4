"""Trailing stops: a stop market order whose trigger follows the best price since placement (the
opens, or the highs and lows under the range fill model) at a distance or a fraction, never moves
back, and is tested each minute against the open with the trigger the earlier minutes left. Each
case is worked out by hand: the trigger after each minute, the fills, fees and final balances."""

from __future__ import annotations

import re
from datetime import timedelta
from decimal import Decimal

import pytest

from candles import at
from quorix import Backtest, Direction, LogLevel, OrderStatus, Side, Strategy
from scripted_orders import (BEGIN, LONG_BUY, LONG_SELL, MAKER, SHORT_SELL, SPOT, SWAP, TAKER,
                             run)

SHORT_BUY = (Direction.Short, Side.Buy)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def D(text):
    return Decimal(text)


def limit(code, direction_side, size, price, id):
    return lambda c: c.place_order(code, *direction_side, size, price, id=id)


def trailing(code, direction_side, size, id, **trail):
    return lambda c: c.place_trailing_stop(code, *direction_side, size, id=id, **trail)


def trigger_of(id):
    """The waiting stop's trigger after the minute's matching, or None once it has left."""
    def read(c):
        stops = c.symbols[SWAP].position.stop_orders
        return stops[id].trigger if id in stops else None
    return read


# Each case: the opens from minute 0 (an (open, high, low) tuple for a wider minute), the run's
# options, what is placed when; then the trigger read after each minute from minute 1 on (None
# once triggered), the fills (minute, id, size, price, fee), the stop's final (status, size,
# deal_size) and the final margin. Margin starts at 1000, leverage 5, taker 0.0005; the opening
# order of 1 fills at minute 1 at 100 as a taker (fee 0.05).
CASES = {
    # Sale, distance 2, placed at 100 (trigger 98). Opens 101, 104 move it to 99 and 102; 103 is
    # not above 104, so it stays; the open 101.5 reaches 102 and the stop sells there. It asked
    # for 3 but is reduce-only: cut to the 1 held. Realised 1.5, fee 101.5 × 0.0005.
    "long, distance, opens": dict(
        opens=["100", "100", "101", "104", "103", "101.5", "101.5"],
        actions={0: [limit(SWAP, LONG_BUY, 1, 101, "open")],
                 1: [trailing(SWAP, LONG_SELL, 3, "t", distance=2)]},
        triggers=["98", "99", "102", "102", None, None],
        fills=[(1, "open", "1", "100", "0.05"), (5, "t", "1", "101.5", "0.05075")],
        stop=("Complete", "1", "1"), margin="1001.39925",
        lines=["只减仓订单数量超过可减持仓, 已减少. 交易对: BTC_SWAP, 订单id: t, 数量: 3, "
               "减少后数量: 1"]),
    # Purchase, 5 %, placed at 100 (trigger 105). 96 → 100.8; 98 is not below 96: stays; 90 →
    # 94.5; the open 95 reaches it. Realised 5, fee 95 × 0.0005.
    "short, percent, opens": dict(
        opens=["100", "100", "96", "98", "90", "95", "95"],
        actions={0: [limit(SWAP, SHORT_SELL, 1, 99, "open")],
                 1: [trailing(SWAP, SHORT_BUY, 1, "t", percent=D("0.05"))]},
        triggers=["105.00", "100.80", "100.80", "94.50", None, None],
        fills=[(1, "open", "1", "100", "0.05"), (5, "t", "1", "95", "0.0475")],
        stop=("Complete", "1", "1"), margin="1004.9025", lines=[]),
    # Under the range fill model the sale follows the highs: minute 2 is tested at its open 101
    # against 98, then the high 106 moves it to 104. Minute 3's low 103 is inside the candle (a
    # stop tests the open alone) and its high 105 is not above 106; the open 103.5 of minute 4
    # reaches 104. Realised 3.5, fee 103.5 × 0.0005.
    "long, distance, range": dict(
        opens=["100", "100", ("101", "106", "100"), ("105", "105", "103"), "103.5", "103.5"],
        options={"fill_model": "range"},
        actions={0: [limit(SWAP, LONG_BUY, 1, 101, "open")],
                 1: [trailing(SWAP, LONG_SELL, 1, "t", distance=2)]},
        triggers=["98", "104", "104", None, None],
        fills=[(1, "open", "1", "100", "0.05"), (4, "t", "1", "103.5", "0.05175")],
        stop=("Complete", "1", "1"), margin="1003.39825", lines=[]),
    # A purchase under the range model follows the lows: placed at 100 (trigger 102); minute 2 is
    # tested at its open 99 against 102, then its low 95 moves it to 97; minute 3 (open 96, low
    # 96) leaves it there; the open 97.5 of minute 4 is at or above 97 and buys there. Realised
    # 2.5, fee 97.5 × 0.0005.
    "short, distance, range": dict(
        opens=["100", "100", ("99", "99", "95"), ("96", "97", "96"), "97.5", "97.5"],
        options={"fill_model": "range"},
        actions={0: [limit(SWAP, SHORT_SELL, 1, 99, "open")],
                 1: [trailing(SWAP, SHORT_BUY, 1, "t", distance=2)]},
        triggers=["102", "97", "97", None, None],
        fills=[(1, "open", "1", "100", "0.05"), (4, "t", "1", "97.5", "0.04875")],
        stop=("Complete", "1", "1"), margin="1002.40125", lines=[]),
}


@pytest.mark.parametrize("name", CASES)
def test_trailing_stops_follow_and_fill_as_worked_out(name, capfd):
    case = CASES[name]
    actions = dict(case["actions"])
    minutes = len(case["opens"])
    for minute in range(1, minutes):
        actions[minute] = [*actions.get(minute, []), trigger_of("t")]
    strategy, bt = run(SWAP, case["opens"], actions, log=LogLevel.Info,
                       **case.get("options", {}))
    ok, order, message = strategy.results[1, 0]
    assert (ok, message, order.kind, order.reduce_only) == (True, None, "trailing_stop", True)
    triggers = [strategy.results[m, len(actions[m]) - 1] for m in range(1, minutes)]
    # Compared as text: a trigger keeps the scale of its arithmetic (100 × 1.05 = 105.00).
    assert [None if t is None else str(t) for t in triggers] == case["triggers"]

    fills = [(int((row["time"] - at(BEGIN)) / timedelta(minutes=1)), row["order_id"], row["size"],
              row["price"], row["liquidity"], row["fee"])
             for row in bt.result().fills.to_pylist()]
    assert fills == [(m, i, D(q), D(p), "taker", D(f)) for m, i, q, p, f in case["fills"]]
    rows = {row["order_id"]: row for row in bt.result().orders.to_pylist()}
    stop = rows["t"]
    assert (stop["status"], stop["size"], stop["deal_size"]) == (
        case["stop"][0], D(case["stop"][1]), D(case["stop"][2]))
    assert stop["kind"] == "trailing_stop"
    assert strategy.context.margin.total == D(case["margin"])
    assert strategy.context.margin.frozen == 0
    reported = [s for _, i, s, _, _ in strategy.reports if i == "t"]
    # Placed, entered at its trigger, filled: as a stop order is reported.
    assert reported == [OrderStatus.New, OrderStatus.New, OrderStatus.Complete]
    text = capfd.readouterr().out
    for line in case["lines"]:
        assert line in text, text
    assert len(re.findall("只减仓", text)) == len(case["lines"]), text


def test_the_orders_table_shows_the_trail():
    _, bt = run(SWAP, ["100", "100", "100"], {0: [
        limit(SWAP, LONG_BUY, 2, 101, "open")], 1: [
        trailing(SWAP, LONG_SELL, 1, "d", distance=D("2.5")),
        trailing(SWAP, LONG_SELL, 1, "p", percent=D("0.01"), remark="tight"),
        lambda c: c.place_stop_order(SWAP, *LONG_SELL, 1, 90, id="s")]})
    table = bt.result().orders
    # Appended after the columns every run had before.
    assert table.column_names[-8:] == ["reduce_only", "post_only", "time_in_force", "expire_at",
                                       "trail_distance", "trail_percent", "parent_id",
                                       "linked_id"]
    rows = {row["order_id"]: (row["kind"], row["trigger"], row["trail_distance"],
                              row["trail_percent"], row["reduce_only"], row["remark"])
            for row in table.to_pylist()}
    assert rows == {
        "open": ("limit", None, None, None, False, None),
        "d": ("trailing_stop", D("97.5"), D("2.5"), None, True, None),
        "p": ("trailing_stop", D("99.00"), None, D("0.01"), True, "tight"),
        "s": ("stop", D("90"), None, None, False, None)}


def test_a_trailing_stop_may_open_when_asked_and_is_cancelled_like_a_stop():
    def place_and_cancel(c):
        placed = c.place_trailing_stop(SWAP, *LONG_BUY, 1, distance=1, id="o", reduce_only=False)
        waiting = list(c.symbols[SWAP].position.stop_orders)
        return placed[0], waiting, c.cancel_order(SWAP, "o"), c.margin.frozen

    strategy, _ = run(SWAP, ["100", "100"], {0: [place_and_cancel]})
    # Nothing is frozen while it waits, nor after.
    assert strategy.results[0, 0] == (True, ["o"], (True, None), 0)


def refusal(trail, text, direction_side=LONG_SELL, size=1):
    return pytest.param(direction_side, size, trail, text, id=text[:40] + str(trail))


@pytest.mark.parametrize("direction_side, size, trail, text", [
    refusal({}, "跟踪止损单需要 distance 或 percent 其中之一. 交易对: BTC_SWAP"),
    refusal({"distance": 1, "percent": D("0.1")},
            "跟踪止损单需要 distance 或 percent 其中之一. 交易对: BTC_SWAP"),
    refusal({"distance": 0}, "参数错误. 交易对: BTC_SWAP, 数量: 1, distance: 0"),
    refusal({"distance": -2}, "参数错误. 交易对: BTC_SWAP, 数量: 1, distance: -2"),
    refusal({"percent": 0}, "参数错误. 交易对: BTC_SWAP, 数量: 1, percent: 0"),
    refusal({"percent": 1}, "参数错误. 交易对: BTC_SWAP, 数量: 1, percent: 1"),
    refusal({"percent": D("1.5")}, "参数错误. 交易对: BTC_SWAP, 数量: 1, percent: 1.5"),
    refusal({"distance": 1}, "参数错误. 交易对: BTC_SWAP, 数量: 0, distance: 1", size=0),
    refusal({"distance": 1}, "只减仓订单只能平仓. 交易对: BTC_SWAP, 方向: Long, 买卖: Buy",
            direction_side=LONG_BUY),
    refusal({"percent": D("0.1")},
            "只减仓订单只能平仓. 交易对: BTC_SWAP, 方向: Short, 买卖: Sell",
            direction_side=SHORT_SELL),
])
def test_trails_that_cannot_hold_are_refused(direction_side, size, trail, text):
    def attempt(c):
        with pytest.raises(RuntimeError, match=f"^{re.escape(text)}$"):
            c.place_trailing_stop(SWAP, *direction_side, size, **trail)
        return len(c.symbols[SWAP].position.stop_orders)

    strategy, _ = run(SWAP, ["100", "100"], {1: [attempt]})
    assert strategy.results[1, 0] == 0


def test_the_trail_is_keyword_only():
    def attempt(c):
        with pytest.raises(TypeError, match=re.escape(
                "Context.place_trailing_stop() takes 4 positional arguments but 5 were given")):
            c.place_trailing_stop(SWAP, *LONG_SELL, 1, 2)
        return True

    strategy, _ = run(SPOT, ["10", "10"], {0: [attempt]})
    assert strategy.results[0, 0] is True


class EarlyTrail(Strategy):
    def __on_init__(self, params):
        self.answer = self.context.place_trailing_stop(SWAP, *LONG_SELL, 1, distance=1)


def test_a_trailing_stop_without_a_last_price_is_refused():
    # __on_init__ runs before the first minute: the pair has no price to trail yet.
    strategies = []

    def make():
        strategies.append(EarlyTrail())
        return strategies[-1]

    Backtest(make, None, BEGIN, "2024-01-02", [(SWAP, TAKER, MAKER, 5)],
             log_level=(LogLevel.Error, LogLevel.Error))
    assert strategies[0].answer == (False, None, "没有最新价格, 不能下跟踪止损单. 交易对: BTC_SWAP")
