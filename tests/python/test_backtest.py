import re
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import pytest

from quorix import Backtest, Codes, Context, LogLevel, Mode
from strategies import Recorder, last, recorder_with

CHINA = timezone(timedelta(hours=8))
PAIRS = [
    (Codes.PURR, Decimal("0.0007"), Decimal("0.0002"), 1),
    (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20),
]


def build(symbols=PAIRS, strategy=Recorder, params=None, begin="2024-01-01", end="2024-01-02",
          **kwargs):
    return Backtest(strategy, params, begin, end, symbols, **kwargs)


def test_construction_builds_the_account():
    bt = build(params={"fast": 5})
    strategy = last()
    assert strategy.calls == ["inject_context", "inject_backtest", "init"]
    assert strategy.params == {"fast": 5}
    assert bt.begin == datetime(2024, 1, 1, tzinfo=CHINA)
    assert bt.end == datetime(2024, 1, 2, tzinfo=CHINA)
    assert bt.begin.utcoffset() == timedelta(hours=8)
    assert bt.offset == 5000

    context = strategy.context
    assert isinstance(context, Context)
    for volume in (context.cash, context.margin):
        assert (volume.total, volume.avail, volume.frozen) == (1000, 1000, 0)
    assert context.pnl == 0 and str(context.pnl) == "0"
    assert context.get_equity() == 2000
    assert context.mode == Mode.Backtest
    assert context.time == bt.begin
    assert context.history_size == 5000

    symbols = context.symbols
    assert list(symbols) == [Codes.PURR, Codes.BTC_SWAP]
    btc = symbols[Codes.BTC_SWAP]
    assert (str(btc.taker), str(btc.maker)) == ("0.00045", "0.00015")
    assert btc.position.lever == 20
    assert btc.last_price == 0


def test_the_injected_backtest_is_another_object_over_the_same_record():
    bt = build(history_size=7)
    injected = last().backtest
    assert injected is not bt and type(injected) is Backtest
    assert (injected.begin, injected.end, injected.offset) == (bt.begin, bt.end, 7)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(begin="2024-01-02", end="2024-01-01"),
         "开始时间不能大于结束时间: 2024-01-02 00:00:00 +08:00 - 2024-01-01 00:00:00 +08:00"),
        (dict(begin="2024-01-01", end="2024-01-01"),  # equal is refused too
         "开始时间不能大于结束时间: 2024-01-01 00:00:00 +08:00 - 2024-01-01 00:00:00 +08:00"),
        (dict(begin="2024-1-1"), "无效时间字符串: 2024-1-1"),
        (dict(symbols=[PAIRS[1], PAIRS[1]]), "重复交易对: BTC_SWAP"),
        (dict(symbols=[(Codes.BTC_SWAP, 0, 0, Decimal("2.5"))]),
         "杠杆倍数不能有小数. 交易对: BTC_SWAP, 杠杆倍数: 2.5"),
        (dict(symbols=[(Codes.PURR, 0, 0, 3)]), "现货杠杆倍数只能为1. 交易对: PURR, 杠杆倍数: 3"),
        (dict(symbols=[(Codes.BTC_SWAP, 0, 0, 0)]), "杠杆倍数必须大于0. 交易对: BTC_SWAP, 杠杆倍数: 0"),
        (dict(symbols=[(Codes.BTC_SWAP, 0, 0, -5)]),
         "杠杆倍数必须大于0. 交易对: BTC_SWAP, 杠杆倍数: -5"),
        # A fee of the whole notional or more is no fee; a rebate (below 0) is one, within 1.
        (dict(symbols=[(Codes.BTC_SWAP, 1, 0, 1)]), "吃单费率绝对值必须小于1. 交易对: BTC_SWAP, 吃单费率: 1"),
        (dict(symbols=[(Codes.BTC_SWAP, 2**64, 0, 1)]),
         "吃单费率绝对值必须小于1. 交易对: BTC_SWAP, 吃单费率: 18446744073709551616"),
        (dict(symbols=[(Codes.PURR, 0, -1, 1)]), "挂单费率绝对值必须小于1. 交易对: PURR, 挂单费率: -1"),
        (dict(symbols=[(Codes.PURR, Decimal("-1.5"), 2, 1)]),  # the taker is checked first
         "吃单费率绝对值必须小于1. 交易对: PURR, 吃单费率: -1.5"),
        (dict(cash=0, margin=0), "现货资金与合约保证金不能同时为空"),
        (dict(cash=-1), "现货资金不能小于0"),
        (dict(margin=Decimal("-0.01")), "合约保证金不能小于0"),
        (dict(slippage=Decimal("-0.0001")), "滑点必须大于等于0且小于1. 滑点: -0.0001"),
        (dict(slippage=1), "滑点必须大于等于0且小于1. 滑点: 1"),
    ],
)
def test_construction_refusals(kwargs, message):
    with pytest.raises(RuntimeError) as raised:
        build(**kwargs)
    assert raised.value.args == (message,)


