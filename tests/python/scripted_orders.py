"""Scripted runs of one pair for the order tests: a strategy that places orders at given minutes
and notes every report and, each minute, the pair's book and stop list and the frozen funds."""

from __future__ import annotations

import decimal
from datetime import timedelta
from decimal import Decimal

from candles import at, write_rows
from quorix import Backtest, Codes, Direction, LogLevel, Side, Strategy, Timer

SPOT, SWAP = Codes.PURR, Codes.BTC_SWAP
TAKER, MAKER = Decimal("0.0005"), Decimal("0.0002")
BEGIN = "2024-01-01"
EXACT = decimal.Context(prec=60, traps=[decimal.Inexact, decimal.Rounded, decimal.InvalidOperation])
LONG_BUY, LONG_SELL = (Direction.Long, Side.Buy), (Direction.Long, Side.Sell)
SHORT_SELL = (Direction.Short, Side.Sell)


def minute_of(context):
    return int((context.time - at(BEGIN)) / timedelta(minutes=1))


class Script(Strategy):
    """Runs `actions[minute]` (callables of the context) in each minute's timer and keeps their
    results; notes every order report and, at every tick, the account's frozen amounts and the
    pair's book and stop list."""

    def __init__(self, code, actions):
        self.code = code
        self.actions = actions
        self.results = {}
        self.reports = []
        self.ticks = []

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        minute = minute_of(self.context)
        for index, action in enumerate(self.actions.get(minute, [])):
            self.results[minute, index] = action(self.context)

    def __on_backtest_tick__(self):
        context = self.context
        position = context.symbols[self.code].position
        self.ticks.append((minute_of(context), list(position.orders), list(position.stop_orders),
                           context.cash.frozen, context.margin.frozen))

    def __on_order__(self, order):
        self.reports.append((minute_of(self.context), order.id, order.status, order.deal_size,
                             order.deal_price))


def run(code, opens, actions, *, cash=1000, margin=1000, lever=5, volumes=None, log=LogLevel.Error,
        **options):
    """Runs a Script over minutes with the given opens (and volumes) from BEGIN on, after one
    history minute at the first open; returns the strategy and the backtest. An open may be an
    (open, high, low) tuple for a minute whose range is wider than its open."""
    volumes = volumes or [1000] * len(opens)
    rows = [(*p, v) if isinstance(p, tuple) else (p, p, p, v) for p, v in zip(opens, volumes)]
    write_rows(code, at(BEGIN) - timedelta(minutes=1), [rows[0]] + rows)
    strategies = []

    def make():
        strategies.append(Script(code, actions))
        return strategies[-1]

    end = at(BEGIN) + timedelta(minutes=len(opens) - 1)
    bt = Backtest(make, None, BEGIN, f"{end:%Y-%m-%d %H:%M}",
                  [(code, TAKER, MAKER, 1 if code.is_spot() else lever)], cash=cash,
                  margin=margin, history_size=1, log_level=(log, LogLevel.Error), **options)
    bt.launche()
    return strategies[0], bt


def fee_of(code, side, size, price, rate):
    if code.is_spot() and side == Side.Buy:
        return EXACT.multiply(size, rate)
    return EXACT.multiply(EXACT.multiply(size, price), rate)
