"""quorix.walk_forward on tiny candle files: the fold layout, test runs that equal the same runs
done alone, the chained curve and its figures, a choice that never sees its test window, the
same folds from every backend, and the checks made before any run."""

import re
import sys
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import pytest

from candles import write_candles, write_rows
from quorix import Backtest, Codes, Direction, LogLevel, Side, Timer, walk_forward
from quorix.walk_forward import make_folds
from strategies import Faulty, Flipper

CHINA = timezone(timedelta(hours=8))
PAIRS = [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)]
QUIET = (LogLevel.Error, LogLevel.Error)
GRID = {"every": [3, 5, 7]}
# Three rolling folds of 3 hours' training and 2 hours' test; the last hour fits no fold.
WALK = {"begin": "2024-01-01 00:00", "end": "2024-01-01 10:00", "train": "3H", "test": "2H",
        "metric": "total_return", "symbols": PAIRS, "history_size": 10, "progress": False}


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("walk")
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 11:00", folder=folder)
    return folder / "data"


_walked = {}


@pytest.fixture(params=["serial", "processes"])
def walked(request, data):
    if request.param not in _walked:
        _walked[request.param] = walk_forward(Flipper, GRID, data_dir=data,
                                              backend=request.param, workers=2, **WALK)
    return _walked[request.param]


def alone(data, params, begin, end, strategy=Flipper):
    backtest = Backtest(strategy, params, begin, end, PAIRS, history_size=10, log_level=QUIET,
                        data_dir=data)
    backtest.launche()
    return backtest.result()


def at(text):
    return datetime.fromisoformat(text).replace(tzinfo=CHINA)


def texts(folds):
    return [tuple(f"{moment:%d %H:%M}" for moment in (fold.train_begin, fold.train_end,
                                                       fold.test_begin, fold.test_end))
            for fold in folds]


@pytest.mark.parametrize("layout, expected", [
    # Rolling: each training window keeps its length and moves by the test's.
    ({"train": "3H", "test": "2H"}, [("01 00:00", "01 02:59", "01 03:00", "01 04:59"),
                                     ("01 02:00", "01 04:59", "01 05:00", "01 06:59"),
                                     ("01 04:00", "01 06:59", "01 07:00", "01 08:59")]),
    # Anchored: every training window starts at begin and grows.
    ({"train": "3H", "test": "2H", "anchored": True},
     [("01 00:00", "01 02:59", "01 03:00", "01 04:59"),
      ("01 00:00", "01 04:59", "01 05:00", "01 06:59"),
      ("01 00:00", "01 06:59", "01 07:00", "01 08:59")]),
    # A step longer than the test leaves minutes that no test window covers.
    ({"train": "180min", "test": "1h", "step": timedelta(hours=3)},
     [("01 00:00", "01 02:59", "01 03:00", "01 03:59"),
      ("01 03:00", "01 05:59", "01 06:00", "01 06:59"),
      ("01 06:00", "01 08:59", "01 09:00", "01 09:59")]),
    # A fold that fits to its last minute is kept; one a minute short is dropped.
    ({"train": "1W", "test": "3D", "end": "2024-01-11"},
     [("01 00:00", "07 23:59", "08 00:00", "10 23:59")]),
    ({"train": "1W", "test": "3D", "end": "2024-01-10 23:59"}, []),
])
def test_folds_tile_the_window_as_the_layout_says(layout, expected):
    settings = {"begin": "2024-01-01", "end": "2024-01-01 10:00", **layout}
    if not expected:
        with pytest.raises(ValueError, match=re.escape(
                "no fold fits between 2024-01-01 00:00 and 2024-01-10 23:59: a fold needs 7D of "
                "training and 3D of test, 10D in all, and the walk-forward has 14399min")):
            make_folds(**settings)
        return
    folds = make_folds(**settings)
    assert texts(folds) == expected
    assert [fold.number for fold in folds] == list(range(len(expected)))


