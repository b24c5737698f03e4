"""The run of a backtest: the minute steps, prices, timers, hooks, failures, a second launch."""

from decimal import Decimal

import pytest

from candles import open_of, write_candles
from quorix import Backtest, Codes, Direction, LogLevel, Side, Timer
from strategies import Recorder, last, recorder_with

QUIET = (LogLevel.Error, LogLevel.Error)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def run(symbols, begin="2024-01-01", end="2024-01-01 00:03", history_size=5, strategy=Recorder):
    bt = Backtest(strategy, None, begin, end, [(code, 0, 0, 1) for code in symbols],
                  history_size=history_size, log_level=QUIET)
    bt.launche()
    return bt, last()


def steps(recorder):
    return [call for call in recorder.calls if call not in ("inject_context", "inject_backtest", "init")]


def test_four_steps_with_their_timers_then_stop():
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:55", "2024-01-01 00:03")
    bt, recorder = run([Codes.BTC_SWAP])
    history = [("history_candle", Codes.BTC_SWAP)]
    minute = ["tick", ("timer", Timer.Minutely)]
    assert steps(recorder) == (
        history
        + ["tick", ("timer", Timer.Minutely), ("timer", Timer.Hourly), ("timer", Timer.Daily)]
        + minute * 3
        + ["stop"]
    )
    assert bt.offset == 5 + 4
    # After the run the context shows the last step: its time and the open of its candle.
    context = recorder.context
    assert context.time == bt.end
    assert context.symbols[Codes.BTC_SWAP].last_price == Decimal(open_of(5 + 3))


def test_each_step_sees_its_time_and_the_open_of_its_candle():
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:58", "2024-01-01 00:02")
    write_candles(Codes.PURR, "2023-12-31 23:58", "2024-01-01 00:02")
    seen = []

    def tick(self):
        seen.append((self.context.time.minute,
                     [str(self.context.symbols[c].last_price) for c in (Codes.BTC_SWAP, Codes.PURR)]))

    run([Codes.BTC_SWAP, Codes.PURR], end="2024-01-01 00:02", history_size=2,
        strategy=recorder_with(__on_backtest_tick__=tick))
    # Row 2 of the window is the candle at begin; the open of file row i is 100 + i/4.
    assert seen == [(0, ["100.5", "100.5"]), (1, ["100.75", "100.75"]), (2, ["101", "101"])]


@pytest.mark.parametrize(
    "begin, end, timers",
    [
        # 01:00 at +08:00: on the hour, not midnight.
        ("2024-01-01 01:00", "2024-01-01 01:01",
         [[Timer.Minutely, Timer.Hourly], [Timer.Minutely]]),
        # Midnight at +08:00 is 16:00 UTC; the seconds within the minute play no part.
        ("2024-01-01 23:59:30", "2024-01-02 00:00:30",
         [[Timer.Minutely], [Timer.Minutely, Timer.Hourly, Timer.Daily]]),
        ("2024-01-01 00:30", "2024-01-01 00:31", [[Timer.Minutely], [Timer.Minutely]]),
    ],
)
def test_timers_follow_the_clock_at_plus_eight(begin, end, timers):
    _, recorder = run([], begin=begin, end=end)
    per_step = []
    for call in steps(recorder):
        if call == "tick":
            per_step.append([])
        elif call[0] == "timer":
            per_step[-1].append(call[1])
    assert per_step == timers


def test_an_end_inside_a_minute_takes_the_same_steps():
    _, recorder = run([], end="2024-01-01 00:03:30")
    assert steps(recorder).count("tick") == 4


def test_no_symbols_still_steps_every_minute():
    bt, recorder = run([], end="2024-01-01 01:00")
    assert steps(recorder).count("tick") == 61
    assert bt.offset == 5 + 61


