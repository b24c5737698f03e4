"""The account after every fill, checked against an independent model of what the money does.

A scripted strategy trades a spot pair and a swap pair over fourteen minutes of explicit prices:
buys and sells, longs and shorts, opens averaged over two fills, partial and full closes, taker
fills (fillable at their first test) and maker fills (rested as Pending first), and one
cancellation. After every fill and at every minute the test compares the engine's account with a
small model kept here in plain decimal arithmetic:

- a fill happens at the minute's open L, never at the order's own limit (with the realism
  options: moved by slippage, or at the limit inside the candle under the range model);
- the fee is q × r for a spot buy (paid in coins) and L × q × r otherwise, r being the taker rate
  for an order filled at its first test and the maker rate for one that rested;
- a spot holding is worth its coins at L; a swap side is worth its unrealized profit
  (L − E) × T long, (E − L) × T short, E its average entry price;
- closing a swap side books the unrealized profit of the closed quantity into the margin balance;
- equity is cash + margin + the spot holdings at L + the swap sides' unrealized profit.

Equity is also checked as a chain: from one observation to the next it moves exactly by the
holdings times the price change, minus the value of the fee of a fill (a spot buy's fee is coins,
worth F × L).

The same script runs with each realism option (slippage, the range fill model, funding payments
of each sign, a liquidation, partial fills under the volume limit, market and stop orders), each
predicted by the same model.
"""

from __future__ import annotations

import decimal
from dataclasses import dataclass, field
from datetime import timedelta
from decimal import Decimal

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from candles import SCHEMA, at, candle_columns, nanos, path_of
from funding_files import write_funding
from quorix import Backtest, Codes, Direction, LogLevel, OrderStatus, Side, Timer

SPOT, SWAP = Codes.PURR, Codes.BTC_SWAP
TAKER, MAKER = Decimal("0.0005"), Decimal("0.0002")
LEVER = Decimal(5)
BEGIN = "2024-01-01"
HISTORY = 2
CASH, MARGIN = Decimal(1000), Decimal(1000)

# The open of each minute from BEGIN on; the two history minutes open at the first price.
PRICES = {
    SPOT: ["10.0", "10.2", "10.35", "10.1", "9.85", "9.9", "10.4", "10.6", "10.45", "10.3",
           "10.05", "10.25", "10.5", "10.55"],
    SWAP: ["100", "100.5", "101.25", "99.75", "98.5", "100", "102.25", "103.5", "101.75",
           "100.25", "99.5", "100.75", "100.25", "100.5"],
}
MINUTES = len(PRICES[SWAP])

LONG_BUY, LONG_SELL = (Direction.Long, Side.Buy), (Direction.Long, Side.Sell)
SHORT_SELL, SHORT_BUY = (Direction.Short, Side.Sell), (Direction.Short, Side.Buy)

# id: (minute placed, pair, (direction, side), size, limit, minute filled or None, fee kind).
# Orders are placed in the minute's timer and first tested at the next minute's open.
ORDERS = {
    # spot: buy 20, sell about half as maker, buy 5 more as maker, sell in two steps to empty
    "buy20": (0, SPOT, LONG_BUY, "20", "10.3", 1, "taker"),  # 10.3 >= 10.2 at once
    "buy3": (1, SPOT, LONG_BUY, "3", "9", None, None),  # rests, then cancelled at minute 3
    "sell9.99": (2, SPOT, LONG_SELL, "9.99", "10.5", 7, "maker"),  # rests until 10.6
    "sell10": (7, SPOT, LONG_SELL, "10", "10.5", 12, "maker"),  # rests until 10.5 (P = L fills)
    "buy5": (8, SPOT, LONG_BUY, "5", "10.1", 10, "maker"),  # bought while 10 coins are held
    "sellrest": (12, SPOT, LONG_SELL, "4.999", "10.4", 13, "taker"),  # empties the holding
    # swap: long 2 + 2 averaged, close 1 then 3; short 1 + 3 averaged, close 2 then 2
    "long2": (0, SWAP, LONG_BUY, "2", "101", 1, "taker"),
    "long2more": (1, SWAP, LONG_BUY, "2", "99", 4, "maker"),
    "close1": (4, SWAP, LONG_SELL, "1", "100", 5, "taker"),  # partial close at a profit
    "short1": (5, SWAP, SHORT_SELL, "1", "102", 6, "taker"),
    "short3": (6, SWAP, SHORT_SELL, "3", "103", 7, "taker"),
    "close3high": (7, SWAP, LONG_SELL, "3", "102", None, None),  # rests, cancelled at minute 9
    "close3": (9, SWAP, LONG_SELL, "3", "100", 11, "maker"),  # empties the long side
    "cover2": (9, SWAP, SHORT_BUY, "2", "99.6", 10, "taker"),  # partial close of the short
    "cover2more": (10, SWAP, SHORT_BUY, "2", "100.5", 12, "maker"),  # empties the short side
}
CANCELS = {3: [(SPOT, "buy3")], 9: [(SWAP, "close3high")]}

