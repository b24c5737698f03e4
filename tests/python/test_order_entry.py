"""Order entry from the strategy: Context.place_order and Context.cancel_order."""

import inspect
import re
import sys
from decimal import Decimal

import pytest

from candles import write_candles
from quorix import Backtest, Codes, Context, Direction, LogLevel, OrderStatus, Side, Timer
from strategies import Recorder, last, recorder_with

QUIET = (LogLevel.Error, LogLevel.Error)
# Cash and margin of 100; PURR is spot, BTC_SWAP a swap at leverage 10; ETH_SWAP is not traded.
PAIRS = [(Codes.PURR, 0, 0, 1), (Codes.BTC_SWAP, 0, 0, 10)]


def build(strategy=Recorder, **kwargs):
    Backtest(strategy, None, "2024-01-01", "2024-01-02", PAIRS, cash=100, margin=100,
             log_level=QUIET, **kwargs)
    return last()


@pytest.fixture
def context():
    return build().context


def book(context, code=Codes.BTC_SWAP):
    return context.symbols[code].position.orders


def open_long(**changes):
    """The arguments of an admissible swap order, with some replaced."""
    arguments = dict(code=Codes.BTC_SWAP, direction=Direction.Long, side=Side.Buy, size=1,
                     price=10)
    arguments.update(changes)
    return arguments


def test_the_methods_carry_python_signatures():
    assert str(inspect.signature(Context.place_order)) == (
        "(self, /, code, direction, side, size, price, id=None, remark=None, *, reduce_only=False,"
        " post_only=False, time_in_force='gtc', expire_at=None)")
    assert str(inspect.signature(Context.cancel_order)) == "(self, /, code, id)"


@pytest.mark.parametrize(
    "changes, error, text",
    [
        # Each argument is checked in turn, in the order of the signature.
        (dict(code="BTC_SWAP", size="abc"), TypeError,
         "argument 'code': 'str' object cannot be converted to 'Codes'"),
        (dict(direction=Side.Buy), TypeError,
         "argument 'direction': 'Side' object cannot be converted to 'Direction'"),
        (dict(side=0, size="abc"), TypeError,
         "argument 'side': 'int' object cannot be converted to 'Side'"),
        (dict(id=7), TypeError, "argument 'id': 'int' object cannot be converted to 'PyString'"),
        (dict(remark=b"x"), TypeError,
         "argument 'remark': 'bytes' object cannot be converted to 'PyString'"),
        # Amounts that are not decimal numbers; the size is read before the price.
        (dict(size="abc", price="abc"), ValueError, None),
        (dict(size=float("nan")), ValueError, None),
        (dict(size="inf"), ValueError, None),
        (dict(price=Decimal("-Infinity")), ValueError, None),
        # Type errors come before any check of the values.
        (dict(code=Codes.ETH_SWAP, id=7), TypeError, "argument 'id'"),
    ],
)
def test_arguments_of_the_wrong_kind_raise_and_change_nothing(context, changes, error, text):
    with pytest.raises(error, match=None if text is None else re.escape(text)):
        context.place_order(**open_long(**changes))
    assert len(book(context)) == 0


def test_missing_or_surplus_arguments_raise_in_python_wording(context):
    with pytest.raises(TypeError, match=re.escape(
            "Context.place_order() missing 1 required positional argument: 'price'")):
        context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, 1)
    with pytest.raises(TypeError, match=re.escape(
            "Context.cancel_order() got an unexpected keyword argument 'size'")):
        context.cancel_order(Codes.BTC_SWAP, "x", size=1)
    with pytest.raises(TypeError, match=re.escape(
            "argument 'id': 'NoneType' object cannot be converted to 'PyString'")):
        context.cancel_order(Codes.BTC_SWAP, None)