def test_a_nan_open_stops_at_its_step():
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:55", "2024-01-01 00:03", nan_open_at=[5 + 2])
    bt = Backtest(Recorder, None, "2024-01-01", "2024-01-01 00:03", [(Codes.BTC_SWAP, 0, 0, 1)],
                  history_size=5, log_level=QUIET)
    with pytest.raises(RuntimeError) as raised:
        bt.launche()
    assert raised.value.args == ("开盘价转换失败. 交易对: BTC_SWAP, 开盘价: NaN",)
    recorder = last()
    assert steps(recorder).count("tick") == 2 and "stop" not in recorder.calls
    assert bt.offset == 5 + 2


@pytest.mark.parametrize("holding", [False, True], ids=["flat", "holding"])
@pytest.mark.parametrize("bad_open, shown", [
    (float("nan"), "NaN"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (1e30, "1" + "0" * 30),  # beyond the 96 bits of a Decimal
])
def test_an_open_without_a_decimal_stops_at_its_step_whether_or_not_the_pair_is_held(
        bad_open, shown, holding):
    # A pair that holds nothing has its price converted only when something reads it; one with a
    # position is converted at once. Both must refuse the same opens, at the same minute.
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:55", "2024-01-01 00:06",
                  opens_at={5 + 3: bad_open})

    def tick(self):
        self.calls.append("tick")
        if holding and self.calls.count("tick") == 1:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, 1, 1000)

    bt = Backtest(recorder_with(__on_backtest_tick__=tick), None, "2024-01-01",
                  "2024-01-01 00:06", [(Codes.BTC_SWAP, 0, 0, 1)], history_size=5,
                  log_level=QUIET)
    with pytest.raises(RuntimeError) as raised:
        bt.launche()
    assert raised.value.args == (f"开盘价转换失败. 交易对: BTC_SWAP, 开盘价: {shown}",)
    held = last().context.symbols[Codes.BTC_SWAP].position.long.size.total
    assert held == (1 if holding else 0)
    assert bt.offset == 5 + 3


def test_prices_of_pairs_that_hold_nothing_and_of_held_ones_are_the_opens():
    # One pair is bought in the first minute and sold in the third, the other never traded: both
    # read back every minute's open, and the held pair's profit follows its price.
    for code in (Codes.BTC_SWAP, Codes.PURR):
        write_candles(code, "2023-12-31 23:55", "2024-01-01 00:05")
    seen = []

    def tick(self):
        minute = len(seen)
        symbols = self.context.symbols
        seen.append((symbols[Codes.BTC_SWAP].last_price, symbols[Codes.PURR].last_price,
                     symbols[Codes.BTC_SWAP].position.pnl))
        if minute == 0:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, 2, 400)
        elif minute == 2:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Sell, 2, 1)

    bt = Backtest(recorder_with(__on_backtest_tick__=tick), None, "2024-01-01",
                  "2024-01-01 00:05", [(Codes.BTC_SWAP, 0, 0, 1), (Codes.PURR, 0, 0, 1)],
                  history_size=5, log_level=QUIET)
    bt.launche()
    opens = [Decimal(open_of(5 + minute)) for minute in range(6)]
    entry = opens[1]  # filled at the second minute's open
    assert [(swap, spot) for swap, spot, _ in seen] == list(zip(opens, opens))
    assert [pnl for _, _, pnl in seen] == [0, 0, 2 * (opens[2] - entry), 0, 0, 0]


def test_opens_far_into_a_long_run_reach_their_minutes_and_a_late_nan_stops_at_its_own():
    # Long enough that the opens are read well past the first few hundred rows of the table.
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:55", "2024-01-01 20:00", nan_open_at=[5 + 1100])
    seen = []

    def tick(self):
        seen.append(self.context.symbols[Codes.BTC_SWAP].last_price)

    bt = Backtest(recorder_with(__on_backtest_tick__=tick), None, "2024-01-01", "2024-01-01 20:00",
                  [(Codes.BTC_SWAP, 0, 0, 1)], history_size=5, log_level=QUIET)
    with pytest.raises(RuntimeError) as raised:
        bt.launche()
    assert raised.value.args == ("开盘价转换失败. 交易对: BTC_SWAP, 开盘价: NaN",)
    assert seen == [Decimal(open_of(5 + minute)) for minute in range(1100)]
    assert bt.offset == 5 + 1100


