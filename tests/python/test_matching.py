"""Order matching in a real run: fills at the next minute's open, fees, the hooks and their order."""

from decimal import Decimal

import pytest

from candles import open_of, write_candles
from quorix import Backtest, Codes, Direction, LogLevel, OrderStatus, Side, Timer
from strategies import Recorder, last

QUIET = (LogLevel.Error, LogLevel.Error)
TAKER = Decimal("0.0005")
MAKER = Decimal("0.0002")
HISTORY = 2


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def open_at(minute):
    """The last price of a step: the open of the candle `minute` minutes after begin."""
    return Decimal(open_of(HISTORY + minute))


class Trader(Recorder):
    """Records the account hooks with what they show at the moment of the call, and places the
    orders of `plan` (minute → list of place_order arguments) in that minute's first timer."""

    plan = {}

    def __init__(self):
        super().__init__()
        self.minute = 0
        self.orders = []

    def __on_backtest_tick__(self):
        self.calls.append(("tick", self.minute))

    def __on_timer__(self, timer):
        if timer == Timer.Minutely:
            for args in self.plan.get(self.minute, ()):
                ok, order, message = self.context.place_order(*args)
                assert ok, message
                self.orders.append(order)
            self.minute += 1

    def __on_order__(self, order):
        self.calls.append(("order", order.id, order.status))

    def __on_position__(self, side):
        self.calls.append(("position", side.code, side.direction))

    def __on_cash__(self):
        self.calls.append(("cash", self.context.cash.total))

    def __on_margin__(self):
        self.calls.append(("margin", self.context.margin.total))


def run(plan, strategy=Trader, end="2024-01-01 00:03", cash=1000, margin=1000):
    for code in (Codes.BTC_SWAP, Codes.PURR):
        write_candles(code, "2023-12-31 23:58", end)
    symbols = [(Codes.BTC_SWAP, TAKER, MAKER, 10), (Codes.PURR, TAKER, MAKER, 1)]
    cls = type("PlannedTrader", (strategy,), {"plan": plan})
    bt = Backtest(cls, None, "2024-01-01", end, symbols, cash=cash, margin=margin,
                  history_size=HISTORY, log_level=QUIET)
    bt.launche()
    return last()


def account_calls(trader):
    return [call for call in trader.calls if isinstance(call, tuple) and call[0] != "history_candle"]


def test_buy_placed_in_a_timer_fills_at_the_next_open_with_the_taker_fee():
    trader = run({0: [(Codes.BTC_SWAP, Direction.Long, Side.Buy, 2, 200, "b")]})
    order = trader.orders[0]
    fee = open_at(1) * 2 * TAKER
    assert order.status == OrderStatus.Complete
    assert (order.deal_price, order.deal_size, order.deal_fee) == (open_at(1), 2, fee)
    assert (order.frozen_cash, order.frozen_margin) == (0, 0)
    # Admission reports New inside place_order; matching at the next minute settles the fill, then
    # reports the order, the side and the margin, all before that minute's tick.
    assert account_calls(trader) == [
        ("tick", 0),
        ("order", "b", OrderStatus.New),
        ("order", "b", OrderStatus.Complete),
        ("position", Codes.BTC_SWAP, Direction.Long),
        ("margin", 1000 - fee),
        ("tick", 1), ("tick", 2), ("tick", 3),
    ]
    side = trader.context.symbols[Codes.BTC_SWAP].position.long
    assert (side.size.total, side.price) == (2, open_at(1))


def test_spot_buy_pays_its_fee_in_coins_and_its_value_in_cash():
    trader = run({0: [(Codes.PURR, Direction.Long, Side.Buy, 2, 200, "s")]})
    order = trader.orders[0]
    assert order.deal_fee == 2 * TAKER
    side = trader.context.symbols[Codes.PURR].position.long
    assert (side.size.total, side.price) == (2 - 2 * TAKER, open_at(1))
    assert trader.context.cash.total == 1000 - 2 * open_at(1)
    assert account_calls(trader)[2:5] == [
        ("order", "s", OrderStatus.Complete),
        ("position", Codes.PURR, Direction.Long),
        ("cash", 1000 - 2 * open_at(1)),
    ]


def test_order_not_fillable_at_first_rests_as_pending_then_pays_the_maker_fee():
    # The opens rise a quarter every minute: a sale at the open of minute 2 rests at minute 1.
    trader = run({0: [(Codes.BTC_SWAP, Direction.Short, Side.Sell, 1, open_at(2), "s")]})
    order = trader.orders[0]
    assert account_calls(trader)[:7] == [
        ("tick", 0),
        ("order", "s", OrderStatus.New),
        ("order", "s", OrderStatus.Pending),
        ("tick", 1),
        ("order", "s", OrderStatus.Complete),
        ("position", Codes.BTC_SWAP, Direction.Short),
        ("margin", 1000 - open_at(2) * MAKER),
    ]
    assert (order.deal_price, order.deal_fee) == (open_at(2), open_at(2) * MAKER)


