"""Which hooks a run calls: a hook left as quorix.Strategy's own no-op is never called, while every
hook a strategy wrote, and every hook of a plain class, is called as before, in the same order
and with the same arguments."""

import sys
import types
from datetime import timedelta

import pytest

from candles import at, write_rows
from quorix import Backtest, Codes, Direction, LogLevel, Side, Strategy, Timer
from strategies import HOOKS

SWAP, SPOT = Codes.BTC_SWAP, Codes.PURR
BEGIN = "2024-01-01"
MINUTES = 4
# The three hooks through which the base keeps what the engine hands over.
KEEPING = {"__on_inject_context__", "__on_inject_backtest__", "__on_history_candle__"}
# The hooks a strategy may leave to the base; __on_candle__ is never called by anyone.
CALLED = [name for name in HOOKS if name not in KEEPING and name != "__on_candle__"]


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for code, price in ((SWAP, 100), (SPOT, 10)):
        write_rows(code, at(BEGIN) - timedelta(minutes=1), [(price, price, price, 1000)] * 5)


def describe(argument):
    """What a hook was given, as a value that can be compared between runs."""
    if hasattr(argument, "status"):
        return ("order", argument.id, argument.code, argument.status)
    if hasattr(argument, "frozen_margin"):
        return ("side", argument.code, argument.direction, argument.size.total, argument.price)
    return argument


def trade(context):
    """One fill of each pair at the second minute, a resting order cancelled at the third, the
    long closed at the fourth; and a log line every minute."""
    minute = int((context.time - at(BEGIN)) / timedelta(minutes=1))
    context.show_log(LogLevel.Info, "minute", minute, context.cash.total, context.margin.total)
    for code in (SWAP, SPOT):
        price = context.symbols[code].last_price
        if minute == 0:
            context.place_order(code, Direction.Long, Side.Buy, 1, price * 2, id=f"open-{code}")
            context.place_order(code, Direction.Long, Side.Buy, 1, price / 2, id=f"rest-{code}")
        elif minute == 2:
            context.cancel_order(code, f"rest-{code}")
            context.place_order(code, Direction.Long, Side.Sell, 1, price / 2, id=f"close-{code}")


def recording(name):
    """A hook that notes its call and what it was given; the tick also trades."""

    def hook(self, *args):
        self.calls.append((name, *map(describe, args)))
        if name == "__on_backtest_tick__":
            trade(self.context)

    return hook


def plain_no_op(name):
    """A hook of a plain class that does nothing, with a code object of its own."""
    code = (lambda self, *args: None).__code__.replace(co_name=name, co_qualname=name)
    return types.FunctionType(code, {})


class PlainBase:
    """What a plain class writes itself to get what quorix.Strategy keeps."""

    def __on_inject_context__(self, context):
        self.context = context

    def __on_inject_backtest__(self, backtest):
        self.backtest = backtest

    def __on_history_candle__(self, code, batch):
        pass

    def __on_candle__(self, *args):
        pass


def strategy_class(base, written):
    """A strategy class on `base` whose hooks in `written` record their calls; a plain class
    gets its own no-op for every other hook, a quorix.Strategy keeps the base's."""
    namespace = {name: recording(name) for name in written}
    if base is PlainBase:
        namespace.update({name: plain_no_op(name) for name in CALLED if name not in written})
    namespace["__init__"] = lambda self: setattr(self, "calls", [])
    return type(f"{base.__name__}Written", (base,), namespace)


class HookCalls:
    """Counts, while it is on, the calls of the functions of the given hooks ({function: hook
    name}) on this thread, the thread that builds and runs the backtest and calls every hook.
    Code objects are told apart by identity: two empty methods' compare equal."""

    def __init__(self, functions):
        self.names = {id(function.__code__): name for function, name in functions.items()}
        self.counts = {}

    def __enter__(self):
        def profile(frame, event, arg):
            name = self.names.get(id(frame.f_code))
            if event == "call" and name is not None:
                self.counts[name] = self.counts.get(name, 0) + 1

        sys.setprofile(profile)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)