def test_accepted_edge_values():
    build(symbols=[(Codes.PURR, 0, 0, Decimal("1.0"))])  # 1.0 equals 1
    build(symbols=[])  # no pairs: the run only steps the time
    # Fee rates just inside 1 either way, rebates included.
    build(symbols=[(Codes.BTC_SWAP, Decimal("0.99999"), Decimal("-0.5"), 1)])
    build(symbols=[(Codes.PURR, Decimal("-0.99999"), Decimal("0.99999"), 1)])
    assert str(last().context.symbols[Codes.PURR].taker) == "-0.99999"
    context = build(cash=0, margin=500) and last().context
    assert context.cash.total == 0 and context.margin.total == 500
    assert str(last().context.margin.avail) == "500"


def test_log_level_pair_and_decimal_forms():
    build(cash="12.50", margin=Decimal("0.10"), log_level=(LogLevel.Debug, LogLevel.Warn))
    context = last().context
    assert (str(context.cash.total), str(context.margin.total)) == ("12.50", "0.10")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(begin=20240101), TypeError,
         "argument 'begin': 'int' object cannot be converted to 'str | datetime | date'"),
        (dict(end=None), TypeError,
         "argument 'end': 'NoneType' object cannot be converted to 'str | datetime | date'"),
        (dict(symbols="BTC"), TypeError, "argument 'symbols': Can't extract `str` to `Vec`"),
        (dict(symbols=5), TypeError,
         "argument 'symbols': 'int' object cannot be converted to 'Sequence'"),
        (dict(symbols=[[Codes.PURR, 0, 0, 1]]), TypeError,
         "argument 'symbols': 'list' object cannot be converted to 'PyTuple'"),
        (dict(symbols=[(Codes.PURR, 0, 0)]), ValueError,
         "expected tuple of length 4, but got tuple of length 3"),
        (dict(symbols=[(214, 0, 0, 1)]), TypeError,
         "argument 'symbols': 'int' object cannot be converted to 'Codes'"),
        (dict(symbols=[(Codes.PURR, "abc", 0, 1)]), ValueError, "Invalid decimal: unknown character"),
        (dict(cash="1,000"), ValueError, "Invalid decimal: unknown character"),
        (dict(history_size=-1), OverflowError,
         "argument 'history_size': can't convert negative int to unsigned"),
        (dict(history_size=2**64), OverflowError, "argument 'history_size': int too big to convert"),
        (dict(history_size="5"), TypeError,
         "argument 'history_size': 'str' object cannot be interpreted as an integer"),
        (dict(log_level=LogLevel.Info), TypeError,
         "argument 'log_level': 'LogLevel' object cannot be converted to 'PyTuple'"),
        (dict(log_level=(LogLevel.Info,)), ValueError,
         "expected tuple of length 2, but got tuple of length 1"),
        (dict(log_level=(LogLevel.Info, 2)), TypeError,
         "argument 'log_level': 'int' object cannot be converted to 'LogLevel'"),
    ],
)
def test_argument_conversion_errors(kwargs, error, message):
    Recorder.instances.clear()
    with pytest.raises(error) as raised:
        build(**kwargs)
    assert str(raised.value) == message
    assert Recorder.instances == []  # nothing was built, not even the strategy


def test_arguments_convert_in_order():
    # Both begin and history_size are wrong: begin is converted first.
    with pytest.raises(TypeError, match="argument 'begin'"):
        build(begin=1, history_size=-1)


def test_signature_errors_use_the_interpreters_wording():
    with pytest.raises(TypeError, match=re.escape("missing 1 required positional argument: 'symbols'")):
        Backtest(Recorder, None, "2024-01-01", "2024-01-02")
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'cache'"):
        build(cache=5)
    with pytest.raises(TypeError, match="got multiple values for argument 'begin'"):
        Backtest(Recorder, None, "2024-01-01", "2024-01-02", [], begin="2024-01-01")


def test_strategy_failures_propagate_unchanged():
    failure = ValueError("x")

    def fail(*args):
        raise failure

    with pytest.raises(ValueError) as raised:
        build(strategy=fail)
    assert raised.value is failure

    for hook in ["__on_inject_context__", "__on_inject_backtest__", "__on_init__"]:
        with pytest.raises(ValueError) as raised:
            build(strategy=recorder_with(**{hook: fail}))
        assert raised.value is failure


def test_a_missing_hook_is_an_attribute_error_even_if_never_called():
    with pytest.raises(AttributeError, match="__on_candle__"):
        build(strategy=recorder_with(__on_candle__=None))


def test_a_context_from_a_failed_construction_stays_usable():
    def fail_init(self, params):
        raise KeyError("late")

    with pytest.raises(KeyError):
        build(strategy=recorder_with(__on_init__=fail_init))
    context = last().context
    assert context.cash.total == 1000 and list(context.symbols) == [Codes.PURR, Codes.BTC_SWAP]


def test_hook_return_values_and_coroutines_have_no_effect():
    async def async_init(self, params):
        raise AssertionError("never awaited")

    def truthy(self, context):
        return True

    with pytest.warns(RuntimeWarning, match="never awaited"):
        build(strategy=recorder_with(__on_init__=async_init, __on_inject_context__=truthy))
        import gc

        gc.collect()


def test_backtest_properties_are_read_only():
    bt = build()
    with pytest.raises(AttributeError):
        bt.offset = 3
    with pytest.raises(TypeError, match="No constructor defined for Context"):
        Context()
