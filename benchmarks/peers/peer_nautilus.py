"""nautilus_trader: the empty strategy and the crossover on the candles as one-minute bars.

The bars and the instrument are made outside the timed part: the DataFrame's rows become Bar
objects (as nautilus's BarDataWrangler makes them) of a linear perpetual like Binance's BTCUSDT
(the test kit's, with no fees), each bar stamped at its minute's end. The timed run is the BacktestEngine with its
venue (a netting margin account), the instrument, the bars and the strategy, and engine.run().
Logging is bypassed. The strategies subscribe to the bars; the averages are nautilus's
SimpleMovingAverage indicators registered for the bars. A market order placed in on_bar fills at
the bar's close, which in the generated candles is the next minute's open.
"""

from __future__ import annotations

from dataclasses import dataclass
from decimal import Decimal

import nautilus_trader
import pandas as pd
from nautilus_trader.backtest.engine import BacktestEngine, BacktestEngineConfig
from nautilus_trader.config import LoggingConfig, StrategyConfig
from nautilus_trader.indicators import SimpleMovingAverage
from nautilus_trader.model.currencies import USDT
from nautilus_trader.model.data import Bar, BarType
from nautilus_trader.model.enums import AccountType, OmsType, OrderSide, OrderStatus
from nautilus_trader.model.identifiers import Venue
from nautilus_trader.model.instruments import CryptoPerpetual
from nautilus_trader.model.objects import Money, Price, Quantity
from nautilus_trader.test_kit.providers import TestInstrumentProvider
from nautilus_trader.trading.strategy import Strategy

from candles import Span, frame
from crossover import CASH, FAST, SIZE, SLOW

NAME = "nautilus_trader"
VERSION = nautilus_trader.__version__


class Config(StrategyConfig, frozen=True):
    bar_type: BarType


class Empty(Strategy):
    def __init__(self, config: Config):
        super().__init__(config)

    def on_start(self):
        self.subscribe_bars(self.config.bar_type)

    def on_bar(self, bar: Bar):
        pass


class Crossover(Strategy):
    def __init__(self, config: Config):
        super().__init__(config)
        self.fast = SimpleMovingAverage(FAST)
        self.slow = SimpleMovingAverage(SLOW)
        self.previous: tuple[float, float] | None = None
        self.holding = False
        self.size: Quantity | None = None

    def on_start(self):
        self.size = self.cache.instrument(self.config.bar_type.instrument_id).make_qty(SIZE)
        self.register_indicator_for_bars(self.config.bar_type, self.fast)
        self.register_indicator_for_bars(self.config.bar_type, self.slow)
        self.subscribe_bars(self.config.bar_type)

    def on_bar(self, bar: Bar):
        if not self.slow.initialized:
            return
        fast, slow = self.fast.value, self.slow.value
        previous, self.previous = self.previous, (fast, slow)
        if previous is None:
            return
        if fast > slow and previous[0] <= previous[1] and not self.holding:
            self.trade(OrderSide.BUY)
            self.holding = True
        elif fast < slow and previous[0] >= previous[1] and self.holding:
            self.trade(OrderSide.SELL)
            self.holding = False

    def trade(self, side: OrderSide):
        order = self.order_factory.market(self.config.bar_type.instrument_id, side, self.size)
        self.submit_order(order)


STRATEGIES = {"empty": Empty, "crossover": Crossover}


@dataclass
class Input:
    instrument: CryptoPerpetual
    bar_type: BarType
    bars: list[Bar]


def instrument() -> CryptoPerpetual:
    """The test kit's BTCUSDT perpetual with its fees set to nothing."""
    model = TestInstrumentProvider.btcusdt_perp_binance()
    return CryptoPerpetual(
        instrument_id=model.id, raw_symbol=model.raw_symbol, base_currency=model.base_currency,
        quote_currency=model.quote_currency, settlement_currency=model.settlement_currency,
        is_inverse=model.is_inverse, price_precision=model.price_precision,
        price_increment=model.price_increment, size_precision=model.size_precision,
        size_increment=model.size_increment, max_quantity=model.max_quantity,
        min_quantity=model.min_quantity, max_notional=None, min_notional=model.min_notional,
        max_price=model.max_price, min_price=model.min_price, margin_init=model.margin_init,
        margin_maint=model.margin_maint, maker_fee=Decimal(0), taker_fee=Decimal(0),
        ts_event=0, ts_init=0)


def prepare(span: Span) -> Input:
    perpetual = instrument()
    bar_type = BarType.from_str(f"{perpetual.id}-1-MINUTE-LAST-EXTERNAL")
    df = frame(span)
    ends = (df.index + pd.Timedelta(minutes=1)).as_unit("ns").asi8  # a bar ends its minute
    prices, sizes = perpetual.price_precision, perpetual.size_precision
    # BarDataWrangler builds each bar the same way, but takes a writable view of DataFrame.values,
    # which pandas 3 hands out read-only.
    bars = [Bar(bar_type, Price(o, prices), Price(h, prices), Price(lo, prices), Price(c, prices),
                Quantity(v, sizes), int(end), int(end))
            for o, h, lo, c, v, end in zip(df["open"].tolist(), df["high"].tolist(),
                                           df["low"].tolist(), df["close"].tolist(),
                                           df["volume"].tolist(), ends)]
    return Input(perpetual, bar_type, bars)


def run(data: Input, strategy: str) -> int:
    """One backtest over the bars; returns the number of fills."""
    engine = BacktestEngine(BacktestEngineConfig(
        logging=LoggingConfig(bypass_logging=True, log_level="ERROR")))
    try:
        engine.add_venue(venue=Venue("BINANCE"), oms_type=OmsType.NETTING,
                         account_type=AccountType.MARGIN, base_currency=None,
                         starting_balances=[Money(CASH, USDT)])
        engine.add_instrument(data.instrument)
        engine.add_data(data.bars)
        engine.add_strategy(STRATEGIES[strategy](Config(bar_type=data.bar_type)))
        engine.run()
        return sum(order.status == OrderStatus.FILLED for order in engine.cache.orders())
    finally:
        engine.dispose()
