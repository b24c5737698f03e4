"""Signal strategies: targets decided once per run by a vectorised function, traded by the engine
through the same orders a strategy's tick would place."""

import math
import re
from datetime import timedelta
from decimal import Decimal

import numpy as np
import pyarrow as pa
import pytest

import quorix
from candles import at, write_rows
from quorix import Backtest, Codes, Direction, LogLevel, Side, Strategy

SWAP, SPOT = Codes.BTC_SWAP, Codes.PURR
BEGIN = "2024-01-01"
HISTORY = 3
FAST, SLOW = 5, 20
SIZE = Decimal("0.5")


def opens(minutes):
    """Whole-number opens that cross their averages often: a slow wave with a faster one on it."""
    return [100 + round(10 * math.sin(i / 200)) + round(3 * math.sin(i / 7))
            for i in range(minutes)]


def write(code, minutes, prices=None):
    rows = [(p, p + 1, p - 1, 1000) for p in (prices or opens(minutes + HISTORY))]
    write_rows(code, at(BEGIN) - timedelta(minutes=HISTORY), rows)


def end_of(minutes):
    return (at(BEGIN) + timedelta(minutes=minutes - 1)).strftime("%Y-%m-%d %H:%M")


def decide(window):
    """The crossover's target from the opens so far (run minutes only): long while the fast
    average is above the slow one, short otherwise; no decision before the slow window fills.
    Compared as whole numbers, so that floats and Decimals decide alike."""
    if len(window) < SLOW:
        return None
    fast, slow = sum(window[-FAST:]), sum(window[-SLOW:])
    return SIZE if fast * SLOW > slow * FAST else -SIZE


class HookCross(Strategy):
    """The crossover written with hooks: every minute it places what takes the position to the
    target, closing a side before opening the other."""

    def __on_init__(self, params):
        self.seen = []

    def __on_backtest_tick__(self):
        symbol = self.context.symbols[SWAP]
        self.seen.append(int(symbol.last_price))
        target = decide(self.seen)
        if target is None:
            return
        held_long = symbol.position.long.size.total
        held_short = symbol.position.short.size.total
        want_long, want_short = max(target, 0), max(-target, 0)
        legs = [(Direction.Long, Side.Sell, held_long - want_long),
                (Direction.Short, Side.Buy, held_short - want_short),
                (Direction.Long, Side.Buy, want_long - held_long),
                (Direction.Short, Side.Sell, want_short - held_short)]
        for direction, side, size in legs:
            if size > 0:
                self.context.place_market_order(SWAP, direction, side, size)


def crossover(params, candles):
    """The same crossover over the whole column at once."""
    run = candles[SWAP].column("open").to_numpy()[HISTORY:]
    fast = np.convolve(run, np.ones(FAST), "full")[:len(run)]
    slow = np.convolve(run, np.ones(SLOW), "full")[:len(run)]
    targets = np.where(fast * SLOW > slow * FAST, float(SIZE), -float(SIZE))
    targets[:SLOW - 1] = np.nan
    return {SWAP: targets}


SignalCross = quorix.signals(crossover)


def run(strategy, minutes, *, params=None, pairs=((SWAP, 0.0005, 0.0002, 5),), margin=1000,
        cash=1000, **options):
    backtest = Backtest(strategy, params, BEGIN, end_of(minutes), list(pairs), cash=cash,
                        margin=margin, history_size=HISTORY,
                        log_level=(LogLevel.Warn, LogLevel.Error), **options)
    backtest.launche()
    return backtest.result()


def comparable(result):
    """The fills and the equity, without the generated order ids."""
    fills = result.fills.drop_columns(["order_id"])
    return fills.to_pylist(), result.equity.to_pylist()


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


@pytest.mark.parametrize("options", [{}, {"funding": False, "liquidation": True}],
                         ids=["plain", "liquidation"])
