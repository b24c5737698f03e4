"""Options of market realism, each checked against amounts worked out by hand: with the option
off, the same script runs as the engine's own rule says."""

from datetime import timedelta
from decimal import Decimal

import pytest

from candles import at, write_rows
from quorix import Backtest, Codes, Direction, LogLevel, OrderStatus, Side, Strategy, Timer

SWAP = Codes.BTC_SWAP
TAKER, MAKER = Decimal("0.0005"), Decimal("0.0002")
BEGIN = "2024-01-01"
HISTORY = 1


def write(candles):
    """BTC_SWAP's file from (open, high, low) per minute from BEGIN on, after one history row."""
    rows = [candles[0]] * HISTORY + candles
    write_rows(SWAP, at(BEGIN) - timedelta(minutes=HISTORY), [(*row, 10) for row in rows])


class Dipper(Strategy):
    """Rests a buy at 98 from the first minute, and once long, a sale at 103."""

    def __init__(self):
        self.fills = []

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        position = self.context.symbols[SWAP].position
        if self.context.time == at(BEGIN):
            self.context.place_order(SWAP, Direction.Long, Side.Buy, 1, 98)
        elif position.long.size.total and not position.orders:
            self.context.place_order(SWAP, Direction.Long, Side.Sell, 1, 103)

    def __on_order__(self, order):
        if order.status == OrderStatus.Complete:
            self.fills.append((self.context.time.minute, order.side, order.deal_price,
                               order.deal_fee))


CANDLES = [  # (open, high, low)
    ("100", "101", "99"),
    ("100", "100.5", "97"),     # the buy's first test: the low reaches 98, but it has not rested
    ("101", "101.5", "97.5"),   # resting: the low reaches 98, the open does not
    ("102", "103.5", "101"),    # the sale's first test: above 103 inside the candle only
    ("101", "103", "100"),      # resting: the high reaches 103 exactly
]


@pytest.mark.parametrize("model", ["open", "range"])
def test_the_range_model_fills_resting_orders_at_their_limit_inside_the_candle(
        tmp_path, monkeypatch, model):
    monkeypatch.chdir(tmp_path)
    write([tuple(Decimal(p) for p in row) for row in CANDLES])
    strategies = []

    def make():
        strategies.append(Dipper())
        return strategies[-1]

    options = {} if model == "open" else {"fill_model": "range"}
    bt = Backtest(make, None, BEGIN, f"2024-01-01 00:0{len(CANDLES) - 1}", [(SWAP, TAKER, MAKER, 10)],
                  cash=0, margin=1000, history_size=HISTORY,
                  log_level=(LogLevel.Error, LogLevel.Error), **options)
    bt.launche()
    strategy = strategies[0]
    if model == "open":
        assert strategy.fills == []         # no open ever reaches 98
        assert strategy.context.margin.total == 1000
        return
    buy_fee, sell_fee = Decimal("98") * MAKER, Decimal("103") * MAKER
    assert strategy.fills == [(2, Side.Buy, Decimal(98), buy_fee),
                              (4, Side.Sell, Decimal(103), sell_fee)]
    assert strategy.context.margin.total == 1000 - buy_fee + (103 - 98) - sell_fee
    fills = bt.result().fills.to_pylist()
    assert [(row["price"], row["liquidity"]) for row in fills] == [(98, "maker"), (103, "maker")]


@pytest.mark.parametrize("model", ["open", "range"])
def test_a_candle_whose_high_is_below_its_low_stops_a_range_run_at_its_minute(
        tmp_path, monkeypatch, model):
    """Its low of 95 would fill the resting buy at 98 though no trade could lie in such a
    candle: the range model refuses the minute; the open model never reads it."""
    monkeypatch.chdir(tmp_path)
    write([tuple(Decimal(p) for p in row)
           for row in [("100", "101", "99"), ("100", "101", "99"), ("100", "90", "95"),
                       ("100", "101", "99")]])
    strategies = []

    def make():
        strategies.append(Dipper())
        return strategies[-1]

    options = {} if model == "open" else {"fill_model": "range"}
    bt = Backtest(make, None, BEGIN, "2024-01-01 00:03", [(SWAP, TAKER, MAKER, 10)], cash=0,
                  margin=1000, history_size=HISTORY, log_level=(LogLevel.Error, LogLevel.Error),
                  **options)
    if model == "open":
        bt.launche()
        assert bt.offset == HISTORY + 4
    else:
        with pytest.raises(RuntimeError) as raised:
            bt.launche()
        assert raised.value.args == ("最高价低于最低价. 交易对: BTC_SWAP, 最高价: 90, 最低价: 95",)
        assert bt.offset == HISTORY + 2         # the minutes before it ran
    assert strategies[0].fills == []


def test_a_fill_model_other_than_open_or_range_is_refused():
    with pytest.raises(ValueError, match="argument 'fill_model': expected 'open' or 'range', "
                                         "got 'close'"):
        Backtest(Dipper, None, BEGIN, "2024-01-02", [], fill_model="close")
    with pytest.raises(TypeError, match="argument 'fill_model'"):
        Backtest(Dipper, None, BEGIN, "2024-01-02", [], fill_model=1)