def test_a_hook_raising_mid_run_propagates_and_skips_stop():
    failure = RuntimeError("stop")

    def tick(self):
        self.calls.append("tick")
        if self.calls.count("tick") == 3:
            raise failure

    bt = Backtest(recorder_with(__on_backtest_tick__=tick), None, "2024-01-01", "2024-01-01 00:10",
                  [], history_size=5, log_level=QUIET)
    with pytest.raises(RuntimeError) as raised:
        bt.launche()
    assert raised.value is failure
    assert "stop" not in last().calls
    assert bt.offset == 5 + 2  # two steps completed


def test_a_timer_raising_skips_the_later_timers_of_its_step():
    def timer(self, which):
        self.calls.append(("timer", which))
        if which == Timer.Hourly:
            raise KeyError("hourly")

    bt = Backtest(recorder_with(__on_timer__=timer), None, "2024-01-01", "2024-01-01 00:03", [],
                  log_level=QUIET)
    with pytest.raises(KeyError):
        bt.launche()
    assert steps(last()) == ["tick", ("timer", Timer.Minutely), ("timer", Timer.Hourly)]


def test_a_second_launch_repeats_the_steps_with_a_longer_history():
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:40", "2024-01-01 00:03")
    sizes = []

    def history(self, code, batch):
        sizes.append(batch.num_rows)

    bt = Backtest(recorder_with(__on_history_candle__=history), None, "2024-01-01",
                  "2024-01-01 00:03", [(Codes.BTC_SWAP, 0, 0, 1)], history_size=5, log_level=QUIET)
    bt.launche()
    bt.launche()
    assert sizes == [5 + 4, 5 + 4 + 4]
    assert bt.offset == 5 + 4 + 4
    assert steps(last()).count("tick") == 8 and steps(last()).count("stop") == 2


RUNNING = "回测正在运行, 不能重复启动"


def test_launching_a_running_backtest_is_refused_and_leaves_the_run_untouched():
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:50", "2024-01-01 00:03")

    def relaunch(self):
        self.calls.append("tick")
        with pytest.raises(RuntimeError) as refused:
            self.backtest.launche()
        self.calls.append(refused.value.args)

    bt, recorder = run([Codes.BTC_SWAP], strategy=recorder_with(__on_backtest_tick__=relaunch))
    # Every minute was refused once and ran on as if nothing had happened.
    assert steps(recorder).count((RUNNING,)) == 4
    assert steps(recorder)[-1] == "stop"
    assert bt.offset == 5 + 4
    # Once the run is over, launching again is the ordinary second run.
    bt.launche()
    assert bt.offset == 5 + 8


def test_launching_from_another_thread_during_a_run_is_refused_at_once():
    import threading

    write_candles(Codes.BTC_SWAP, "2023-12-31 23:55", "2024-01-01 00:03")
    inside, refused = threading.Event(), []

    def tick(self):
        # Hold the run here until the other thread has tried to launch it.
        inside.set()
        while not refused:
            threading.Event().wait(0.001)

    def other():
        inside.wait()
        try:
            bt.launche()
        except RuntimeError as error:
            refused.append(error.args)

    bt = Backtest(recorder_with(__on_backtest_tick__=tick), None, "2024-01-01",
                  "2024-01-01 00:03", [(Codes.BTC_SWAP, 0, 0, 1)], history_size=5, log_level=QUIET)
    thread = threading.Thread(target=other)
    thread.start()
    bt.launche()
    thread.join()
    assert refused == [(RUNNING,)]
    assert bt.offset == 5 + 4