@pytest.mark.parametrize("changes, error, text", [
    ({"train": "3M"}, ValueError, 'train must be a timedelta or a text such as "90D", "4W", '
     '"12H" or "30min" (a whole number of weeks, days, hours or minutes), not \'3M\''),
    ({"test": "2.5H"}, ValueError, 'test must be a timedelta or a text such as "90D", "4W", '
     '"12H" or "30min" (a whole number of weeks, days, hours or minutes), not \'2.5H\''),
    ({"test": 90}, TypeError, 'test must be a timedelta or a text such as "90D", "4W", "12H" '
     'or "30min", not a int'),
    ({"train": timedelta(seconds=90)}, ValueError,
     "train must be a positive whole number of minutes, not 0:01:30"),
    ({"step": "0D"}, ValueError, "step must be a positive whole number of minutes, not 0:00:00"),
    ({"step": "1H"}, ValueError, "step (1H) must be at least test (2H): test windows that "
     "overlap cannot be chained into one equity curve"),
    ({"end": "2024-01-01 00:00"}, ValueError,
     "the walk-forward does not begin before it ends: 2024-01-01 00:00 - 2024-01-01 00:00"),
    ({"begin": "soon"}, ValueError, "begin is not a time: 'soon' (expected 2024-01-01, "
     "2024-01-01 08:00 or 2024-01-01 08:00:00 at UTC+08:00, or an aware datetime)"),
    ({"end": "2024-01-01 04:59"}, ValueError, "no fold fits between 2024-01-01 00:00 and "
     "2024-01-01 04:59: a fold needs 3H of training and 2H of test, 5H in all, and the "
     "walk-forward has 299min"),
    ({"search": "bayes"}, ValueError, "search must be one of 'grid', 'optimize', not 'bayes'"),
    ({"trials": 20}, ValueError, 'trials is the number of optimize trials: it needs '
     'search="optimize"'),
    ({"metric": "luck"}, ValueError, "metric 'luck' is not one of the statistics a sweep "
     "ranks by"),
])
def test_bad_specs_are_refused_with_what_to_give(data, changes, error, text):
    with pytest.raises(error, match=re.escape(text)):
        walk_forward(Flipper, GRID, data_dir=data, backend="serial", **{**WALK, **changes})


def test_optimize_search_says_what_it_needs_when_optimize_is_absent(data, monkeypatch):
    monkeypatch.setitem(sys.modules, "quorix.optimize", None)
    with pytest.raises(ImportError, match=re.escape(
            'search="optimize" needs quorix.optimize and Optuna: pip install '
            '"quorix[optimize]"')):
        walk_forward(Flipper, {"every": (2, 9)}, data_dir=data, backend="serial",
                     search="optimize", trials=4, **WALK)