def test_signal_crossover_fills_as_the_hook_crossover_over_a_month(options):
    minutes = 31 * 24 * 60
    write(SWAP, minutes)
    hooks = run(HookCross, minutes, **options)
    signals = run(SignalCross, minutes, **options)
    assert len(hooks.fills) > 100
    assert comparable(signals) == comparable(hooks)


def test_nan_leaves_the_position_and_zero_closes_it(tmp_path):
    write(SWAP, 6)

    def fn(params, candles):
        return {SWAP: [1.0, math.nan, math.nan, -2.0, 0.0, math.nan]}

    fills = run(quorix.signals(fn), 6).fills
    got = list(zip(fills.column("direction").to_pylist(), fills.column("side").to_pylist(),
                   map(Decimal, fills.column("size").to_pylist())))
    # Each order fills at the open after the minute that placed it; going short closes the long
    # first, then opens the short.
    assert [(str(d), str(s), z) for d, s, z in got] == [
        ("Long", "Buy", Decimal(1)), ("Long", "Sell", Decimal(1)), ("Short", "Sell", Decimal(2)),
        ("Short", "Buy", Decimal(2))]


def test_a_target_beyond_the_cash_is_logged_once_a_minute_and_not_raised(capfd):
    write(SPOT, 4)

    def fn(params, candles):
        return {SPOT: np.full(4, 1000.0)}

    capfd.readouterr()
    result = run(quorix.signals(fn), 4, pairs=((SPOT, 0.0005, 0.0002, 1),), cash=50)
    lines = [line for line in capfd.readouterr().out.splitlines() if "目标持仓未能达到" in line]
    assert len(lines) == 4
    assert "交易对: PURR, 目标持仓: 1000, 原因: 资金不足." in lines[0]
    assert len(result.fills) == 0
    unreached = result.unreached
    assert unreached.column("code").to_pylist() == ["PURR"] * 4
    assert unreached.column("target").to_pylist() == [Decimal(1000)] * 4
    assert unreached.column("time").to_pylist() == result.equity.column("time").to_pylist()
    assert all(reason.startswith("资金不足. 交易对: PURR") for reason in
               unreached.column("reason").to_pylist())


def test_a_run_that_reaches_every_target_has_an_empty_unreached_table_and_hooks_none():
    write(SWAP, 3)
    assert run(quorix.signals(lambda params, candles: {SWAP: [1.0, 1.0, 1.0]}), 3
               ).unreached.num_rows == 0
    assert run(HookCross, 3).unreached is None


def test_sizes_are_cut_toward_zero_onto_the_pair_step():
    write(SWAP, 3)

    def fn(params, candles):
        return {SWAP: [0.1234567, math.nan, math.nan]}

    fills = run(quorix.signals(fn), 3).fills
    assert [Decimal(s) for s in fills.column("size").to_pylist()] == [Decimal("0.12345")]


def test_a_limit_order_rests_at_the_open_less_the_offset():
    write(SWAP, 3, prices=[100] * 6)

    def fn(params, candles):
        return {SWAP: [1.0, math.nan, math.nan]}

    result = run(quorix.signals(fn, order="limit", price_offset=2), 3)
    orders = result.orders
    assert [Decimal(p) for p in orders.column("price").to_pylist()] == [Decimal(98)]
    assert len(result.fills) == 0


def test_a_limit_left_resting_is_replaced_and_never_adds_to_the_difference():
    # The limits at 98 rest while the open is 100; when it falls to 97 one coin fills, not one
    # per minute that asked for it.
    write(SWAP, 5, prices=[100] * HISTORY + [100, 100, 100, 97, 97])

    def fn(params, candles):
        return {SWAP: [1.0, 1.0, 1.0, math.nan, math.nan]}

    result = run(quorix.signals(fn, order="limit", price_offset=2), 5)
    assert [Decimal(s) for s in result.fills.column("size").to_pylist()] == [Decimal(1)]
    assert result.orders.column("order_id").to_pylist() == ["signal-open-long"] * 3


