"""The exchange's steps: each pair's size and price steps, the context's rounding onto them, the
exchange_steps option that refuses orders off them, and size_for, each against values worked out
by hand from the pair's decimals (a size step of 10 ** -decimals; prices of at most five
significant digits and at most 6 (swaps) or 8 (spot) minus decimals fractional digits, whole
prices always)."""

import inspect
import re
import subprocess
import sys
from datetime import timedelta
from decimal import Decimal
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from candles import at, write_rows
from quorix import Backtest, Codes, Context, Direction, LogLevel, Side, Timer
from strategies import Recorder, last

QUIET = (LogLevel.Error, LogLevel.Error)
BEGIN, END = "2024-01-01", "2024-01-01 00:01"
# The opens of the priced run: a price with five integer digits, one with two, one below 1.
OPENS = {Codes.BTC_SWAP: "97000", Codes.HYPE_SWAP: "23.45", Codes.PURR: "0.2"}
PAIRS = [(Codes.PURR, 0, 0, 1), (Codes.BTC_SWAP, 0, 0, 10), (Codes.HYPE_SWAP, 0, 0, 10)]
CASH, MARGIN = 500, 1000


def build(**options):
    """A context before any run: no pair has a price yet."""
    Backtest(Recorder, None, BEGIN, END, PAIRS, cash=CASH, margin=MARGIN, log_level=QUIET,
             **options)
    return last().context


def priced(tmp_path, monkeypatch, **options):
    """A context after a run of two minutes at OPENS, each pair's last price its open."""
    monkeypatch.chdir(tmp_path)
    for code, open_ in OPENS.items():
        write_rows(code, at(BEGIN) - timedelta(minutes=1), [(open_, open_, open_, 10)] * 3)
    backtest = Backtest(Recorder, None, BEGIN, END, PAIRS, cash=CASH, margin=MARGIN,
                        history_size=1, log_level=QUIET, **options)
    backtest.launche()
    return last().context


def exact(value):
    """A Decimal's sign, digits and exponent, so that a step of 0.10 is not taken for 0.1."""
    assert isinstance(value, Decimal), value
    return value.as_tuple()


# ---- The steps of the catalogue ----

@pytest.mark.parametrize("code, size_step, price_step", [
    (Codes.BTC_SWAP, "0.00001", "0.1"),       # swap, 5 decimals: 6 - 5 price decimals
    (Codes.ETH_SWAP, "0.0001", "0.01"),       # swap, 4 decimals
    (Codes.HYPE_SWAP, "0.01", "0.0001"),      # swap, 2 decimals
    (Codes.DOGE_SWAP, "1", "0.000001"),       # swap without decimals: whole sizes
    (Codes.PURR, "1", "0.00000001"),          # spot without decimals: 8 price decimals
    (Codes.HFUN, "0.01", "0.000001"),         # spot, its coin's 2 decimals
    (Codes.UBTC, "0.00001", "0.001"),         # spot, 5 decimals: 8 - 5
])
def test_each_pair_has_the_steps_of_its_decimals(code, size_step, price_step):
    assert exact(code.size_step()) == exact(Decimal(size_step))
    assert exact(code.price_step()) == exact(Decimal(price_step))
    assert code.size_step() == Decimal(10) ** -code.decimals()


@pytest.mark.parametrize("code, price, step", [
    (Codes.BTC_SWAP, "97123.5", "1"),         # five integer digits leave no fractional one
    (Codes.BTC_SWAP, 123456, "1"),            # a whole price beyond five digits is taken
    (Codes.BTC_SWAP, "9712.35", "0.1"),       # four integer digits: one, the pair's limit too
    (Codes.HYPE_SWAP, "23.4567", "0.001"),    # two integer digits leave three
    (Codes.HYPE_SWAP, "0.123456", "0.0001"),  # five significant digits, held to the limit of 4
    (Codes.DOGE_SWAP, "0.123456", "0.00001"),  # five significant digits under the limit of 6
    (Codes.PURR, "0.0001234567", "0.00000001"),  # a spot pair's limit of 8
    (Codes.PURR, 0, "0.00000001"),            # no magnitude: the finest step
])
def test_the_price_step_follows_the_price(code, price, step):
    assert exact(code.price_step(price)) == exact(Decimal(step))
    assert exact(code.price_step(price=price)) == exact(Decimal(step))