EXACT = decimal.Context(prec=60, traps=[decimal.Inexact, decimal.Rounded, decimal.InvalidOperation])


def price(code, minute):
    return Decimal(PRICES[code][minute])


def write_prices(code, extremes=None):
    """The pair's candle file with the opens of PRICES (the other columns play no part).

    With `extremes` ({minute: (high, low)}, for the range fill model) every other minute's high
    and low are its open, so that only the minutes named reach beyond it."""
    first = at(BEGIN) - timedelta(minutes=HISTORY)
    times = [nanos(first + timedelta(minutes=i)) for i in range(HISTORY + MINUTES)]
    columns = candle_columns(times)
    columns["open"] = [float(PRICES[code][0])] * HISTORY + [float(p) for p in PRICES[code]]
    if extremes is not None:
        columns["high"], columns["low"] = list(columns["open"]), list(columns["open"])
        for minute, (high, low) in extremes.items():
            columns["high"][HISTORY + minute] = float(high)
            columns["low"][HISTORY + minute] = float(low)
    batch = pa.RecordBatch.from_arrays(
        [pa.array(columns[f.name]).cast(f.type) for f in SCHEMA], schema=SCHEMA)
    path = path_of(code)
    path.parent.mkdir(parents=True, exist_ok=True)
    with ipc.new_file(path, SCHEMA) as writer:
        writer.write_batch(batch)


@dataclass
class Holding:
    total: Decimal = Decimal(0)
    price: Decimal = Decimal(0)  # average entry price, 0 when empty


@dataclass
class Model:
    """The account as the financial rules say it must be, updated fill by fill."""

    cash: Decimal = CASH
    margin: Decimal = MARGIN
    sides: dict = field(default_factory=lambda: {
        (code, direction): Holding() for code in (SPOT, SWAP) for direction in Direction.members()})
    # id -> (code, direction, side, size left, limit)
    resting: dict = field(default_factory=dict)

    @staticmethod
    def sign(direction):
        return 1 if direction == Direction.Long else -1

    def unrealized(self, code, direction, last):
        held = self.sides[code, direction]
        return EXACT.multiply(self.sign(direction) * (last - held.price), held.total)

    def worth(self, code, direction, last):
        """A side's share of equity: spot coins at their price, a swap side its unrealized PnL."""
        held = self.sides[code, direction]
        if code.is_spot():
            return EXACT.multiply(held.total, last)
        return self.unrealized(code, direction, last)

    def equity(self, prices):
        return self.cash + self.margin + sum(
            self.worth(code, direction, prices[code]) for code, direction in self.sides)

    def fill(self, order_id, at, rate, last, size=None):
        """Settles a fill of `size` (by default all that is left of the order) at the price `at`
        (the last price, or that moved by slippage); returns (fee, fee's value in cash at the
        last price). What is left of the order stays resting."""
        code, direction, side, remaining, limit = self.resting.pop(order_id)
        size = remaining if size is None else size
        if size < remaining:
            self.resting[order_id] = (code, direction, side, remaining - size, limit)
        held = self.sides[code, direction]
        value = EXACT.multiply(at, size)
        opening = (direction, side) in (LONG_BUY, SHORT_SELL)
        if code.is_spot() and side == Side.Buy:
            fee = EXACT.multiply(size, rate)  # in coins
            fee_value = EXACT.multiply(fee, last)
        else:
            fee = EXACT.multiply(value, rate)
            fee_value = fee
        if opening:
            # The average entry price weighs what was held and what was bought at their prices.
            held.price = EXACT.divide(EXACT.multiply(held.price, held.total) + value,
                                      held.total + size)
            held.total += size - (fee if code.is_spot() else 0)
            if code.is_spot():
                self.cash -= value
            else:
                self.margin -= fee
        else:
            if code.is_spot():
                self.cash += value - fee
            else:
                realized = EXACT.multiply(self.sign(direction) * (at - held.price), size)
                self.margin += realized - fee
            held.total -= size
            if held.total == 0:
                held.price = Decimal(0)
        return fee, fee_value

    def frozen_size(self, code, direction):
        closing = Side.Sell if direction == Direction.Long else Side.Buy
        return sum((size for c, d, s, size, _ in self.resting.values()
                    if (c, d, s) == (code, direction, closing)), Decimal(0))

    def frozen_cash(self):
        return sum((EXACT.multiply(size, limit) for c, d, s, size, limit in self.resting.values()
                    if c.is_spot() and s == Side.Buy), Decimal(0))

    def frozen_margin(self):
        opening = sum((EXACT.multiply(size, limit) for c, d, s, size, limit in self.resting.values()
                       if c.is_swap() and (d, s) in (LONG_BUY, SHORT_SELL)), Decimal(0))
        held = sum((EXACT.multiply(side.total, side.price) for (c, _), side in self.sides.items()
                    if c.is_swap()), Decimal(0))
        return EXACT.divide(opening + held, LEVER)