def run(cls, capfd, functions=None):
    """Builds and runs a backtest of `cls` on the two pairs; returns the strategy, its result,
    the lines it logged (without the wall-clock time) and the calls of `functions` ({function:
    hook name}) counted meanwhile."""
    made = []

    def make():
        made.append(cls())
        return made[-1]

    capfd.readouterr()
    with HookCalls(functions or {}) as counter:
        backtest = Backtest(make, {"n": 1}, BEGIN, f"2024-01-01 00:0{MINUTES - 1}",
                            [(SWAP, 0.0005, 0.0002, 5), (SPOT, 0.0005, 0.0002, 1)],
                            history_size=1, log_level=(LogLevel.Error, LogLevel.Info))
        backtest.launche()
    # Each line starts with the wall-clock time at which it was written.
    lines = [line.partition(" [")[2] for line in capfd.readouterr().out.splitlines() if line]
    return made[0], backtest.result(), lines, counter.counts


def tables(result):
    return result.fills, result.orders, result.equity


BASE_NO_OPS = {vars(Strategy)[name]: name for name in CALLED}


@pytest.mark.parametrize("written", [
    pytest.param({"__on_backtest_tick__"}, id="the tick alone"),
    pytest.param({"__on_backtest_tick__", "__on_order__"}, id="orders"),
    pytest.param({"__on_backtest_tick__", "__on_position__", "__on_cash__"}, id="spot fills"),
    pytest.param({"__on_backtest_tick__", "__on_timer__", "__on_margin__", "__on_stop__",
                  "__on_init__"}, id="timers, margin, start and stop"),
    pytest.param(set(CALLED), id="every hook"),
])
def test_the_base_no_ops_are_not_called_and_the_rest_is_as_a_plain_class(written, capfd):
    everything, _, _, _ = run(strategy_class(PlainBase, set(CALLED)), capfd)
    expected_counts = {name: sum(call[0] == name for call in everything.calls)
                       for name in CALLED}
    # The run reaches every hook: fills of both kinds of pair, timers, start and stop.
    assert all(expected_counts.values()), expected_counts

    plain_cls = strategy_class(PlainBase, written)
    plain_no_ops = {vars(plain_cls)[name]: name for name in CALLED if name not in written}
    plain, plain_result, plain_lines, plain_counts = run(plain_cls, capfd, plain_no_ops)
    derived, derived_result, derived_lines, base_counts = run(
        strategy_class(Strategy, written), capfd, BASE_NO_OPS)

    # A plain class's no-op hooks are its own code: each is called every time.
    assert plain_counts == {name: expected_counts[name] for name in CALLED if name not in written}
    # The base's no-ops are never entered; the written hooks see exactly what they saw before.
    assert base_counts == {}
    assert derived.calls == plain.calls
    assert derived.calls == [call for call in everything.calls if call[0] in written]
    assert tables(derived_result) == tables(plain_result)
    assert derived_lines == plain_lines
    assert len(plain_lines) == MINUTES


def timer_calls(strategy):
    return [call for call in strategy.calls if call[0] == "__on_timer__"]


# The first minute, midnight at UTC+08:00, is also on the hour and the day.
TIMERS = [("__on_timer__", timer) for timer in (Timer.Minutely, Timer.Hourly, Timer.Daily)] + [
    ("__on_timer__", Timer.Minutely)] * (MINUTES - 1)


def test_hooks_are_those_the_object_has_when_the_backtest_is_built(capfd, monkeypatch):
    class Derived(Strategy):
        def __init__(self):
            self.calls = []

    # Set on the instance after the backtest is built: the hook table already holds the base's.
    made = []

    def make():
        made.append(Derived())
        return made[-1]

    backtest = Backtest(make, None, BEGIN, "2024-01-01 00:03", [(SWAP, 0, 0, 1)],
                        history_size=1, log_level=(LogLevel.Error, LogLevel.Error))
    made[0].__on_timer__ = lambda timer: made[0].calls.append(("__on_timer__", timer))
    backtest.launche()
    assert made[0].calls == []

    # Set on the instance before the lookup: the instance's own hook, called.
    class OnInstance(Derived):
        def __init__(self):
            super().__init__()
            self.__on_timer__ = lambda timer: self.calls.append(("__on_timer__", timer))

    strategy, _, _, _ = run(OnInstance, capfd)
    assert timer_calls(strategy) == TIMERS

    # Set on the subclass before the backtest is built: called.
    monkeypatch.setattr(Derived, "__on_timer__", recording("__on_timer__"), raising=False)
    strategy, _, _, _ = run(Derived, capfd)
    assert timer_calls(strategy) == TIMERS

    # Put on quorix.Strategy itself in place of its no-op: no longer the no-op, so called.
    monkeypatch.delattr(Derived, "__on_timer__")
    monkeypatch.setattr(Strategy, "__on_timer__", recording("__on_timer__"))
    strategy, _, _, _ = run(Derived, capfd)
    assert timer_calls(strategy) == TIMERS