def test_a_market_order_part_left_by_the_volume_limit_never_adds_to_the_difference():
    # A candle of 1 coin and a limit of half of it: each minute fills 0.5. The part left resting
    # is taken out when the next minute asks for the difference again, so the side reaches the
    # target of 1 and stops there, rather than at 1 plus every remainder.
    write_rows(SWAP, at(BEGIN) - timedelta(minutes=HISTORY), [(100, 101, 99, 1)] * (HISTORY + 6))

    def fn(params, candles):
        return {SWAP: [1.0, 1.0, 1.0, 1.0, math.nan, math.nan]}

    result = run(quorix.signals(fn), 6, volume_limit=0.5)
    sizes = [Decimal(s) for s in result.fills.column("size").to_pylist()]
    assert sizes == [Decimal("0.5"), Decimal("0.5")]
    assert Decimal(result.fills.column("position_size")[-1].as_py()) == 1
    assert set(result.orders.column("order_id").to_pylist()) == {"signal-open-long"}


def test_the_whole_table_is_taken_and_its_history_rows_dropped():
    write(SWAP, 3)

    def fn(params, candles):
        column = np.full(candles[SWAP].num_rows, math.nan)
        column[HISTORY] = 1.0  # the first minute of the run
        return {SWAP: column}

    fills = run(quorix.signals(fn), 3).fills
    assert [Decimal(s) for s in fills.column("size").to_pylist()] == [Decimal(1)]


def test_fn_gets_the_params_and_every_pair_once():
    write(SWAP, 3)
    write(SPOT, 3)
    calls = []

    def fn(params, candles):
        rows = {code: table.num_rows for code, table in candles.items()}
        calls.append((params, sorted(map(str, candles)), rows))
        return {}

    run(quorix.signals(fn), 3, params={"n": 1},
        pairs=((SWAP, 0.0005, 0.0002, 5), (SPOT, 0.0005, 0.0002, 1)))
    assert calls == [({"n": 1}, ["BTC_SWAP", "PURR"], {SWAP: 6, SPOT: 6})]


@pytest.mark.parametrize(("answer", "error", "text"), [
    ([1.0], TypeError, "signals: fn must return a dict {code: targets}, not a list"),
    ({SPOT: [1.0, 1.0]}, ValueError,
     "signals: fn returned targets for Codes.PURR, which is not a pair of the backtest"),
    ({SWAP: [1.0, 1.0]}, ValueError,
     "signals: the targets of BTC_SWAP have 2 values, but the run has 3 minutes (its candle "
     "table 6 rows): one target per minute from begin to end, or one per row of the table"),
    ({SWAP: "abc"}, TypeError,
     "signals: the targets of BTC_SWAP must be a numpy array, a pyarrow array or a list, not a "
     "str"),
    ({SWAP: [1.0, "x", 2.0]}, TypeError,
     "signals: the targets of BTC_SWAP must be numbers (NaN for no change), not a str"),
    ({SWAP: np.array([True, False, True])}, TypeError,
     "signals: the targets of BTC_SWAP must be numbers (NaN for no change), not dtype bool"),
    ({SWAP: pa.array(["a", "b", "c"])}, TypeError,
     "signals: the targets of BTC_SWAP must be numbers (NaN for no change), not string"),
    ({SWAP: np.ones((3, 1))}, ValueError,
     "signals: the targets of BTC_SWAP must be one-dimensional, not of shape (3, 1)"),
    ({SWAP: [1.0, math.inf, 1.0]}, ValueError,
     "signals: the target of BTC_SWAP at minute 1 is inf: a target is a number of coins, or NaN "
     "for no change"),
    ({SWAP: [math.nan, math.nan, -1e300]}, ValueError,
     "signals: the target of BTC_SWAP at minute 2 is -1e+300: a target must be below 2**53 coins "
     "in size"),
], ids=["not-dict", "unknown-pair", "length", "type", "list-item", "bool", "pyarrow-str",
        "2d", "inf", "huge"])