def test_price_step_signature_and_errors():
    assert str(inspect.signature(Codes.BTC_SWAP.price_step)) == "(price=None)"
    assert str(inspect.signature(Codes.BTC_SWAP.size_step)) == "()"
    assert Codes.BTC_SWAP.price_step(None) == Decimal("0.1")
    with pytest.raises(ValueError, match=re.escape(
            "Codes.price_step: price must be 0 or more, got -1")):
        Codes.BTC_SWAP.price_step(-1)
    with pytest.raises(TypeError):
        Codes.BTC_SWAP.size_step(1)


# ---- Rounding onto the steps ----

@pytest.mark.parametrize("code, size, rounded", [
    (Codes.HYPE_SWAP, "231.073776", "231.07"),  # the sale that once went through unrounded
    (Codes.BTC_SWAP, "0.123456789", "0.12345"),  # cut, never rounded up
    (Codes.DOGE_SWAP, "10.9", "10"),            # a whole-size pair drops every decimal
    (Codes.DOGE_SWAP, 0.9, "0"),                # below one step: 0
    (Codes.HYPE_SWAP, "1.50", "1.50"),          # on the step: unchanged, its scale kept
    (Codes.PURR, 5, "5"),                       # an int on a whole-size pair
    (Codes.HYPE_SWAP, 0, "0"),                  # zero is on every step
    (Codes.HYPE_SWAP, Decimal("-0"), "-0"),     # and so is a negative zero
])
def test_round_size_cuts_toward_zero(code, size, rounded):
    context = build()
    assert exact(context.round_size(code, size)) == exact(Decimal(rounded))
    assert exact(context.round_size(code=code, size=size)) == exact(Decimal(rounded))


@pytest.mark.parametrize("code, price, buy, sell", [
    (Codes.BTC_SWAP, "97123.5", "97123", "97124"),     # six significant digits
    (Codes.BTC_SWAP, 97123, "97123", "97123"),         # on the step: unchanged
    (Codes.BTC_SWAP, "99999.5", "99999", "100000"),    # up carries into the next power of ten
    (Codes.BTC_SWAP, "9712.34", "9712.3", "9712.4"),   # the pair's one price decimal
    (Codes.HYPE_SWAP, "23.45678", "23.456", "23.457"),  # five significant digits
    (Codes.HYPE_SWAP, "23.4560", "23.4560", "23.4560"),  # on the step: unchanged
    (Codes.DOGE_SWAP, 0.1234567, "0.12345", "0.12346"),  # a float, through its shortest text
    (Codes.UBTC, "12.34567", "12.345", "12.346"),      # a spot pair's limit of 3
    (Codes.BTC_SWAP, "0.01", "0.0", "0.1"),            # below one step
    (Codes.BTC_SWAP, 0, "0", "0"),
])
def test_round_price_rounds_to_the_side_that_never_worsens_the_order(code, price, buy, sell):
    context = build()
    assert exact(context.round_price(code, price, Side.Buy)) == exact(Decimal(buy))
    assert exact(context.round_price(code, price, direction=Side.Sell)) == exact(Decimal(sell))


