"""Strategy.history(code, interval): the candles of an interval up to the current minute, checked
against pandas' resample of the same minutes (left-closed, left-labelled, aligned at +08:00)."""

import re
from datetime import timedelta
from types import SimpleNamespace

import pandas as pd
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from candles import SCHEMA, at, nanos, path_of
from quorix import Backtest, Codes, Interval, LogLevel, Strategy

QUIET = (LogLevel.Error, LogLevel.Error)
MINUTE = timedelta(minutes=1)
ORIGIN = pd.Timestamp("1970-01-01", tz="Asia/Shanghai")

# pandas' rule and origin for each interval: the buckets the engine's timers would start.
RULES = {
    Interval.Min: ("1min", ORIGIN),
    Interval.Min5: ("5min", ORIGIN),
    Interval.Hour: ("1h", ORIGIN),
    Interval.Hour4: ("4h", ORIGIN),
    Interval.Day: ("1440min", ORIGIN),
    Interval.Day3: ("4320min", ORIGIN),
    Interval.Week: ("10080min", ORIGIN + pd.Timedelta(days=4)),     # 1970-01-05, a Monday
    Interval.Month: ("MS", ORIGIN),
}


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def wavy_minutes(times) -> pa.RecordBatch:
    """The seven candle columns over the given minutes, with prices that rise and fall (so that
    the first, the last, the highest and the lowest minute of a bucket differ) in quarters, whose
    sums are exact."""
    steps = [(i * 7) % 23 - 11 for i in range(len(times))]
    opens = [100 + step / 4 for step in steps]
    columns = {
        "time": [nanos(time) for time in times],
        "open": opens,
        "high": [price + (i % 5) / 4 + 0.5 for i, price in enumerate(opens)],
        "low": [price - (i % 3) / 4 - 0.5 for i, price in enumerate(opens)],
        "close": [price + (i % 4) / 4 - 0.25 for i, price in enumerate(opens)],
        "volume": [(i % 13) / 4 for i in range(len(times))],
        "finish": [i % 7 != 3 for i in range(len(times))],
    }
    return pa.RecordBatch.from_arrays(
        [pa.array(columns[field.name]).cast(field.type) for field in SCHEMA], schema=SCHEMA)


def write_minutes(first, last):
    """Writes BTC_SWAP's candle file with every minute from `first` to `last`."""
    count = (at(last) - at(first)) // MINUTE + 1
    path = path_of(Codes.BTC_SWAP)
    path.parent.mkdir(parents=True, exist_ok=True)
    with ipc.new_file(path, SCHEMA) as writer:
        writer.write_batch(wavy_minutes([at(first) + i * MINUTE for i in range(count)]))


def resample(minutes: pd.DataFrame, interval) -> pd.DataFrame:
    rule, origin = RULES[interval]
    options = {} if rule == "MS" else {"origin": origin}
    grouped = minutes.set_index("time").resample(rule, label="left", closed="left", **options)
    done = grouped.agg({"open": "first", "high": "max", "low": "min", "close": "last",
                        "volume": "sum", "finish": "all"})
    # A bucket without minutes is no candle.
    return done[grouped.size() > 0]


def bucket_ends(starts, interval):
    return starts + pd.tseries.frequencies.to_offset(RULES[interval][0])


class Expected:
    """What history should give over one batch of minutes, from pandas."""

    def __init__(self, minutes: pd.DataFrame):
        self.minutes = minutes
        self.first = minutes["time"].iloc[0]
        self.candles = {interval: resample(minutes, interval) for interval in RULES}
        self.ends = {interval: bucket_ends(candles.index, interval)
                     for interval, candles in self.candles.items()}

    def __call__(self, interval, now, partial: bool) -> pd.DataFrame:
        """The candles of `interval` whose every minute is at or before `now`, but the one the
        minutes begin inside of; with `partial`, then the forming one, over the minutes before
        `now`."""
        now = pd.Timestamp(now)
        candles = self.candles[interval]
        starts, ends = candles.index, self.ends[interval]
        rows = candles[(ends <= now + MINUTE) & (starts >= self.first)]
        start = starts[starts <= now][-1]
        if partial and start >= self.first and now + MINUTE < bucket_ends(start, interval):
            time = self.minutes["time"]
            before = self.minutes[(time >= start) & (time < now)]
            if len(before):
                rows = pd.concat([rows, resample(before, interval).assign(finish=False)])
        return rows.reset_index()


