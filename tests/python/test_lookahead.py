"""quorix.check_lookahead: a strategy that reads candles after the current minute is caught at
the first minute it profits from them; honest strategies (the example, one reading history() by
minute and by hour) pass; the check writes nothing and leaves the data folder as it was."""

import hashlib
import re
import sys
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path

import pytest

from candles import write_rows
from quorix import (Backtest, Codes, Direction, Interval, LogLevel, OrderStatus, Side, Strategy,
                    Timer, check_lookahead)
from quorix.lookahead import sample_minutes
from strategies import Flipper

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import generate_data  # noqa: E402
import moving_average  # noqa: E402

CHINA = timezone(timedelta(hours=8))
QUIET = (LogLevel.Error, LogLevel.Error)
BTC = (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)
PURR = (Codes.PURR, Decimal("0.0007"), Decimal("0.0002"), 1)
# PURR jumps from 100 to 120 at 05:00; BTC_SWAP dips to 94 for the minute 04:30 and drops from
# 100 to 90 at 05:00.
DIP = datetime(2024, 1, 1, 4, 30, tzinfo=CHINA)
JUMP = datetime(2024, 1, 1, 5, 0, tzinfo=CHINA)
WINDOW = {"begin": "2024-01-01 03:00", "end": "2024-01-01 06:00", "symbols": [BTC, PURR],
          "history_size": 30, "backend": "serial", "progress": False}


def at(text):
    return datetime.fromisoformat(text).replace(tzinfo=CHINA)


@pytest.fixture(scope="module")
def jump(tmp_path_factory):
    folder = tmp_path_factory.mktemp("jump")
    minutes = 8 * 60
    first = at("2024-01-01 00:00")
    btc = {DIP: 94}
    write_rows(Codes.BTC_SWAP, first, [(btc.get(first + timedelta(minutes=i), 90 if first +
                                                 timedelta(minutes=i) >= JUMP else 100),
                                        101, 89, 1000) for i in range(minutes)], folder=folder)
    write_rows(Codes.PURR, first, [(120 if first + timedelta(minutes=i) >= JUMP else 100,
                                    121, 99, 1000) for i in range(minutes)], folder=folder)
    return folder / "data"


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sample")
    generate_data.generate(folder, generate_data.SAMPLE_PAIRS[:1], "2023-12-31 12:00",
                           "2024-01-02")
    return folder / "data"


class Peeker(Strategy):
    """Buys a pair once when the close params["ahead"] minutes ahead (default 60) in the loaded
    batch is 10 % above the current one: the future, read from the rows after the current
    minute."""

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        for code in (Codes.BTC_SWAP, Codes.PURR):
            batch = self._batches[code]
            now, ahead = self.backtest.offset, self.backtest.offset + self.ahead
            closes = batch.column("close")
            if ahead >= batch.num_rows or closes[ahead].as_py() < closes[now].as_py() * 1.1:
                continue
            if not self.placed.get(code):
                self.placed[code] = True
                self.context.place_order(code, Direction.Long, Side.Buy, Decimal(1),
                                         self.context.symbols[code].last_price * 2)

    def __on_init__(self, params):
        self.placed = {}
        self.ahead = params.get("ahead", 60)

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        vars(self).setdefault("_batches", {})[code] = batch


class Dodger(Strategy):
    """Rests a BTC_SWAP buy at 95 from its first minute, and cancels it when the close an hour
    ahead in the batch is below 92: it dodges the drop it cannot have seen coming, and with it
    the dip before."""

    def __on_init__(self, params):
        self.order = None

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        if self.order is None:
            _, self.order, _ = self.context.place_order(Codes.BTC_SWAP, Direction.Long,
                                                        Side.Buy, Decimal(1), Decimal(95))
            return
        closes = self._batch.column("close")
        ahead = self.backtest.offset + 60
        if (ahead < len(closes) and closes[ahead].as_py() < 92
                and self.order.status != OrderStatus.Cancel):
            self.context.cancel_order(Codes.BTC_SWAP, self.order.id)

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        if code == Codes.BTC_SWAP:
            self._batch = batch


class Prophet(Strategy):
    """Refuses to trade unless the last candle it was handed is above 110: the window's end."""

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        if code == Codes.PURR and batch.column("close")[-1].as_py() < 110:
            raise ValueError("no rally in sight")