@pytest.mark.parametrize(
    "changes, text",
    [
        (dict(code=Codes.ETH_SWAP), "交易对不存在: ETH_SWAP"),
        # The pair is checked before the direction, the direction before the amounts.
        (dict(code=Codes.HFUN, direction=Direction.Short), "交易对不存在: HFUN"),
        (dict(code=Codes.PURR, direction=Direction.Short, side=Side.Sell, size=0),
         "现货不支持做空. 交易对: PURR"),
        (dict(size=0), "参数错误. 交易对: BTC_SWAP, 数量: 0, 价格: 10"),
        (dict(size=-1), "参数错误. 交易对: BTC_SWAP, 数量: -1, 价格: 10"),
        # A negative zero is zero; the text shows the values as converted.
        (dict(size=Decimal("-0.0")), "参数错误. 交易对: BTC_SWAP, 数量: -0.0, 价格: 10"),
        (dict(size="1.50", price=0), "参数错误. 交易对: BTC_SWAP, 数量: 1.50, 价格: 0"),
    ],
)
def test_requests_that_can_never_be_valid_raise_runtime_error(context, changes, text):
    with pytest.raises(RuntimeError) as raised:
        context.place_order(**open_long(**changes))
    assert raised.value.args == (text,)
    assert len(book(context)) == 0 and len(book(context, Codes.PURR)) == 0


def test_cancelling_on_a_pair_outside_the_backtest_raises(context):
    with pytest.raises(RuntimeError) as raised:
        context.cancel_order(Codes.ETH_SWAP, "x")
    assert raised.value.args == ("交易对不存在: ETH_SWAP",)


def test_a_short_on_a_swap_reaches_the_engine(context):
    ok, order, message = context.place_order(Codes.BTC_SWAP, Direction.Short, Side.Sell, 1, 10)
    assert ok and message is None
    assert order.direction == Direction.Short


@pytest.mark.parametrize(
    "size, shown",
    [
        (1, "1"),                   # an int converts exactly
        (Decimal("1.0"), "1.0"),    # a Decimal keeps its scale
        ("1.0", "1.0"),             # and so does text
        (0.1, "0.1"),               # a float goes through its shortest text
        ("2.50E+1", "25"),          # scientific notation loses its trailing zeros
    ],
)
def test_sizes_convert_as_given(context, size, shown):
    ok, order, _ = context.place_order(**open_long(size=size))
    assert ok
    assert str(order.size) == shown


def test_an_admitted_order_comes_back_new_and_in_the_book(context):
    ok, order, message = context.place_order(
        Codes.BTC_SWAP, Direction.Long, Side.Buy, "2", "10.5", id="mine", remark="note")
    assert (ok, message) == (True, None)
    assert (order.id, order.remark, order.status) == ("mine", "note", OrderStatus.New)
    assert (order.code, order.direction, order.side) == (Codes.BTC_SWAP, Direction.Long, Side.Buy)
    assert order.create_time == context.time
    assert book(context)["mine"].size == Decimal(2)
    # The recomputation has run: (2 × 10.5) ÷ 10 of margin is held back.
    assert context.margin.frozen == Decimal("2.1")
    assert context.margin.avail == Decimal("97.9")


def test_an_order_without_id_gets_a_new_one(context):
    _, order, _ = context.place_order(**open_long())
    assert re.fullmatch(r"[0-9a-f]{12}7[0-9a-f]{3}[89ab][0-9a-f]{15}", order.id)
    assert order.remark is None
    assert list(book(context).keys()) == [order.id]


def test_a_refusal_is_returned_not_raised(context):
    assert context.place_order(Codes.PURR, Direction.Long, Side.Buy, 1, "100.01") == (
        False, None, "资金不足. 交易对: PURR, 数量: 1, 可用资金: 100, 所需资金: 100.01")
    assert context.place_order(Codes.PURR, Direction.Long, Side.Sell, 1, 5) == (
        False, None, "持仓不足. 交易对: PURR, 数量: 1, 可用持仓: 0")
    assert len(book(context, Codes.PURR)) == 0