def frame(batch: pa.RecordBatch) -> pd.DataFrame:
    return batch.to_pandas()


class Recorder(Strategy):
    """Records, at the chosen minutes of the hour, what history gives for each interval, with
    and without the forming candle."""

    def __init__(self, intervals, at_minutes):
        self.intervals = intervals
        self.at_minutes = at_minutes
        self.seen = []
        self.minutes = {}

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        self.minutes[code] = batch

    def __on_backtest_tick__(self):
        now = self.context.time
        if now.minute in self.at_minutes:
            for interval in self.intervals:
                for partial in (False, True):
                    self.seen.append((now, interval, partial,
                                      self.history(Codes.BTC_SWAP, interval, partial=partial)))


def run(strategy, begin, end, history_size):
    backtest = Backtest(lambda: strategy, None, begin, end, [(Codes.BTC_SWAP, 0, 0, 1)],
                        history_size=history_size, log_level=QUIET)
    backtest.launche()
    return backtest


def check_against_resample(seen, minutes):
    assert seen
    expected = Expected(minutes)
    for now, interval, partial, got in seen:
        name = f"{interval} at {now:%Y-%m-%d %H:%M} partial={partial}"
        pd.testing.assert_frame_equal(frame(got), expected(interval, now, partial),
                                      check_dtype=False, obj=name)
        # No candle of an interval that ends after the current minute, but the forming one last.
        unfinished = list(bucket_ends(frame(got)["time"], interval) > pd.Timestamp(now) + MINUTE)
        assert not any(unfinished[:-1]), name
        if unfinished and unfinished[-1]:
            assert partial, name


def test_every_interval_before_at_and_after_its_boundaries():
    # The minutes begin on 2023-12-01 00:00, a Friday: a Day, Day3 and Month boundary, but inside
    # a week, whose candle is left out. The run crosses midnight into 2024-01-01, a Monday and
    # the first of a month, the hours up to 04:00 (Hour4) and every fifth minute (Min5).
    write_minutes("2023-12-01 00:00", "2024-01-01 04:05")
    begin = "2023-12-31 23:00"
    history_size = (at(begin) - at("2023-12-01 00:00")) // MINUTE
    recorder = Recorder(list(RULES), at_minutes={59, 0, 1, 4, 5, 6, 58})
    run(recorder, begin, "2024-01-01 04:01", history_size)
    check_against_resample(recorder.seen, frame(recorder.minutes[Codes.BTC_SWAP]))

    rows = {(now.strftime("%d %H:%M"), interval, partial): got.num_rows
            for now, interval, partial, got in recorder.seen}
    # (minute, interval, partial): rows; the cases cross the boundaries they are meant to.
    assert {case: rows[case] for case in [
        ("31 23:58", Interval.Month, False), ("31 23:58", Interval.Month, True),
        ("31 23:59", Interval.Month, False), ("31 23:59", Interval.Month, True),
        ("01 00:00", Interval.Month, True), ("01 00:01", Interval.Month, True),
        ("31 23:58", Interval.Week, False), ("31 23:59", Interval.Week, False),
        ("01 03:59", Interval.Hour4, False), ("01 04:00", Interval.Hour4, True),
        ("01 04:01", Interval.Hour4, True),
    ]} == {
        ("31 23:58", Interval.Month, False): 0,    # December is still forming
        ("31 23:58", Interval.Month, True): 1,
        ("31 23:59", Interval.Month, False): 1,    # its last minute: December is whole
        ("31 23:59", Interval.Month, True): 1,     # and nothing is forming
        ("01 00:00", Interval.Month, True): 1,     # January starts: nothing before it yet
        ("01 00:01", Interval.Month, True): 2,     # January's first minute
        ("31 23:58", Interval.Week, False): 3,     # from Monday 4 December; 27 November is cut
        ("31 23:59", Interval.Week, False): 4,
        ("01 03:59", Interval.Hour4, False): 6 * 31 + 1,    # 00:00 to 04:00 is whole
        ("01 04:00", Interval.Hour4, True): 6 * 31 + 1,
        ("01 04:01", Interval.Hour4, True): 6 * 31 + 2,
    }