class Trend(Strategy):
    """Honest: long BTC_SWAP while the minute's close is above the mean of the last three hourly
    closes, flat otherwise; reads history() by minute and by hour."""

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        hours = self.history(Codes.BTC_SWAP, Interval.Hour).column("close").to_pylist()[-3:]
        if len(hours) < 3:
            return
        close = self.history(Codes.BTC_SWAP).column("close")[-1].as_py()
        symbol = self.context.symbols[Codes.BTC_SWAP]
        held = symbol.position.long.size.avail
        if close > sum(hours) / 3 and held == 0:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, Decimal("0.01"),
                                     symbol.last_price * Decimal("1.01"))
        elif close < sum(hours) / 3 and held > 0:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Sell, held,
                                     symbol.last_price * Decimal("0.99"))


class Closer(Flipper):
    """Honest Flipper that closes what it holds when the run stops: an order the run ending at t
    places at t and the full run never does."""

    def __on_stop__(self):
        symbol = self.context.symbols[Codes.BTC_SWAP]
        held = symbol.position.long.size.avail
        if held > 0:
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Sell, held,
                                     symbol.last_price / 2)


def folder_digest(folder: Path) -> dict[str, str]:
    return {str(path.relative_to(folder)): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in sorted(folder.rglob("*")) if path.is_file()}


@pytest.mark.parametrize("ahead, bought", [
    # The full run buys at the first minute whose peek holds the jump; every run ending from that
    # minute to the one before the jump lacks the candle, and the buy.
    (60, "2024-01-01 04:00"),
    (1, "2024-01-01 04:59"),  # only the run ending at the very minute of the buy shows it
], ids=["an-hour-ahead", "a-minute-ahead"])
def test_a_strategy_reading_later_rows_is_caught_at_the_first_minute_it_profits(jump, ahead,
                                                                                 bought):
    checked = check_lookahead(Peeker, params={"ahead": ahead}, data_dir=jump, samples=1000,
                              **WINDOW)
    assert not checked.clean
    assert (checked.first_minute, checked.pair, checked.table, checked.end, checked.place) == (
        at(bought), "PURR", "orders", at(bought), 0)
    assert checked.order["short"] is None
    full = checked.order["full"]
    assert (full["code"], full["side"], full["direction"], full["size"], full["price"]) == (
        "PURR", "Buy", "Long", Decimal(1), Decimal(200))
    assert checked.verdict == (
        f"look-ahead at {bought} on PURR: order #1 differs: the full run's is limit Buy Long 1 "
        f"at 200 placed {bought}, the run ending at {bought}'s is missing")
    assert repr(checked) == f"<LookaheadResult {checked.verdict}>"
    assert len(checked.minutes_checked) == 179


def test_a_cancellation_from_later_rows_is_caught_by_the_fill_it_prevented(jump):
    # The full run cancels at 04:00 the buy that every run ending from 04:30 to 04:59 fills in
    # the dip at 04:30. The cancellation itself leaves no trace in the orders (an order's
    # update_time is its create_time): the fill it prevented is what parts the runs.
    checked = check_lookahead(Dodger, data_dir=jump, samples=1000, **WINDOW)
    assert (checked.first_minute, checked.pair, checked.table, checked.end, checked.place) == (
        DIP, "BTC_SWAP", "fills", DIP, 0)
    assert checked.order["full"] is None
    assert (checked.order["short"]["price"], checked.order["short"]["order"]) == (94, 0)
    assert checked.verdict == (
        "look-ahead at 2024-01-01 04:30 on BTC_SWAP: fill #1 differs: the full run's is "
        "missing, the run ending at 2024-01-01 04:30's is Buy Long 1 at 94 at 2024-01-01 04:30")


def test_sampled_minutes_catch_it_too_and_a_seed_repeats_them(jump):
    checked = check_lookahead(Peeker, data_dir=jump, seed=3, **WINDOW)
    again = check_lookahead(Peeker, data_dir=jump, seed=3, **WINDOW)
    assert checked.minutes_checked == again.minutes_checked == sample_minutes(
        WINDOW["begin"], WINDOW["end"], 20, 3)
    assert (checked.first_minute, checked.pair) == (at("2024-01-01 04:00"), "PURR")
    assert at("2024-01-01 04:00") <= checked.end < JUMP