def test_cancel_answers_with_a_pair(context):
    _, order, _ = context.place_order(**open_long(id="x"))
    assert context.cancel_order(Codes.BTC_SWAP, "x") == (True, None)
    assert order.status == OrderStatus.Cancel
    assert len(book(context)) == 0
    assert context.margin.frozen == 0
    assert context.cancel_order(Codes.BTC_SWAP, "x") == (
        False, "订单不存在. 交易对: BTC_SWAP, 订单id: x")


def test_on_order_hears_of_each_order_before_the_call_returns(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:55", "2024-01-01 00:01")

    def timer(self, timer):
        if timer == Timer.Minutely and "placed" not in self.calls:
            _, order, _ = self.context.place_order(**open_long(id="t"))
            self.calls.append("placed")
            self.context.cancel_order(Codes.BTC_SWAP, "t")
            self.calls.append("cancelled")

    def on_order(self, order):
        self.calls.append((order.id, order.status))

    strategy = recorder_with(__on_timer__=timer, __on_order__=on_order)
    bt = Backtest(strategy, None, "2024-01-01", "2024-01-01 00:01", PAIRS[1:], cash=100,
                  margin=100, history_size=5, log_level=QUIET)
    bt.launche()
    calls = last().calls
    start = calls.index(("t", OrderStatus.New))
    assert calls[start:start + 4] == [
        ("t", OrderStatus.New), "placed", ("t", OrderStatus.Cancel), "cancelled"]


def test_a_raising_on_order_raises_from_the_call_after_the_change():
    failure = KeyError("from the hook")

    def on_order(self, order):
        self.calls.append(("order", order.status))
        raise failure

    context = build(recorder_with(__on_order__=on_order)).context
    with pytest.raises(KeyError) as raised:
        context.place_order(**open_long(id="x"))
    assert raised.value is failure
    order = book(context)["x"]
    assert order.status == OrderStatus.New

    with pytest.raises(KeyError) as raised:
        context.cancel_order(Codes.BTC_SWAP, "x")
    assert raised.value is failure
    assert book(context)["x"] is None
    assert order.status == OrderStatus.Cancel
    assert last().calls[-2:] == [("order", OrderStatus.New), ("order", OrderStatus.Cancel)]


def test_on_order_may_enter_orders_itself():
    def on_order(self, order):
        self.calls.append(order.id)
        if order.id == "outer" and order.status == OrderStatus.New:
            assert self.context.place_order(**open_long(id="inner"))[0]
            assert self.context.cancel_order(Codes.BTC_SWAP, "outer") == (True, None)

    recorder = build(recorder_with(__on_order__=on_order))
    recorder.context.place_order(**open_long(id="outer"))
    assert recorder.calls[-3:] == ["outer", "inner", "outer"]
    assert list(book(recorder.context).keys()) == ["inner"]


def test_orders_can_be_placed_while_the_strategy_is_being_started():
    def inject_context(self, context):
        self.context = context
        context.place_order(**open_long(id="from inject"))

    def init(self, params):
        self.context.place_order(**open_long(id="from init"))

    recorder = build(recorder_with(__on_inject_context__=inject_context, __on_init__=init))
    assert list(book(recorder.context).keys()) == ["from inject", "from init"]
    assert [call[1].id for call in recorder.calls if isinstance(call, tuple)] == [
        "from inject", "from init"]


def test_the_calls_keep_no_reference_to_their_arguments(context):
    arguments = open_long(size=Decimal("0.5"), id="kept?", remark="kept?")
    before = {name: sys.getrefcount(value) for name, value in arguments.items()}
    for _ in range(100):
        context.place_order(**arguments)
        context.cancel_order(Codes.BTC_SWAP, arguments["id"])
        with pytest.raises(RuntimeError):
            context.place_order(**{**arguments, "price": 0})
    assert {name: sys.getrefcount(value) for name, value in arguments.items()} == before