class Scripted:
    """Places and cancels the orders of the script and checks the account at every step."""

    # The backtest's slippage: taker fills move this fraction against the order, held at its limit.
    SLIPPAGE = Decimal(0)
    # With the range fill model: {id: minute} of the resting orders that the minute's high or low
    # fills at their limit before any open reaches it.
    IN_RANGE = {}

    def __init__(self):
        self.model = Model()
        self.prices = {SPOT: Decimal(0), SWAP: Decimal(0)}  # at the last observation
        self.equity = CASH + MARGIN  # the engine's, at the last observation
        self.minute = -1
        self.filled = {}  # id -> (minute, rate)
        self.pended = []
        self.completed = None
        self.positions = []
        self.checks = 0

    def __on_inject_context__(self, context): self.context = context
    def __on_inject_backtest__(self, backtest): pass
    def __on_init__(self, params): pass
    def __on_stop__(self): pass
    def __on_history_candle__(self, code, batch): pass
    def __on_candle__(self, *args): pass

    def __on_backtest_tick__(self):
        self.minute += 1
        self.observe(fee_value=Decimal(0))

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        for code, order_id in CANCELS.get(self.minute, []):
            assert self.context.cancel_order(code, order_id) == (True, None)
            del self.model.resting[order_id]
            self.observe(fee_value=Decimal(0))
        for order_id, (placed, code, (direction, side), size, limit, *_) in ORDERS.items():
            if placed == self.minute:
                ok, order, message = self.context.place_order(code, direction, side, size, limit,
                                                               id=order_id)
                assert (ok, message) == (True, None), message
                assert order.status == OrderStatus.New
                self.model.resting[order_id] = (code, direction, side, Decimal(size),
                                                Decimal(limit))
                self.observe(fee_value=Decimal(0))

    def __on_order__(self, order):
        if order.status == OrderStatus.Pending:
            self.pended.append(order.id)
        elif order.status == OrderStatus.Complete:
            self.completed = order

    def __on_position__(self, side):
        self.positions.append((side.code, side.direction))

    def __on_cash__(self):
        self.settle()

    def __on_margin__(self):
        self.settle()

    def settle(self):
        order, self.completed = self.completed, None
        code, direction, side = order.code, order.direction, order.side
        expected_code, (expected_direction, expected_side) = ORDERS[order.id][1:3]
        assert (code, direction, side) == (expected_code, expected_direction, expected_side)
        assert self.positions.pop() == (code, direction), "the side the fill changed"
        last = price(code, self.minute + 1)  # the tick of this minute comes after matching
        rate = MAKER if order.id in self.pended else TAKER
        self.filled[order.id] = (self.minute + 1, "maker" if rate == MAKER else "taker")
        filled_at = last
        if rate == TAKER and self.SLIPPAGE:
            limit = Decimal(ORDERS[order.id][4])
            if side == Side.Buy:
                filled_at = min(EXACT.multiply(last, 1 + self.SLIPPAGE), limit)
            else:
                filled_at = max(EXACT.multiply(last, 1 - self.SLIPPAGE), limit)
        if order.id in self.IN_RANGE:
            assert (self.minute + 1, rate) == (self.IN_RANGE[order.id], MAKER), order.id
            filled_at = Decimal(ORDERS[order.id][4])
        size = Decimal(ORDERS[order.id][3])
        # What a fill away from the open costs at the open's prices: slippage makes it worse, a
        # fill inside the candle at the limit better (a negative cost).
        slipped = EXACT.multiply(filled_at - last if side == Side.Buy else last - filled_at, size)

        # Unrealized drift since the last observation is that of the holdings before the fill.
        before = self.drift(self.minute + 1)
        fee, fee_value = self.model.fill(order.id, filled_at, rate, last)
        assert (order.deal_price, order.deal_size, order.deal_fee) == (filled_at, size, fee), \
            order.id
        assert (order.frozen_cash, order.frozen_margin) == (0, 0)
        self.observe(fee_value=fee_value + slipped, drift=before, minute=self.minute + 1)

    def drift(self, minute):
        return sum((EXACT.multiply(self.model.sign(d) * side.total,
                                   price(c, minute) - self.prices[c])
                    for (c, d), side in self.model.sides.items()), Decimal(0))

    def observe(self, fee_value, drift=None, minute=None):
        """Compares the engine's whole account with the model at the current prices."""
        minute = self.minute if minute is None else minute
        prices = {code: price(code, minute) for code in (SPOT, SWAP)}
        drift = self.drift(minute) if drift is None else drift
        context, model = self.context, self.model
        for code, last in prices.items():
            assert context.symbols[code].last_price == last

        equity = context.get_equity()
        assert equity == self.equity + drift - fee_value, "equity moves by the drift and the fee"
        assert equity == model.equity(prices)
        self.equity, self.prices = equity, prices

        assert context.cash.total == model.cash
        assert context.cash.frozen == model.frozen_cash()
        assert context.cash.avail == model.cash - model.frozen_cash()
        swap_pnl = sum(model.unrealized(SWAP, d, prices[SWAP]) for d in Direction.members())
        assert context.margin.total == model.margin
        assert context.margin.frozen == model.frozen_margin()
        assert context.margin.avail == model.margin - model.frozen_margin() + swap_pnl
        assert context.pnl == swap_pnl + model.unrealized(SPOT, Direction.Long, prices[SPOT])

        for (code, direction), held in model.sides.items():
            side = getattr(context.symbols[code].position,
                           "long" if direction == Direction.Long else "short")
            frozen = model.frozen_size(code, direction)
            assert (side.size.total, side.size.frozen, side.size.avail, side.price) == (
                held.total, frozen, held.total - frozen, held.price), (code, direction, minute)
            assert side.pnl == model.unrealized(code, direction, prices[code])
        self.checks += 1


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