def test_a_run_that_fails_only_when_cut_short_is_look_ahead(jump):
    checked = check_lookahead(Prophet, data_dir=jump, samples=1000, **WINDOW)
    assert (checked.clean, checked.first_minute, checked.end, checked.pair, checked.order) == (
        False, at("2024-01-01 03:01"), at("2024-01-01 03:01"), None, None)
    assert checked.verdict == ("look-ahead: the run ending at 2024-01-01 03:01 failed where the "
                               "full run did not: ValueError: no rally in sight")


@pytest.mark.parametrize("strategy, params", [
    (moving_average.MovingAverageCrossover, {"fast": 2, "slow": 4, "wait": 1}),
    (Trend, {}),
    (Flipper, {"every": 7}),
    (Closer, {"every": 7}),  # its __on_stop__ orders at t are not the full run's
], ids=["example", "history-by-hour", "flipper", "closes-at-stop"])
def test_honest_strategies_pass_and_the_data_folder_is_left_alone(sample, tmp_path, monkeypatch,
                                                                   strategy, params):
    monkeypatch.chdir(tmp_path)
    before = folder_digest(sample)
    window = {**WINDOW, "begin": "2024-01-01 00:00", "end": "2024-01-01 12:00",
              "symbols": [BTC], "history_size": 6 * 60, "margin": 100_000}
    alone = Backtest(strategy, params, window["begin"], window["end"], [BTC], margin=100_000,
                     history_size=6 * 60, data_dir=sample, log_level=QUIET)
    alone.launche()
    assert alone.result().fills.num_rows > 2  # it trades, so that there is something to compare
    checked = check_lookahead(strategy, params=params, data_dir=sample, seed=5, **window)
    assert checked.clean, checked.verdict
    assert checked.minutes_checked == sample_minutes(window["begin"], window["end"], 20, 5)
    first, last = checked.minutes_checked[0], checked.minutes_checked[-1]
    assert checked.verdict == (f"no look-ahead: 20 runs ending at sampled minutes from "
                               f"{first:%Y-%m-%d %H:%M} to {last:%Y-%m-%d %H:%M} placed the "
                               "orders and made the fills of the full run up to their ends")
    assert (checked.first_minute, checked.pair, checked.order) == (None, None, None)
    assert folder_digest(sample) == before
    assert list(tmp_path.iterdir()) == []


def test_the_cheater_leaves_the_data_folder_alone_too(jump, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = folder_digest(jump)
    assert not check_lookahead(Peeker, data_dir=jump, seed=1, **WINDOW).clean
    assert folder_digest(jump) == before
    assert list(tmp_path.iterdir()) == []


def test_the_sampled_minutes_lie_strictly_inside_the_window():
    every = sample_minutes("2024-01-01 00:00", "2024-01-01 00:10", 100)
    assert every == [at("2024-01-01 00:00") + timedelta(minutes=step) for step in range(1, 10)]
    drawn = sample_minutes("2024-01-01", "2024-01-02", 20, seed=9)
    assert len(set(drawn)) == 20 and drawn == sorted(drawn)
    assert at("2024-01-01 00:00") < drawn[0] and drawn[-1] < at("2024-01-02 00:00")


@pytest.mark.parametrize("changes, error, message", [
    ({"samples": 0}, ValueError, "samples must be a whole number of at least 1, not 0"),
    ({"samples": True}, ValueError, "samples must be a whole number of at least 1, not True"),
    ({"params": [1]}, TypeError, "params must be a dict of the strategy's parameters, not list "
     "([1])"),
    ({"end": "2024-01-01 03:01"}, ValueError, "the window 2024-01-01 03:00 - 2024-01-01 03:01 "
     "has no minute to check: it needs one between its first minute and its last"),
    ({"begin": "someday"}, ValueError, "begin is not a time: 'someday' (expected 2024-01-01, "
     "2024-01-01 08:00 or 2024-01-01 08:00:00 at UTC+08:00, or an aware datetime)"),
], ids=["no-samples", "bool-samples", "params-not-dict", "no-minute-inside", "bad-time"])
def test_bad_arguments_are_refused_before_any_run(jump, changes, error, message):
    with pytest.raises(error, match=re.escape(message)):
        check_lookahead(Peeker, data_dir=jump, **{**WINDOW, **changes})


def test_a_full_run_that_fails_is_an_error_not_a_verdict(jump):
    with pytest.raises(RuntimeError, match=re.escape(
            "the full run failed: KeyError: 'every'")):
        check_lookahead(Flipper, data_dir=jump, **WINDOW)