def test_rounding_signatures_and_errors():
    assert str(inspect.signature(Context.round_size)) == "(self, /, code, size)"
    assert str(inspect.signature(Context.round_price)) == "(self, /, code, price, direction)"
    context = build()
    cases = [
        (lambda: context.round_size(Codes.BTC_SWAP, "-0.1"), ValueError,
         "Context.round_size: size must be 0 or more, got -0.1"),
        (lambda: context.round_price(Codes.BTC_SWAP, -5, Side.Buy), ValueError,
         "Context.round_price: price must be 0 or more, got -5"),
        (lambda: context.round_size(Codes.BTC_SWAP, "abc"), ValueError,
         "Invalid decimal: unknown character"),
        (lambda: context.round_price(Codes.BTC_SWAP, 5, Direction.Long), TypeError,
         "argument 'direction': 'Direction' object cannot be converted to 'Side'"),
        (lambda: context.round_size("BTC_SWAP", 1), TypeError,
         "argument 'code': 'str' object cannot be converted to 'Codes'"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=re.escape(text)):
            call()


def test_rounding_needs_no_pair_of_the_backtest():
    """The steps are the catalogue's: a pair the backtest does not trade rounds as well."""
    assert exact(build().round_size(Codes.ETH_SWAP, "1.23456")) == exact(Decimal("1.2345"))


# ---- The exchange_steps option ----

def off_step(code, amount, value, step):
    return f"{amount}不符合交易所步长. 交易对: {code}, {amount}: {value}, 步长: {step}"


BTC, HYPE, PURR = Codes.BTC_SWAP, Codes.HYPE_SWAP, Codes.PURR
LONG, SHORT, BUY, SELL = Direction.Long, Direction.Short, Side.Buy, Side.Sell

# (method, arguments, refusal with exchange_steps=True or None when admitted)
REQUESTS = [
    ("place_order", (BTC, LONG, BUY, "0.123456", 10), off_step(BTC, "数量", "0.123456", "0.00001")),
    ("place_order", (BTC, LONG, BUY, "0.12345", "10.05"), off_step(BTC, "价格", "10.05", "0.1")),
    # The five significant digits: 97123.5 has six, and the steps come before the account (the
    # margin could not carry this order either).
    ("place_order", (BTC, LONG, BUY, "0.00001", "97123.5"),
     off_step(BTC, "价格", "97123.5", "1")),
    ("place_order", (PURR, LONG, BUY, "1.5", "0.1"), off_step(PURR, "数量", "1.5", "1")),
    # The sale of 231.073776 HYPE: the exchange takes two decimals.
    ("place_order", (HYPE, SHORT, SELL, "231.073776", "23.45"),
     off_step(HYPE, "数量", "231.073776", "0.01")),
    ("place_stop_order", (BTC, SHORT, SELL, 1, "10.05"), off_step(BTC, "触发价", "10.05", "0.1")),
    ("place_stop_order", (BTC, SHORT, SELL, "1", "10", "9.95"),
     off_step(BTC, "价格", "9.95", "0.1")),
    ("place_stop_order", (BTC, SHORT, SELL, "1.000001", "10"),
     off_step(BTC, "数量", "1.000001", "0.00001")),
    # On the steps: admitted either way, with trailing zeros and a whole price beyond five digits.
    ("place_order", (BTC, LONG, BUY, "0.12340", "10.0"), None),
    ("place_order", (BTC, LONG, BUY, "0.00001", "123456"), None),
    ("place_order", (PURR, LONG, BUY, 2, "0.00012345"), None),
    ("place_stop_order", (BTC, SHORT, SELL, "0.5", "10", "9.9"), None),
]


@pytest.mark.parametrize("method, arguments, refusal", REQUESTS)
def test_exchange_steps_refuses_orders_off_the_steps(method, arguments, refusal):
    context = build(exchange_steps=True)
    code = arguments[0]
    before = len(context.symbols[code].position.orders)
    accepted, order, message = getattr(context, method)(*arguments)
    if refusal is None:
        assert accepted and order is not None and message is None
        return
    assert (accepted, order, message) == (False, None, refusal)
    assert len(context.symbols[code].position.orders) == before
    assert len(context.symbols[code].position.stop_orders) == 0
    assert [call for call in last().calls if call[0] == "order"] == []


@pytest.mark.parametrize("method, arguments, refusal",
                         [request for request in REQUESTS if request[2] is not None
                          and "97123.5" not in request[1]])
def test_without_the_option_orders_off_the_steps_are_admitted_as_before(method, arguments,
                                                                        refusal):
    for options in ({}, {"exchange_steps": False}):
        accepted, order, message = getattr(build(**options), method)(*arguments)
        assert accepted and message is None
        assert order.size == Decimal(str(arguments[3]))


def test_exchange_steps_also_checks_a_market_orders_size(tmp_path, monkeypatch):
    context = priced(tmp_path, monkeypatch, exchange_steps=True)
    assert context.place_market_order(Codes.HYPE_SWAP, LONG, BUY, "2.345") == (
        False, None, off_step(Codes.HYPE_SWAP, "数量", "2.345", "0.01"))
    # The market order's price is the open, which the rule does not bind.
    accepted, order, _ = context.place_market_order(Codes.HYPE_SWAP, LONG, BUY, "2.34")
    assert accepted and order.price == Decimal("23.45")


def test_exchange_steps_must_be_a_bool():
    with pytest.raises(TypeError, match=re.escape(
            "argument 'exchange_steps': 'int' object cannot be converted to 'bool'")):
        build(exchange_steps=1)


class OffStepBuyer(Recorder):
    """Buys 0.123456 BTC_SWAP at its first minute with a limit far above the open, as the sale
    of 231.073776 HYPE did: more decimals than the exchange takes."""

    def __on_timer__(self, timer):
        super().__on_timer__(timer)
        if timer == Timer.Minutely and self.context.time == at(BEGIN):
            self.outcome = self.context.place_order(BTC, LONG, BUY, "0.123456", 200000)


@pytest.mark.parametrize("options, filled", [({}, ["0.123456"]),
                                             ({"exchange_steps": True}, [])])
def test_a_run_with_an_off_step_size_fills_unless_the_option_is_on(tmp_path, monkeypatch,
                                                                  options, filled):
    monkeypatch.chdir(tmp_path)
    write_rows(BTC, at(BEGIN) - timedelta(minutes=1), [("97000", "97000", "97000", 10)] * 3)
    backtest = Backtest(OffStepBuyer, None, BEGIN, END, [(BTC, 0, 0, 10)], margin=MARGIN * 10,
                        history_size=1, log_level=QUIET, **options)
    backtest.launche()
    assert [str(size) for size in backtest.result().fills.column("size").to_pylist()] == filled
    accepted, _, message = last().outcome
    assert accepted == (not options)
    assert message == (off_step(BTC, "数量", "0.123456", "0.00001") if options else None)


COMMAND = ["--begin", BEGIN, "--end", END, "--history", "1", "--pair", "BTC_SWAP:0:0:10",
           "--margin", "10000", "--log-level", "error"]


@pytest.fixture
def buyer_folder(tmp_path):
    """A folder with a strategy file of OffStepBuyer and BTC_SWAP's candles, opens of 97000."""
    (tmp_path / "buyer.py").write_text(
        f"import sys\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        "import test_exchange_steps\n\n\n"
        "class Buyer(test_exchange_steps.OffStepBuyer):\n    pass\n")
    write_rows(BTC, at(BEGIN) - timedelta(minutes=1), [("97000", "97000", "97000", 10)] * 3,
               folder=tmp_path)
    return tmp_path


def quorix(folder, *args):
    done = subprocess.run([sys.executable, "-m", "quorix", *args], cwd=folder,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize("flags, fills", [([], 1), (["--exchange-steps"], 0)])
def test_quorix_run_and_sweep_pass_exchange_steps(buyer_folder, flags, fills):
    quorix(buyer_folder, "run", "buyer.py", *COMMAND, "--out", "run", *flags)
    sizes = pq.read_table(buyer_folder / "run" / "fills.parquet").column("size").to_pylist()
    assert sizes == [Decimal("0.123456")] * fills

    done = quorix(buyer_folder, "sweep", "buyer.py", "--grid", '{"x": [1]}', *COMMAND,
                  "--metric", "total_return", "--backend", "serial", "--out", "sweep", *flags)
    assert pq.read_table(buyer_folder / "sweep" / "sweep.parquet").column("fills").to_pylist() == [
        fills]
    # The command line that runs the best run alone gives the flag again.
    assert done.stdout.splitlines()[-1].endswith(" --exchange-steps") == bool(flags)


# ---- size_for ----

@pytest.mark.parametrize("code, amounts, size", [
    # notional / price: 1000 / 97000 = 0.0103092..., cut to 5 decimals
    (Codes.BTC_SWAP, dict(notional=1000), "0.01030"),
    # equity 1500 (cash 500 + margin 1000) x 0.5 / 97000 = 0.0077319...
    (Codes.BTC_SWAP, dict(equity_fraction="0.5"), "0.00773"),
    # risk / |price - stop|: 100 / 1000, a long's stop below and a short's above
    (Codes.BTC_SWAP, dict(risk=100, stop=96000), "0.1"),
    (Codes.BTC_SWAP, dict(risk=100, stop=98000), "0.1"),
    # 100 / 23.45 = 4.2643...
    (Codes.HYPE_SWAP, dict(notional=100), "4.26"),
    # 10 / (23.45 - 23.40) = 200, exact
    (Codes.HYPE_SWAP, dict(risk=10, stop="23.40"), "200"),
    # 1 / 0.2 = 5 on a whole-size spot pair; 0.1 / 0.2 = 0.5 is below one step
    (Codes.PURR, dict(notional=1), "5"),
    (Codes.PURR, dict(notional="0.1"), "0"),
    # 0.5 / 97000 is below BTC_SWAP's step: 0 at the step's scale
    (Codes.BTC_SWAP, dict(notional="0.5"), "0.00000"),
    # None is the same as leaving an argument out
    (Codes.BTC_SWAP, dict(notional=1000, risk=None, stop=None), "0.01030"),
])
def test_size_for_spends_or_risks_no_more_than_asked(tmp_path, monkeypatch, code, amounts, size):
    context = priced(tmp_path, monkeypatch)
    assert context.get_equity() == CASH + MARGIN
    assert exact(context.size_for(code, **amounts)) == exact(Decimal(size))


SIZE_FOR_ERRORS = [
    ({}, ValueError, "Context.size_for: give one of notional, equity_fraction or risk"),
    (dict(notional=None), ValueError,
     "Context.size_for: give one of notional, equity_fraction or risk"),
    (dict(notional=1, risk=1, stop=1), ValueError,
     "Context.size_for: give only one of notional, equity_fraction or risk, got notional and risk"),
    (dict(notional=1, equity_fraction=1, risk=1), ValueError,
     "Context.size_for: give only one of notional, equity_fraction or risk, got notional, "
     "equity_fraction and risk"),
    (dict(notional=1, stop=90000), ValueError, "Context.size_for: stop goes with risk only"),
    (dict(risk=1), ValueError, "Context.size_for: risk needs a stop"),
    (dict(notional=0), ValueError, "Context.size_for: notional must be above 0, got 0"),
    (dict(equity_fraction="-0.1"), ValueError,
     "Context.size_for: equity_fraction must be above 0, got -0.1"),
    (dict(risk=-5, stop=90000), ValueError, "Context.size_for: risk must be above 0, got -5"),
    (dict(risk=5, stop=0), ValueError, "Context.size_for: stop must be above 0, got 0"),
    (dict(risk=5, stop="97000.0"), ValueError,
     "Context.size_for: stop must differ from the price of BTC_SWAP, 97000"),
    (dict(notional="abc"), ValueError, "Invalid decimal: unknown character"),
]


@pytest.mark.parametrize("amounts, error, text", SIZE_FOR_ERRORS)
def test_size_for_errors(tmp_path, monkeypatch, amounts, error, text):
    context = priced(tmp_path, monkeypatch)
    with pytest.raises(error, match=re.escape(text)):
        context.size_for(Codes.BTC_SWAP, **amounts)


def test_size_for_needs_a_pair_of_the_backtest_with_a_price(tmp_path, monkeypatch):
    assert str(inspect.signature(Context.size_for)) == (
        "(self, /, code, *, notional=None, equity_fraction=None, risk=None, stop=None)")
    with pytest.raises(RuntimeError, match=re.escape(
            "Context.size_for: BTC_SWAP has no price before its first minute")):
        build().size_for(Codes.BTC_SWAP, notional=100)
    context = priced(tmp_path, monkeypatch)
    with pytest.raises(RuntimeError, match=re.escape("交易对不存在: ETH_SWAP")):
        context.size_for(Codes.ETH_SWAP, notional=100)
    with pytest.raises(TypeError, match=re.escape(
            "Context.size_for() takes 1 positional argument but 2 were given")):
        context.size_for(Codes.BTC_SWAP, 100)