# Resting orders that the range fill model fills inside a candle at their limit, and the candle
# extremes that do it: the sale of 9.99 coins at 10.5 two minutes before an open reaches 10.5
# (a high of 10.5 above an open of 9.9), the second long at 99 a minute before the open falls to
# 98.5 (a low of 99 below an open of 99.75). No other resting order is reached in those minutes.
IN_RANGE = {"sell9.99": 5, "long2more": 3}
EXTREMES = {SPOT: {5: ("10.5", "9.9")}, SWAP: {3: ("99.75", "99")}}


# Without the option; with a slippage that moves every taker fill (one of them, close1, up to
# its limit: a sale at 100 × 0.999 would be below its limit of 100); with the range fill model.
@pytest.mark.parametrize("options", [{}, {"slippage": Decimal("0.001")}, {"fill_model": "range"}],
                         ids=["open", "slippage", "range"])
def test_every_fill_settles_cash_margin_sides_and_equity_exactly(options):
    in_range = IN_RANGE if options.get("fill_model") == "range" else {}
    for code in (SPOT, SWAP):
        write_prices(code, EXTREMES[code] if in_range else None)
    strategies = []
    attributes = {"SLIPPAGE": options.get("slippage", Decimal(0)), "IN_RANGE": in_range}

    def make():
        strategies.append(type("Trader", (Scripted,), attributes)())
        return strategies[-1]

    end = at(BEGIN) + timedelta(minutes=MINUTES - 1)
    Backtest(make, None, BEGIN, f"{end:%Y-%m-%d %H:%M}",
             [(SPOT, TAKER, MAKER, 1), (SWAP, TAKER, MAKER, LEVER)],
             cash=CASH, margin=MARGIN, history_size=HISTORY,
             log_level=(LogLevel.Error, LogLevel.Error), **options).launche()
    strategy = strategies[0]

    assert strategy.minute == MINUTES - 1
    assert strategy.filled == {order_id: (in_range.get(order_id, minute), kind)
                               for order_id, (*_, minute, kind) in ORDERS.items()
                               if minute is not None}
    assert sorted(strategy.pended) == sorted(order_id for order_id, spec in ORDERS.items()
                                             if spec[6] != "taker")
    # Every side ends empty, so equity is the starting money less every fee paid, plus what the
    # trades made.
    model = strategy.model
    assert all(side.total == 0 and side.price == 0 for side in model.sides.values())
    assert strategy.context.get_equity() == model.cash + model.margin
    assert not model.resting and not strategy.positions
    assert strategy.checks == MINUTES + len(ORDERS) + sum(map(len, CANCELS.values())) + len(
        strategy.filled)