def test_each_test_run_equals_the_same_run_done_alone_and_the_curve_compounds_them(walked,
                                                                                   data):
    folds = walked.folds
    assert folds.column("fold").to_pylist() == [0, 1, 2]
    assert folds.column("test_begin").to_pylist() == [at("2024-01-01 03:00"),
                                                      at("2024-01-01 05:00"),
                                                      at("2024-01-01 07:00")]
    times, values, level = [], [], None
    for fold in folds.to_pylist():
        params = {"every": fold["every"]}
        trained = [alone(data, {"every": every}, fold["train_begin"], fold["train_end"])
                   for every in GRID["every"]]
        returns = [run.stats()["total_return"] for run in trained]
        assert fold["every"] == GRID["every"][returns.index(max(returns))], "the best in sample"
        assert fold["in_sample"] == fold["in_sample_return"] == max(returns)
        tested = alone(data, params, fold["test_begin"], fold["test_end"])
        result = walked.result(fold["fold"])
        assert result.fills.drop_columns(["order_id"]).equals(
            tested.fills.drop_columns(["order_id"]))
        assert result.stats() == tested.stats()
        assert fold["out_of_sample_return"] == tested.stats()["total_return"]
        assert fold["daily_returns"] == tested.daily_returns().tolist()
        # Compounded here by hand: the run's equity relative to its start, onto the level the
        # runs before reached.
        initial = float(tested.initial_equity)
        level = initial if level is None else level
        run = [float(value) for value in tested.equity.column("equity").to_pylist()]
        values += [level * (value / initial) for value in run]
        times += tested.equity.column("time").to_pylist()
        level = values[-1]
    assert walked.equity.column("time").to_pylist() == times
    assert walked.equity.column("equity").to_pylist() == pytest.approx(values, rel=1e-12)
    stats = walked.stats()
    assert stats["final_equity"] == pytest.approx(values[-1], rel=1e-12)
    assert stats["total_return"] == pytest.approx(
        (1 + folds.column("out_of_sample_return").to_numpy()).prod() - 1, rel=1e-9)
    runs = [walked.result(index).stats() for index in range(len(walked))]
    for key in ("orders", "fills", "round_trips", "open_trades"):
        assert stats[key] == sum(run[key] for run in runs), key
    minutes = [walked.result(index).equity.num_rows for index in range(len(walked))]
    assert stats["exposure"] == pytest.approx(
        sum(run["exposure"] * count for run, count in zip(runs, minutes)) / sum(minutes))
    profits = [trade["net_profit"] for index in range(len(walked))
               for trade in walked.result(index).trades.to_pylist() if not trade["open"]]
    assert stats["win_rate"] == sum(profit > 0 for profit in profits) / len(profits)
    assert stats["average_trade"] == pytest.approx(sum(profits) / len(profits))
    assert (stats["best_trade"], stats["worst_trade"]) == (max(profits), min(profits))
    assert stats["pairs"]["BTC_SWAP"]["fills"] == stats["fills"]
    assert walked.efficiency == pytest.approx(
        sum(folds.column("out_of_sample_cagr").to_pylist())
        / sum(folds.column("in_sample_cagr").to_pylist()))


def test_one_fold_has_the_figures_of_its_test_run(data):
    walked = walk_forward(Flipper, GRID, data_dir=data, backend="serial",
                          **{**WALK, "end": "2024-01-01 05:00"})
    assert len(walked) == 1
    alone_stats = walked.result(0).stats()
    benchmark = ("benchmark_return", "alpha", "beta", "correlation", "information_ratio")
    assert {key: value for key, value in walked.stats().items() if key not in benchmark} == {
        key: value for key, value in alone_stats.items() if key not in benchmark}
    assert all(walked.stats()[key] is None for key in benchmark)
    with pytest.raises(IndexError, match=re.escape(
            "fold 1 out of range: the walk-forward has 1 folds")):
        walked.result(1)


def test_serial_and_processes_give_the_same_folds_and_curve(data):
    for backend in ("serial", "processes"):
        if backend not in _walked:
            _walked[backend] = walk_forward(Flipper, GRID, data_dir=data, backend=backend,
                                            workers=2, **WALK)
    assert _walked["serial"].folds.equals(_walked["processes"].folds)
    assert _walked["serial"].equity.equals(_walked["processes"].equity)
    assert _walked["serial"].stats() == _walked["processes"].stats()


class Holder(Flipper):
    """Buys half a BTC_SWAP at its first minute when params["buy"], and holds it."""

    def __on_init__(self, params):
        self.buy = params["buy"]
        self.minute = 0

    def __on_timer__(self, timer):
        if timer != Timer.Minutely:
            return
        self.minute += 1
        if self.buy and self.minute == 1:
            symbol = self.context.symbols[Codes.BTC_SWAP]
            self.context.place_order(Codes.BTC_SWAP, Direction.Long, Side.Buy, Decimal("0.5"),
                                     symbol.last_price * 2)