class EveryMinute(Recorder):
    """Asks every minute, as a strategy on a timer does, and keeps each launch's batch."""

    def __init__(self, intervals):
        super().__init__(intervals, at_minutes=range(60))
        self.launches = []

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        self.launches.append(len(self.seen))


def test_asked_every_minute_over_two_launches():
    write_minutes("2023-12-31 19:00", "2024-01-01 02:00")
    recorder = EveryMinute([Interval.Min5, Interval.Hour, Interval.Day])
    backtest = run(recorder, "2024-01-01 00:00", "2024-01-01 01:09", history_size=190)
    first = recorder.minutes[Codes.BTC_SWAP]
    backtest.launche()
    second = recorder.minutes[Codes.BTC_SWAP]
    # The second launch hands over a batch longer by the minutes the first one ran.
    assert second.num_rows == first.num_rows + 70
    split = recorder.launches[1]
    check_against_resample(recorder.seen[:split], frame(first))
    check_against_resample(recorder.seen[split:], frame(second))
    # Within a launch the whole candles are views of one aggregation, made once; the second
    # launch made its own.
    for launch in (recorder.seen[:split], recorder.seen[split:]):
        hours = {got.column("open").buffers()[1].address
                 for _, interval, partial, got in launch if interval == Interval.Hour and not partial
                 and got.num_rows}
        assert len(hours) == 1
    assert hours != {got.column("open").buffers()[1].address
                     for _, interval, partial, got in recorder.seen[:split]
                     if interval == Interval.Hour and not partial and got.num_rows}


def test_one_minute_candles_are_the_minutes_themselves():
    write_minutes("2023-12-31 23:50", "2024-01-01 00:10")

    class Compares(Strategy):
        def __on_timer__(self, timer):
            minutes = self.history(Codes.BTC_SWAP)
            assert self.history(Codes.BTC_SWAP, Interval.Min).equals(minutes)
            assert self.history(Codes.BTC_SWAP, Interval.Min, partial=True).equals(minutes)
            self.compared = minutes.num_rows

    strategy = Compares()
    run(strategy, "2024-01-01 00:00", "2024-01-01 00:05", history_size=10)
    assert strategy.compared == 16


@pytest.mark.parametrize("missing, reason", [
    ({"00:07"}, "inside a bucket"),
    ({"00:05"}, "the first minute of a bucket"),
    ({"00:10", "00:11", "00:12", "00:13", "00:14"}, "a whole bucket"),
    ({"00:19", "00:20"}, "across a boundary"),
])
def test_a_missing_minute_shifts_no_bucket(missing, reason):
    # The engine refuses a run over a gap; the buckets must not depend on it doing so.
    times = [at("2024-01-01 00:00") + i * MINUTE for i in range(30)]
    times = [time for time in times if f"{time:%H:%M}" not in missing]
    batch = wavy_minutes(times)
    strategy = Strategy()
    strategy.__on_history_candle__(Codes.BTC_SWAP, batch)
    seen = []
    for offset, now in enumerate(times):
        strategy.__on_inject_backtest__(SimpleNamespace(offset=offset))
        seen += [(now, interval, partial, strategy.history(Codes.BTC_SWAP, interval, partial=partial))
                 for interval in (Interval.Min5, Interval.Hour) for partial in (False, True)]
    check_against_resample(seen, frame(batch))


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.history(Codes.BTC_SWAP, "Hour"), TypeError,
     "interval must be an Interval member, not str"),
    (lambda s: s.history(Codes.BTC_SWAP, 5), TypeError,
     "interval must be an Interval member, not int"),
    (lambda s: s.history(Codes.BTC_SWAP, partial=True), ValueError,
     "partial=True needs an interval: history(code, interval, partial=True)"),
])
def test_what_history_refuses(call, error, text):
    write_minutes("2023-12-31 23:58", "2024-01-01 00:01")
    strategy = Strategy()
    run(strategy, "2024-01-01 00:00", "2024-01-01 00:01", history_size=2)
    with pytest.raises(error, match=re.escape(text)):
        call(strategy)