# Funding payments while the script holds swap sides: {minute paid in: (funding time, rate)}.
# Minute 3 holds a long of 2 (a positive rate: the long pays), minute 8 a long of 3 and a short of
# 4 (a negative rate: the short pays, the long receives), and a funding time between minutes 9
# and 10 is paid at minute 10, before the short's partial cover fills there.
FUNDING = {
    3: (at(BEGIN) + timedelta(minutes=3), "0.0001"),
    8: (at(BEGIN) + timedelta(minutes=8), "-0.00025"),
    10: (at(BEGIN) + timedelta(minutes=9, seconds=30), "0.0003"),
}
# Rows the run must not pay: before begin, and after its last minute.
UNPAID = [(at(BEGIN) - timedelta(hours=8), "0.5"), (at(BEGIN) + timedelta(minutes=MINUTES), "0.5")]
# A payment that leaves the margin far below the maintenance of the short of 2 held at minute 12:
# the liquidation cancels the short's resting cover and closes it at the minute's open.
RUINOUS = {12: (at(BEGIN) + timedelta(minutes=12), "-6")}


def write_funding_rows(rows):
    write_funding(SWAP, sorted(rows))


def fund(model, code, rate, last):
    """Every held side of the pair pays (long) or receives (short) size × last × rate; returns the
    change to the margin."""
    change = Decimal(0)
    for direction in Direction.members():
        held = model.sides[code, direction]
        if held.total > 0:
            amount = EXACT.multiply(EXACT.multiply(held.total, last), rate)
            change += -amount if direction == Direction.Long else amount
    model.margin += change
    return change


class Funded(Scripted):
    """The script, with funding payments and (with the liquidation option) a forced close
    predicted by the model."""

    PAID = {}
    MAX_LEVER = 40  # BTC_SWAP's: maintenance is size × price ÷ 80

    def __init__(self):
        super().__init__()
        self.funded = []
        self.liquidated = []
        self.expect_liquidation = False

    def __on_order__(self, order):
        # The script's own cancellations update the model once cancel_order returns.
        if (order.status == OrderStatus.Cancel and self.expect_liquidation
                and order.id in self.model.resting):
            del self.model.resting[order.id]
            self.observe(fee_value=Decimal(0), minute=self.minute + 1)
        elif order.status == OrderStatus.New and order.remark == "liquidation":
            self.model.resting[order.id] = (order.code, order.direction, order.side, order.size,
                                            order.price)
        super().__on_order__(order)

    def __on_margin__(self):
        if self.completed is None:
            self.pay_funding()
        elif self.completed.remark == "liquidation":
            self.close_liquidated()
        else:
            self.settle()

    def pay_funding(self):
        minute = self.minute + 1
        last = price(SWAP, minute)
        before = self.drift(minute)
        change = fund(self.model, SWAP, Decimal(self.PAID[minute][1]), last)
        self.funded.append(minute)
        self.observe(fee_value=-change, drift=before, minute=minute)
        swap_equity = self.model.margin + sum(
            self.model.unrealized(SWAP, d, last) for d in Direction.members())
        maintenance = sum((EXACT.divide(EXACT.multiply(self.model.sides[SWAP, d].total, last),
                                        2 * self.MAX_LEVER) for d in Direction.members()),
                          Decimal(0))
        self.expect_liquidation = swap_equity < maintenance

    def close_liquidated(self):
        order, self.completed = self.completed, None
        assert self.positions.pop() == (order.code, order.direction)
        minute = self.minute + 1
        last = price(SWAP, minute)
        held = self.model.sides[SWAP, order.direction].total
        before = self.drift(minute)
        fee, fee_value = self.model.fill(order.id, last, TAKER, last)
        assert (order.deal_price, order.deal_size, order.deal_fee) == (last, held, fee)
        self.liquidated.append((minute, order.direction, held, fee))
        self.observe(fee_value=fee_value, drift=before, minute=minute)