def test_every_option_off_runs_the_demo_strategy_exactly_as_without_options(tmp_path,
                                                                            monkeypatch):
    from pathlib import Path

    examples = Path(__file__).resolve().parents[2] / "examples"
    monkeypatch.syspath_prepend(str(examples))
    import generate_data
    import moving_average

    generate_data.generate(tmp_path, generate_data.SAMPLE_PAIRS[:4], "2023-12-31 12:00",
                           "2024-01-04")
    symbols = [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20),
               (Codes.PURR, Decimal("0.0007"), Decimal("0.0002"), 1)]
    results = []
    every_option_off = {"slippage": 0, "fill_model": "open", "liquidation": False,
                        "funding": False, "volume_limit": None}
    for options in ({}, every_option_off):
        bt = Backtest(moving_average.MovingAverageCrossover, {"fast": 3, "slow": 8, "wait": 2},
                      "2024-01-01", "2024-01-03", symbols, history_size=12 * 60,
                      log_level=(LogLevel.Error, LogLevel.Error), data_dir=tmp_path / "data",
                      **options)
        bt.launche()
        results.append(bt.result())
    plain, explicit = results
    assert len(plain.fills) > 0
    assert plain.equity.equals(explicit.equity)
    # Order ids are new for every run; everything else is the same.
    for name in ("fills", "orders", "trades"):
        table, other = getattr(plain, name), getattr(explicit, name)
        if "order_id" in table.column_names:
            table, other = table.drop(["order_id"]), other.drop(["order_id"])
        assert table.equals(other), name
    assert plain.stats() == explicit.stats()


class AllIn(Strategy):
    """Goes long 19 at 100 with 100 of margin at 20×, and rests a take-profit sale of 5."""

    def __init__(self):
        self.orders = []

    def __on_timer__(self, timer):
        if timer == Timer.Minutely and self.context.time == at(BEGIN):
            self.context.place_order(SWAP, Direction.Long, Side.Buy, 19, 101)
        elif timer == Timer.Minutely and self.context.time == at(BEGIN) + timedelta(minutes=1):
            self.context.place_order(SWAP, Direction.Long, Side.Sell, 5, 120, id="take-profit")

    def __on_order__(self, order):
        self.orders.append((order.id, order.side, order.status))


@pytest.mark.parametrize("liquidation", [False, True])
def test_liquidation_closes_every_swap_side_below_the_maintenance_margin(tmp_path, monkeypatch,
                                                                          liquidation, capfd):
    monkeypatch.chdir(tmp_path)
    opens = ["100", "100", "98", "96", "95.9", "95"]
    write([(Decimal(p), Decimal(p), Decimal(p)) for p in opens])
    strategies = []

    def make():
        strategies.append(AllIn())
        return strategies[-1]

    bt = Backtest(make, None, BEGIN, f"2024-01-01 00:0{len(opens) - 1}",
                  [(SWAP, TAKER, MAKER, 20)], cash=0, margin=100, history_size=HISTORY,
                  log_level=(LogLevel.Warn, LogLevel.Error), liquidation=liquidation)
    bt.launche()
    context = strategies[0].context
    entry_fee = Decimal(100) * 19 * TAKER
    if not liquidation:
        # Held through the fall: 100 − fee + 19 × (95 − 100) of equity, below any maintenance.
        assert context.symbols[SWAP].position.long.size.total == 19
        assert context.get_equity() == 100 - entry_fee + 19 * (95 - 100)
        return
    # At 96: equity 99.05 − 76 = 23.05 ≥ 19 × 96 / 80 = 22.8. At 95.9: 21.15 < 22.7762...
    exit_fee = Decimal("95.9") * 19 * TAKER
    assert context.margin.total == 100 - entry_fee + Decimal("-4.1") * 19 - exit_fee
    assert context.symbols[SWAP].position.long.size.total == 0
    # The take-profit is cancelled first; then the close is admitted and filled at once.
    reported = [(order_id == "take-profit", side, status)
                for order_id, side, status in strategies[0].orders]
    assert reported == [(False, Side.Buy, OrderStatus.New), (False, Side.Buy, OrderStatus.Complete),
                        (True, Side.Sell, OrderStatus.New), (True, Side.Sell, OrderStatus.Pending),
                        (True, Side.Sell, OrderStatus.Cancel),
                        (False, Side.Sell, OrderStatus.New), (False, Side.Sell, OrderStatus.Complete)]
    fills = bt.result().fills.to_pylist()
    assert [(row["price"], row["liquidation"], row["remark"]) for row in fills] == [
        (100, False, None), (Decimal("95.9"), True, "liquidation")]
    assert fills[-1]["time"] == at(BEGIN) + timedelta(minutes=4)
    assert "保证金不足, 强制平仓. 保证金: 21.15" in capfd.readouterr().out


def test_liquidation_holds_swap_leverage_to_the_pairs_maximum():
    with pytest.raises(RuntimeError) as refused:
        Backtest(AllIn, None, BEGIN, "2024-01-02", [(SWAP, TAKER, MAKER, 41)], liquidation=True)
    assert refused.value.args == ("杠杆倍数超过交易对上限. 交易对: BTC_SWAP, 杠杆倍数: 41, "
                                  "最大杠杆倍数: 40",)
    Backtest(AllIn, None, BEGIN, "2024-01-02", [(SWAP, TAKER, MAKER, 40)], liquidation=True)
    Backtest(AllIn, None, BEGIN, "2024-01-02", [(SWAP, TAKER, MAKER, 41)])
    with pytest.raises(TypeError, match="argument 'liquidation'"):
        Backtest(AllIn, None, BEGIN, "2024-01-02", [], liquidation=1)