def test_no_choice_sees_a_minute_of_its_test_window(tmp_path):
    # The price is flat up to the test window's first minute and doubles there: buying only pays
    # off within the test window, and costs a fee before it. A training run that saw that one
    # minute would choose to buy.
    rows = [(100, 100, 100, 10)] * 130 + [(200, 200, 200, 10)] * 70
    write_rows(Codes.BTC_SWAP, "2023-12-31 23:50", rows, folder=tmp_path)
    walked = walk_forward(Holder, {"buy": [True, False]}, begin="2024-01-01 00:00",
                          end="2024-01-01 03:00", train="2H", test="1H", metric="total_return",
                          symbols=PAIRS, history_size=10, progress=False, backend="serial",
                          data_dir=tmp_path / "data")
    assert walked.folds.column("buy").to_pylist() == [False]
    assert walked.folds.column("in_sample").to_pylist() == [0.0]
    rich = alone(tmp_path / "data", {"buy": True}, "2024-01-01 00:00", "2024-01-01 02:00",
                 strategy=Holder)
    assert rich.stats()["total_return"] > 0, "seeing one minute of the test pays"


@pytest.mark.parametrize("grid, windows, text", [
    # Every training run fails at its 30th minute: nothing to choose from.
    ([{"every": 3, "fault": "raise"}, {"every": 5, "fault": "raise"}], {},
     "fold 0: every training run failed; run 0: ValueError: no signal at minute 30"),
    # Its 100th minute is past the hour of training, within the two hours of test.
    ([{"every": 3, "fault": "raise", "at": 100}], {"train": "1H"},
     "fold 0: the test run of {'every': 3, 'fault': 'raise', 'at': 100} on 2024-01-01 01:00 - "
     "2024-01-01 02:59 failed: ValueError: no signal at minute 100"),
])
def test_a_fold_that_cannot_choose_or_whose_test_fails_ends_the_walk(data, grid, windows, text):
    with pytest.raises(RuntimeError, match=re.escape(text)):
        walk_forward(Faulty, grid, data_dir=data, backend="serial", **{**WALK, **windows})


def test_a_notebook_shows_the_folds_and_the_curve_in_a_line(walked):
    initial = float(walked.result(0).initial_equity)
    final = walked.stats()["final_equity"]
    assert repr(walked) == (
        f"<WalkForwardResult 3 folds by total_return, out of sample {initial:.2f} -> "
        f"{final:.2f} ({final / initial - 1:+.2%}), efficiency {walked.efficiency:.3g}>")
    page = walked._repr_html_()
    assert page.count("<tr>") == 4, "a head and one row per fold"
    assert "3 folds chosen by total_return; walk-forward efficiency" in page


def test_ray_gives_the_serial_folds_and_curve(data):
    import ray

    from quorix.sweep._ray import start_local_ray

    started = not ray.is_initialized()
    if started:
        start_local_ray(num_cpus=2)
    try:
        on_ray = walk_forward(Flipper, GRID, data_dir=data, backend="ray", **WALK)
    finally:
        if started:
            ray.shutdown()
    serial = _walked.get("serial") or walk_forward(Flipper, GRID, data_dir=data,
                                                   backend="serial", **WALK)
    assert on_ray.folds.equals(serial.folds)
    assert on_ray.equity.equals(serial.equity)


def test_an_optimize_search_tests_what_its_study_chose_as_a_grid_walk_does(data):
    # One value to choose from: the study must pick it, and each fold's in-sample and
    # out-of-sample figures must then be the grid walk's.
    by_grid = walk_forward(Flipper, {"every": [5]}, data_dir=data, backend="serial", **WALK)
    by_study = walk_forward(Flipper, {"every": [5]}, data_dir=data, backend="serial",
                            search="optimize", trials=2, **WALK)
    assert by_study.folds.equals(by_grid.folds)
    assert by_study.equity.equals(by_grid.equity)
    assert by_study.efficiency == by_grid.efficiency