@pytest.mark.parametrize("paid, liquidation", [(FUNDING, False), ({**FUNDING, **RUINOUS}, True)],
                         ids=["funding", "funding liquidation"])
def test_funding_payments_settle_the_margin_and_equity_exactly(paid, liquidation):
    for code in (SPOT, SWAP):
        write_prices(code)
    write_funding_rows([*paid.values(), *UNPAID])
    strategies = []

    def make():
        strategies.append(type("Trader", (Funded,), {"PAID": paid})())
        return strategies[-1]

    end = at(BEGIN) + timedelta(minutes=MINUTES - 1)
    backtest = Backtest(make, None, BEGIN, f"{end:%Y-%m-%d %H:%M}",
                        [(SPOT, TAKER, MAKER, 1), (SWAP, TAKER, MAKER, LEVER)],
                        cash=CASH, margin=MARGIN, history_size=HISTORY,
                        log_level=(LogLevel.Error, LogLevel.Error), funding=True,
                        liquidation=liquidation)
    backtest.launche()
    strategy = strategies[0]

    assert strategy.minute == MINUTES - 1
    assert strategy.funded == sorted(paid)
    assert strategy.expect_liquidation == liquidation, "the model's own verdict on the payments"
    rows = backtest.result().funding.to_pylist()
    assert [(row["time"], row["direction"], row["rate"]) for row in rows] == [
        (at(BEGIN) + timedelta(minutes=minute), direction, Decimal(paid[minute][1]))
        for minute in sorted(paid) for direction in ("Long", "Short")
        if minute in (8, 10) or direction == ("Long" if minute == 3 else "Short")]
    if not liquidation:
        assert strategy.liquidated == []
        # The script's own fills are untouched by the payments.
        assert strategy.filled == {order_id: (minute, kind) for order_id, (*_, minute, kind)
                                   in ORDERS.items() if minute is not None}
        return
    # The short of 2 left at minute 12 is closed at its open as a taker; its resting cover,
    # which would have filled in that minute's matching, was cancelled first.
    assert strategy.liquidated == [(12, Direction.Short, Decimal(2),
                                    EXACT.multiply(EXACT.multiply(price(SWAP, 12), 2), TAKER))]
    assert "cover2more" not in strategy.filled
    fills = backtest.result().fills.to_pylist()
    assert [(row["price"], row["size"], row["liquidation"]) for row in fills
            if row["liquidation"]] == [(price(SWAP, 12), Decimal(2), True)]


# Market and stop orders on the same prices, with and without partial fills under the volume
# limit (0.1: at most minute + 3 a minute). The purchases of coins fill whole and at one price:
# the entry price of a holding whose fees came out of its coins averages exactly only then.
# id: (minute placed, pair, (direction, side), size, limit or None, kind, trigger or None).
KIND_ORDERS = {
    "mbuy": (0, SPOT, LONG_BUY, "4", None, "market", None),
    "lspot": (0, SPOT, LONG_BUY, "4", "10.3", "limit", None),
    "sbuy": (0, SWAP, LONG_BUY, "3", None, "stop", "101"),  # enters at 101.25, minute 2
    "never": (1, SWAP, SHORT_SELL, "2", None, "stop", "95"),  # cancelled before any trigger
    "sstop": (2, SWAP, LONG_SELL, "3", "98.5", "stop", "99"),  # a stop-loss, limited at 98.5
    "spotstop": (1, SPOT, LONG_SELL, "6.4", None, "stop", "10.2"),  # enters at 10.1, minute 3
    "mshort": (5, SWAP, SHORT_SELL, "10", None, "market", None),
    "cover": (7, SWAP, SHORT_BUY, "10", "100", "limit", None),  # rests until 99.5, as maker
    "lbuy": (9, SWAP, LONG_BUY, "20", "101", "limit", None),  # taker, then maker if partial
}
KIND_CANCELS = {5: [(SWAP, "never")]}


