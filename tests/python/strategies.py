"""Strategies for the tests: plain classes with the twelve hooks, as a user writes them."""

import os
import time
from decimal import Decimal
from pathlib import Path

from quorix import Codes, Direction, LogLevel, Side, Timer

HOOKS = [
    "__on_inject_context__", "__on_inject_backtest__", "__on_init__", "__on_stop__",
    "__on_history_candle__", "__on_candle__", "__on_backtest_tick__", "__on_timer__",
    "__on_position__", "__on_order__", "__on_cash__", "__on_margin__",
]


class Recorder:
    """Keeps what the engine hands it and the order of the calls."""

    instances = []

    def __init__(self):
        self.calls = []
        self.context = None
        self.backtest = None
        self.params = None
        Recorder.instances.append(self)

    def __on_inject_context__(self, context):
        self.calls.append("inject_context")
        self.context = context

    def __on_inject_backtest__(self, backtest):
        self.calls.append("inject_backtest")
        self.backtest = backtest

    def __on_init__(self, params):
        self.calls.append("init")
        self.params = params

    def __on_stop__(self):
        self.calls.append("stop")

    def __on_history_candle__(self, code, batch):
        self.calls.append(("history_candle", code))

    def __on_candle__(self, *args):
        raise AssertionError("__on_candle__ is never called")

    def __on_backtest_tick__(self):
        self.calls.append("tick")

    def __on_timer__(self, timer):
        self.calls.append(("timer", timer))

    def __on_position__(self, side):
        self.calls.append(("position", side))

    def __on_order__(self, order):
        self.calls.append(("order", order))

    def __on_cash__(self):
        self.calls.append("cash")

    def __on_margin__(self):
        self.calls.append("margin")


def recorder_with(**hooks):
    """A Recorder subclass whose named hooks are replaced (a value of None removes the hook)."""
    namespace = {}
    removed = [name for name, hook in hooks.items() if hook is None]
    for name, hook in hooks.items():
        if hook is not None:
            namespace[name] = hook
    cls = type("CustomRecorder", (Recorder,), namespace)
    if removed:
        # A missing hook must be missing from the whole class, not only from the subclass.
        bases = {name: getattr(Recorder, name) for name in HOOKS if name not in removed}
        cls = type("PartialStrategy", (), {**bases, "__init__": Recorder.__init__, **namespace})
    return cls


def last():
    return Recorder.instances[-1]


class Flipper:
    """Goes long half a BTC_SWAP every params["every"] minutes and closes it as many minutes
    later, with limits far beyond the price so that each order fills at the next minute's open."""

    def __on_inject_context__(self, context):
        self.context = context

    def __on_inject_backtest__(self, backtest): pass
    def __on_init__(self, params):
        self.every = params["every"]
        self.minute = 0

    def __on_stop__(self): pass
    def __on_history_candle__(self, code, batch): pass
    def __on_candle__(self, *args): pass
    def __on_backtest_tick__(self): pass

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        self.minute += 1
        if self.minute % self.every:
            return
        symbol = self.context.symbols[Codes.BTC_SWAP]
        held = symbol.position.long.size.avail
        if held > 0:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Sell, held,
                                     symbol.last_price / 2)
        else:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, Decimal("0.5"),
                                     symbol.last_price * 2)

    def __on_position__(self, side): pass
    def __on_order__(self, order): pass
    def __on_cash__(self): pass
    def __on_margin__(self): pass


class Faulty(Flipper):
    """Flipper that logs its params at its first minute, and fails as params["fault"] says at its
    params["at"]th minute (default 30): "raise" raises ValueError, "panic" places an order whose
    margin overflows the engine's decimals (PanicException), "exit" ends its process at once,
    "interrupt" raises KeyboardInterrupt, "hang" creates the file params["marker"] (when given)
    and sleeps for an hour."""

    def __on_init__(self, params):
        super().__on_init__(params)
        self.params = params
        self.fault, self.at = params.get("fault"), params.get("at", 30)

    def __on_timer__(self, timer):
        super().__on_timer__(timer)
        if timer != Timer.Minutely:
            return
        if self.minute == 1:
            self.context.show_log(LogLevel.Info, f"params {sorted(self.params.items())}")
        if self.minute != self.at:
            return
        if self.fault == "raise":
            raise ValueError(f"no signal at minute {self.minute}")
        if self.fault == "panic":
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, Decimal("7.9e28"),
                                     Decimal("100"))
        if self.fault == "exit":
            os._exit(3)
        if self.fault == "interrupt":
            raise KeyboardInterrupt(f"stopped at minute {self.minute}")
        if self.fault == "hang":
            if "marker" in self.params:
                Path(self.params["marker"]).touch()
            time.sleep(3600)