def test_closing_a_swap_realises_its_profit_and_costs_the_equity_only_the_fee():
    equity = {}

    class Closer(Trader):
        def __on_backtest_tick__(self):
            super().__on_backtest_tick__()
            equity[self.minute] = self.context.get_equity()

    trader = run({0: [(Codes.BTC_SWAP, Direction.Long, Side.Buy, 2, 200, "open")],
                  2: [(Codes.BTC_SWAP, Direction.Long, Side.Sell, 2, 1, "close")]},
                 strategy=Closer)
    opened, closed = trader.orders
    # Opened at the open of minute 1, closed at that of minute 3.
    profit = (open_at(3) - open_at(1)) * 2
    assert trader.context.margin.total == 1000 - opened.deal_fee + profit - closed.deal_fee
    assert equity[3] == equity[2] + (open_at(3) - open_at(2)) * 2 - closed.deal_fee
    assert trader.context.symbols[Codes.BTC_SWAP].position.long.price == 0


def test_orders_placed_and_cancelled_from_the_position_hook_go_through():
    class Hedger(Trader):
        def __on_position__(self, side):
            super().__on_position__(side)
            if side.size.total and side.direction == Direction.Long:
                ok, order, message = self.context.place_order(
                    Codes.BTC_SWAP, Direction.Long, Side.Sell, side.size.total, 1000, "exit")
                assert ok, message
                assert self.context.cancel_order(Codes.BTC_SWAP, "exit") == (True, None)
                ok, order, message = self.context.place_order(
                    Codes.BTC_SWAP, Direction.Long, Side.Sell, side.size.total, 1, "exit")
                assert ok, message

    trader = run({0: [(Codes.BTC_SWAP, Direction.Long, Side.Buy, 1, 200, "in")]}, strategy=Hedger)
    calls = account_calls(trader)
    fill = calls.index(("order", "in", OrderStatus.Complete))
    assert calls[fill:fill + 7] == [
        ("order", "in", OrderStatus.Complete),
        ("position", Codes.BTC_SWAP, Direction.Long),
        ("order", "exit", OrderStatus.New),
        ("order", "exit", OrderStatus.Cancel),
        ("order", "exit", OrderStatus.New),
        ("margin", 1000 - open_at(1) * TAKER),
        ("tick", 1),
    ]
    # Entered during the pass, the exit waits for the next minute, then closes the long.
    assert calls[fill + 7:fill + 10] == [
        ("order", "exit", OrderStatus.Complete),
        ("position", Codes.BTC_SWAP, Direction.Long),
        ("margin", trader.context.margin.total),
    ]
    assert trader.context.symbols[Codes.BTC_SWAP].position.long.size.total == 0


def test_a_position_hook_that_raises_ends_the_run_after_the_first_fill():
    class Boom(Exception):
        pass

    class Failing(Trader):
        def __on_position__(self, side):
            super().__on_position__(side)
            raise Boom()

    with pytest.raises(Boom):
        run({0: [(Codes.BTC_SWAP, Direction.Long, Side.Buy, 1, 200, "a"),
                 (Codes.BTC_SWAP, Direction.Long, Side.Buy, 1, 200, "b")]}, strategy=Failing)
    trader = last()
    first, second = trader.orders
    assert first.status == OrderStatus.Complete
    assert second.status == OrderStatus.New
    assert list(trader.context.symbols[Codes.BTC_SWAP].position.orders.keys()) == ["b"]
    assert account_calls(trader)[-2:] == [
        ("order", "a", OrderStatus.Complete),
        ("position", Codes.BTC_SWAP, Direction.Long),
    ]


def test_an_order_placed_by_a_hook_during_matching_fills_in_that_pass_when_its_pair_comes_later():
    # BTC_SWAP is matched before PURR every minute. Its fill at minute 1 places an order on each
    # pair: PURR's book was empty when the pass began and is matched after it, so its order fills
    # at once; BTC_SWAP's turn is over, so its order waits for minute 2.
    class Follower(Trader):
        def __on_position__(self, side):
            super().__on_position__(side)
            if side.code == Codes.BTC_SWAP and not self.orders[1:]:
                for code, name in ((Codes.PURR, "later"), (Codes.BTC_SWAP, "earlier")):
                    ok, order, message = self.context.place_order(
                        code, Direction.Long, Side.Buy, 1, 200, name)
                    assert ok, message
                    self.orders.append(order)

    trader = run({0: [(Codes.BTC_SWAP, Direction.Long, Side.Buy, 1, 200, "first")]},
                 strategy=Follower)
    _, later, earlier = trader.orders
    assert (later.status, later.deal_price) == (OrderStatus.Complete, open_at(1))
    assert (earlier.status, earlier.deal_price) == (OrderStatus.Complete, open_at(2))
    calls = account_calls(trader)
    assert calls.index(("order", "later", OrderStatus.Complete)) < calls.index(("tick", 1))
    assert calls.index(("tick", 1)) < calls.index(("order", "earlier", OrderStatus.Complete))