def at_market(order_id):
    """Whether the order fills at whatever the last price is: a market order, or a stop order
    without a limit."""
    *_, limit, kind, _ = KIND_ORDERS[order_id]
    return kind == "market" or (kind == "stop" and limit is None)


def volume(minute):
    """The candle volume of a minute: write_prices keeps candle_columns' 10 × (row + 1)."""
    return Decimal(10 * (minute + HISTORY + 1))


class KindsScripted(Scripted):
    """Places and cancels the orders of KIND_ORDERS. The model decides when a stop triggers,
    when an order fills and for how much (all it has left, or at most the minute's volume times
    the limit), and at which price and rate; every report of the engine is checked against it,
    and at every tick nothing the model expects this minute may be missing."""

    VOLUME_LIMIT = None

    def __init__(self):
        super().__init__()
        self.stops = {}  # id -> (code, direction, side, size, limit or None, trigger)
        self.first_test = {}  # id -> the minute of its first matching
        self.dealt = {}  # id -> (size, value, fee) dealt so far
        self.fills_by_minute = {}  # minute -> ids filled in it
        self.entered = {}  # stop id -> minute it entered the book

    def cap(self, minute, left):
        if self.VOLUME_LIMIT is None:
            return left
        return min(left, EXACT.multiply(volume(minute), self.VOLUME_LIMIT))

    def __on_backtest_tick__(self):
        minute = self.minute + 1
        prices = {code: price(code, minute) for code in (SPOT, SWAP)}
        for order_id, (code, direction, side, size, limit, trigger) in self.stops.items():
            reached = prices[code] >= trigger if side == Side.Buy else prices[code] <= trigger
            assert not reached, f"{order_id} should have triggered at minute {minute}"
        for order_id, (code, direction, side, left, limit) in self.model.resting.items():
            if self.first_test[order_id] > minute:
                continue
            fills = at_market(order_id) or (limit >= prices[code] if side == Side.Buy
                               else limit <= prices[code])
            if fills and self.cap(minute, left) > 0:
                assert order_id in self.fills_by_minute.get(minute, ()), (order_id, minute)
        super().__on_backtest_tick__()

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        for code, order_id in KIND_CANCELS.get(self.minute, []):
            assert self.context.cancel_order(code, order_id) == (True, None)
            del self.stops[order_id]
            self.observe(fee_value=Decimal(0))
        for order_id, (placed, code, (direction, side), size, limit, kind, trigger) in \
                KIND_ORDERS.items():
            if placed != self.minute:
                continue
            context = self.context
            if kind == "limit":
                answer = context.place_order(code, direction, side, size, limit, id=order_id)
            elif kind == "market":
                answer = context.place_market_order(code, direction, side, size, id=order_id)
            else:
                answer = context.place_stop_order(code, direction, side, size, trigger, limit,
                                                  id=order_id)
            ok, order, message = answer
            assert (ok, message) == (True, None), message
            assert (order.kind, order.trigger) == (kind, None if trigger is None else
                                                   Decimal(trigger))
            if kind == "stop":
                self.stops[order_id] = (code, direction, side, Decimal(size),
                                        None if limit is None else Decimal(limit),
                                        Decimal(trigger))
            else:
                # A market order is admitted, and freezes, as a limit at the last price.
                at_price = Decimal(limit) if kind == "limit" else price(code, self.minute)
                assert order.price == at_price
                self.model.resting[order_id] = (code, direction, side, Decimal(size), at_price)
                self.first_test[order_id] = self.minute + 1
            self.observe(fee_value=Decimal(0))

    def __on_order__(self, order):
        order_id = order.id
        minute = self.minute + 1
        if order_id in self.stops and order.status == OrderStatus.New:
            # Triggered: it enters the book, as a limit or at the last price, and is first
            # tested in this same minute.
            code, direction, side, size, limit, trigger = self.stops.pop(order_id)
            last = price(code, minute)
            assert (last >= trigger) if side == Side.Buy else (last <= trigger)
            at_price = limit if limit is not None else last
            assert order.price == at_price
            self.model.resting[order_id] = (code, direction, side, size, at_price)
            self.first_test[order_id] = minute
            self.entered[order_id] = minute
            self.observe(fee_value=Decimal(0), minute=minute)
        elif order.deal_size > self.dealt.get(order_id, (0,))[0]:
            self.completed = order

    def settle(self):
        order, self.completed = self.completed, None
        order_id, code, side = order.id, order.code, order.side
        minute = self.minute + 1
        assert self.positions.pop() == (code, order.direction), "the side the fill changed"
        last = price(code, minute)
        _, _, _, left, limit = self.model.resting[order_id]
        market = at_market(order_id)
        size = self.cap(minute, left)
        taker = market or self.first_test[order_id] == minute
        rate = TAKER if taker else MAKER
        filled_at = last
        if taker and self.SLIPPAGE:
            moved = EXACT.multiply(last, 1 + self.SLIPPAGE if side == Side.Buy
                                   else 1 - self.SLIPPAGE)
            # A market order has no limit to hold the move.
            filled_at = moved if market else (min(moved, limit) if side == Side.Buy
                                              else max(moved, limit))
        slipped = EXACT.multiply(abs(filled_at - last), size)

        before = self.drift(minute)
        fee, fee_value = self.model.fill(order_id, filled_at, rate, last, size)
        dealt, value, fees = self.dealt.get(order_id, (Decimal(0), Decimal(0), Decimal(0)))
        dealt, value, fees = dealt + size, value + EXACT.multiply(size, filled_at), fees + fee
        self.dealt[order_id] = (dealt, value, fees)
        self.fills_by_minute.setdefault(minute, []).append(order_id)
        complete = order_id not in self.model.resting
        assert order.status == (OrderStatus.Complete if complete else OrderStatus.Pending)
        assert (order.deal_size, order.deal_fee) == (dealt, fees), order_id
        assert order.deal_price == EXACT.divide(value, dealt), order_id
        self.observe(fee_value=fee_value + slipped, drift=before, minute=minute)