def test_bad_targets_are_refused_with_clear_texts(answer, error, text):
    write(SWAP, 3)
    with pytest.raises(error, match=re.escape(text)):
        run(quorix.signals(lambda params, candles: answer), 3)


def test_a_spot_target_below_zero_is_refused():
    write(SPOT, 3)
    with pytest.raises(ValueError, match=re.escape(
            "signals: the target of PURR at minute 2 is -1.0, below 0: a spot pair is held long "
            "only")):
        run(quorix.signals(lambda params, candles: {SPOT: [1.0, math.nan, -1.0]}), 3,
            pairs=((SPOT, 0.0005, 0.0002, 1),))


@pytest.mark.parametrize(("kwargs", "error", "text"), [
    ({"order": "stop"}, ValueError, 'signals: order must be "market" or "limit", not \'stop\''),
    ({"order": "limit"}, ValueError, 'signals: order="limit" needs a price_offset (0 or more)'),
    ({"order": "limit", "price_offset": -1}, ValueError,
     "signals: price_offset must be 0 or more, not -1"),
    ({"order": "limit", "price_offset": [1]}, TypeError,
     "signals: price_offset must be a number, not a list"),
    ({"price_offset": 1}, ValueError, 'signals: price_offset is for order="limit" only'),
], ids=["order", "no-offset", "negative", "type", "market-offset"])
def test_bad_arguments_are_refused(kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        quorix.signals(crossover, **kwargs)


def test_the_class_is_one_per_call_and_pickles_as_itself():
    import pickle

    assert quorix.signals(crossover) is SignalCross
    assert pickle.loads(pickle.dumps(SignalCross)) is SignalCross
    assert issubclass(SignalCross, Strategy)


STRATEGY_FILE = f"""
import numpy as np
import quorix
from quorix import Codes

def crossover(params, candles):
    run = candles[Codes.BTC_SWAP].column("open").to_numpy()[{HISTORY}:]
    fast = np.convolve(run, np.ones({FAST}), "full")[:len(run)]
    slow = np.convolve(run, np.ones({SLOW}), "full")[:len(run)]
    targets = np.where(fast * {SLOW} > slow * {FAST}, {float(SIZE)}, -{float(SIZE)})
    targets[:{SLOW - 1}] = np.nan
    return {{Codes.BTC_SWAP: targets}}

Cross = quorix.signals(crossover)
"""


@pytest.mark.parametrize("given", ["class", "file"])
def test_a_sweep_over_processes_runs_the_signal_strategy(given, tmp_path):
    minutes = 3 * 60
    write(SWAP, minutes)
    (tmp_path / "cross.py").write_text(STRATEGY_FILE)
    strategy = SignalCross if given == "class" else str(tmp_path / "cross.py") + ":Cross"
    grid = quorix.sweep(strategy, {"x": [1, 2]}, begin=BEGIN, end=end_of(minutes),
                        symbols=[(SWAP, 0.0005, 0.0002, 5)], history_size=HISTORY, workers=2,
                        backend="processes", keep=2, progress=False)
    single = comparable(run(SignalCross, minutes))
    assert len(single[0]) > 0
    for index in (0, 1):
        assert grid.result(index).fills.drop_columns(["order_id"]).to_pylist() == single[0]



def test_walk_forward_runs_the_signal_strategy_on_every_fold():
    write(SWAP, 4 * 60)
    folds = quorix.walk_forward(SignalCross, {"x": [1, 2]}, begin=BEGIN, end="2024-01-01 04:00",
                                train="1H", test="1H", symbols=[(SWAP, 0.0005, 0.0002, 5)],
                                history_size=HISTORY, backend="serial", progress=False)
    assert len(folds) == 3
    # Each test window is a run of its own: the crossover trades in every one of them.
    assert all(len(folds.result(fold).fills) > 0 for fold in range(3))