@pytest.mark.parametrize("volume_limit, slippage", [
    (None, Decimal(0)),
    (Decimal("0.1"), Decimal(0)),
    (Decimal("0.1"), Decimal("0.001")),
], ids=["whole", "partial", "partial-slippage"])
def test_market_stop_and_partial_fills_settle_exactly(volume_limit, slippage):
    for code in (SPOT, SWAP):
        write_prices(code)
    strategies = []

    def make():
        attributes = {"SLIPPAGE": slippage, "VOLUME_LIMIT": volume_limit}
        strategies.append(type("Trader", (KindsScripted,), attributes)())
        return strategies[-1]

    end = at(BEGIN) + timedelta(minutes=MINUTES - 1)
    options = {"slippage": slippage}
    if volume_limit is not None:
        options["volume_limit"] = volume_limit
    bt = Backtest(make, None, BEGIN, f"{end:%Y-%m-%d %H:%M}",
                  [(SPOT, TAKER, MAKER, 1), (SWAP, TAKER, MAKER, LEVER)],
                  cash=CASH, margin=MARGIN, history_size=HISTORY,
                  log_level=(LogLevel.Error, LogLevel.Error), **options)
    bt.launche()
    strategy = strategies[0]

    assert strategy.minute == MINUTES - 1
    # Every order but the cancelled stop filled whole in the end; the stops entered when the
    # prices say.
    assert not strategy.model.resting and not strategy.stops
    assert strategy.entered == {"sbuy": 2, "spotstop": 3, "sstop": 4}
    statuses = {row["order_id"]: row["status"] for row in bt.result().orders.to_pylist()}
    assert statuses == {order_id: "Cancel" if order_id == "never" else "Complete"
                        for order_id in KIND_ORDERS}
    parts = {}
    for row in bt.result().fills.to_pylist():
        parts[row["order_id"]] = parts.get(row["order_id"], 0) + 1
    if volume_limit is None:
        assert set(parts.values()) == {1}
    else:
        # 6.4 coins in minutes of 6 and 7; a short of 10 in minutes of 9 and 10; a long of 20
        # in minutes of 13 and 14.
        assert parts == {order_id: 1 for order_id in KIND_ORDERS if order_id != "never"} | {
            "spotstop": 2, "mshort": 2, "lbuy": 2}
