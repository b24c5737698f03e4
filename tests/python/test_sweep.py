"""quorix.sweep on tiny candle files: the same table from every backend, runs that equal the same
run done alone, failures (a hook that raises, an engine panic, a worker process that dies) as
rows of the table, and the checks made before any run."""

import re
import signal
import sys
import textwrap
from contextlib import contextmanager
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pytest
import ray

import quorix
from candles import write_candles
from funding_files import write_funding
from quorix import Backtest, Codes, LogLevel, SweepResult, sweep
from quorix.sweep import _run as _sweep_run
from quorix.sweep._ray import start_local_ray
from quorix.sweep import METRICS
from strategies import Faulty, Flipper

HERE = Path(__file__).resolve().parent
CHINA = timezone(timedelta(hours=8))
FEES = (Decimal("0.00045"), Decimal("0.00015"))
# Two symbol lists that trade the same pair with different leverage, so their runs differ.
SYMBOL_LISTS = [[(Codes.BTC_SWAP, *FEES, 20)], [(Codes.BTC_SWAP, *FEES, 5)]]
WINDOWS = [("2024-01-01 00:00", "2024-01-01 01:00"), ("2024-01-01 01:00", "2024-01-01 02:30")]
GRID = [{"every": 3}, {"every": 5}, {"every": 4, "fault": "raise"},
        {"every": 4, "fault": "panic"}]
RUNS = len(GRID) * len(WINDOWS) * len(SYMBOL_LISTS)
ERRORS = {"raise": "ValueError: no signal at minute 30",
          "panic": "PanicException: Multiplication overflowed"}
SETTINGS = {"history_size": 10, "metric": "total_return", "progress": False}


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sweep")
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=folder)
    return folder / "data"


@pytest.fixture(scope="module")
def ray_folders(tmp_path_factory):
    """A local Ray for the module; its workers take the folder `unseen` for one that their node
    has not got, and keep their copies of shipped candles in `node-cache`."""
    root = tmp_path_factory.mktemp("ray")
    folders = {"unseen": root / "unseen", "cache": root / "node-cache"}
    folders["unseen"].mkdir()
    # On 127.0.0.1, without usage reports or dashboard.
    start_local_ray(num_cpus=2, runtime_env={"env_vars": {
        "QUORIX_SWEEP_UNSEEN_DATA": str(folders["unseen"]),
        "QUORIX_SWEEP_NODE_CACHE": str(folders["cache"])}})
    assert ray.nodes()[0]["NodeManagerAddress"] == "127.0.0.1"
    yield folders
    ray.shutdown()


_swept = {}


def swept_with(backend, data):
    """The module's sweep, once per backend, keeping every run's result."""
    if backend not in _swept:
        _swept[backend] = sweep(Faulty, GRID, begin=WINDOWS, symbols=SYMBOL_LISTS, data_dir=data,
                                backend=backend, workers=2, keep=RUNS, **SETTINGS)
    return _swept[backend]


@pytest.fixture
def swept(request, data):
    if request.param == "ray":
        request.getfixturevalue("ray_folders")
    return swept_with(request.param, data)


def without_wall_time(table):
    return table.drop_columns(["wall_seconds"])


def alone(data, params, begin, end, symbols, strategy=Faulty, **options):
    backtest = Backtest(strategy, params, begin, end, symbols, history_size=10,
                        log_level=(LogLevel.Error, LogLevel.Error), data_dir=data, **options)
    backtest.launche()
    return backtest.result()


def fills_without_ids(result):
    # Order ids are new in every run; everything else is the same.
    return result.fills.drop_columns(["order_id"])


@pytest.mark.parametrize("swept", ["serial"], indirect=True)
def test_the_table_has_a_row_per_run_in_grid_order(swept):
    table = swept.table
    assert table.column_names[:5] == ["run", "every", "fault", "begin", "end"]
    assert table.column_names[5] == "symbols"
    assert table.column_names[-4:] == ["daily_returns", "wall_seconds", "error", "traceback"]
    assert table.column("run").to_pylist() == list(range(RUNS))
    # The params vary slowest, then the windows, then the symbol lists.
    expected = [(params, window, pairs) for params in GRID for window in WINDOWS
                for pairs in ("BTC_SWAP:0.00045:0.00015:20", "BTC_SWAP:0.00045:0.00015:5")]
    for row, (params, (begin, end), pairs) in zip(table.to_pylist(), expected):
        assert (row["every"], row["fault"]) == (params["every"], params.get("fault"))
        assert row["begin"] == datetime.fromisoformat(begin).replace(tzinfo=CHINA)
        assert row["end"] == datetime.fromisoformat(end).replace(tzinfo=CHINA)
        assert row["symbols"] == pairs
        assert row["error"] == ERRORS.get(params.get("fault"))
        if "fault" in params:
            # The whole traceback, from the hook (or the engine's call) on, as Python prints it.
            assert row["traceback"].startswith("Traceback (most recent call last):\n  File ")
            # Python names the engine's exceptions with their module (quorix.PanicException).
            assert row["traceback"].endswith(f"{row['error']}\n")
            assert f"{HERE / 'strategies.py'}\", line " in row["traceback"]
            assert "in __on_timer__" in row["traceback"]
        else:
            assert row["traceback"] is None
        assert row["wall_seconds"] > 0
    types = {field.name: field.type for field in table.schema}
    assert types["every"] == pa.int64() and types["fault"] == pa.string()
    assert types["begin"] == pa.timestamp("ns", tz="Asia/Shanghai")
    assert types["max_drawdown_duration"] == pa.duration("us")
    assert types["fills"] == pa.int64() and types["sharpe"] == pa.float64()
    assert "pairs" not in types and "start" not in types


@pytest.mark.parametrize("swept", ["serial", "processes", "ray"], indirect=True)
def test_each_run_equals_the_same_run_done_alone(swept, data):
    table = swept.table.to_pylist()
    for index, row in enumerate(table):
        params = GRID[index // 4]
        if "fault" in params:
            assert row["error"] == ERRORS[params["fault"]]
            assert row["fills"] is None and row["total_return"] is None
            assert row["daily_returns"] is None
            with pytest.raises(LookupError, match=f"the result of run {index} was not kept"):
                swept.result(index)
            continue
        result = alone(data, params, *WINDOWS[index // 2 % 2], SYMBOL_LISTS[index % 2])
        stats = result.stats()
        assert stats["fills"] > 5, "the runs trade"
        assert fills_without_ids(swept.result(index)).equals(fills_without_ids(result))
        assert swept.result(index).stats() == stats
        assert (row["begin"], row["end"]) == (stats["start"], stats["end"])
        assert row["daily_returns"] == result.daily_returns().tolist()
        for key, value in stats.items():
            if key not in ("start", "end", "pairs"):
                assert row[key] == value or (value is None and row[key] is None), key


@pytest.mark.parametrize("swept", ["processes", "ray"], indirect=True)
def test_every_backend_gives_the_serial_table(swept, data):
    serial = swept_with("serial", data)
    assert without_wall_time(swept.table).equals(without_wall_time(serial.table))


@pytest.mark.parametrize("backend, error", [
    ("processes", "WorkerLost: the worker process exited with code 3 during this run"),
    ("ray", "WorkerLost: the Ray worker died during this run (WorkerCrashedError)"),
])
def test_a_run_whose_worker_dies_fails_and_the_others_go_on(request, data, backend, error):
    if backend == "ray":
        request.getfixturevalue("ray_folders")
    # Two workers, two deaths at different moments, and runs enough after them that the
    # replacements must take over.
    grid = [{"every": every, **({"fault": "exit", "at": at} if at else {})}
            for every, at in ((3, 0), (5, 20), (4, 0), (6, 50), (3, 0), (7, 0), (5, 0))]
    window = WINDOWS[1]
    swept = sweep(Faulty, grid, begin=window[0], end=window[1], symbols=SYMBOL_LISTS[0],
                  data_dir=data, backend=backend, workers=2, keep=len(grid), **SETTINGS)
    errors = swept.table.column("error").to_pylist()
    assert errors == [error if "fault" in params else None for params in grid]
    # No frame of the run is left to show: the traceback is the error as Python prints it.
    assert swept.table.column("traceback").to_pylist() == [
        f"{error}\n" if "fault" in params else None for params in grid]
    for index, params in enumerate(grid):
        if "fault" not in params:
            result = alone(data, params, *window, SYMBOL_LISTS[0])
            assert swept.result(index).stats() == result.stats()


@contextmanager
def hang_guard(seconds):
    """Fails the test instead of hanging it when the sweep never ends (it measures nothing)."""
    def hung(signum, frame):
        raise AssertionError(f"the sweep was still running after {seconds} s")
    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("backend", ["processes", "ray"])
def test_a_run_past_the_time_limit_or_interrupted_by_its_hook_fails_and_the_others_go_on(
        request, data, backend):
    if backend == "ray":
        request.getfixturevalue("ray_folders")
    # An hour's sleep at the tenth minute, and a KeyboardInterrupt raised by a hook (which is not
    # a Ctrl-C of the sweep), among runs that end well, on two workers.
    grid = [{"every": 3}, {"every": 5, "fault": "hang", "at": 10}, {"every": 4},
            {"every": 6, "fault": "interrupt", "at": 20}, {"every": 7}]
    window = WINDOWS[0]
    with hang_guard(120):
        swept = sweep(Faulty, grid, begin=window[0], end=window[1], symbols=SYMBOL_LISTS[0],
                      data_dir=data, backend=backend, workers=2, keep=len(grid), timeout=2,
                      **SETTINGS)
    assert swept.table.column("error").to_pylist() == [
        None, "TimeoutError: the run exceeded the time limit of 2 s", None,
        "KeyboardInterrupt: stopped at minute 20", None]
    for index in (0, 2, 4):
        result = alone(data, grid[index], *window, SYMBOL_LISTS[0])
        assert swept.result(index).stats() == result.stats()


def test_a_folder_the_node_has_not_got_is_shipped_and_kept_on_the_node(data, ray_folders):
    # The same data folder, through a path that the workers take for one their node lacks.
    hidden = ray_folders["unseen"] / "data"
    hidden.symlink_to(data, target_is_directory=True)
    shipped = sweep(Flipper, {"every": [3, 5]}, begin=WINDOWS[1][0], end=WINDOWS[1][1],
                    symbols=SYMBOL_LISTS[0], data_dir=hidden, backend="ray", **SETTINGS)
    here = sweep(Flipper, {"every": [3, 5]}, begin=WINDOWS[1][0], end=WINDOWS[1][1],
                 symbols=SYMBOL_LISTS[0], data_dir=data, backend="serial", **SETTINGS)
    assert shipped.table.column("error").null_count == 2
    assert without_wall_time(shipped.table).equals(without_wall_time(here.table))
    copies = list(ray_folders["cache"].iterdir())
    assert len(copies) == 1, "one copy for the node, none left half written"
    copied = copies[0] / "swap" / "BTC_USDC_USDC.feather"
    assert copied.read_bytes() == (data / "swap" / "BTC_USDC_USDC.feather").read_bytes()
    assert [path.name for path in copies[0].rglob("*") if path.is_file()] == [copied.name]


def test_a_node_that_sees_the_folder_reads_it_in_place(data, ray_folders):
    before = set(ray_folders["cache"].iterdir()) if ray_folders["cache"].exists() else set()
    swept = sweep(Flipper, {"every": [3]}, begin=WINDOWS[0][0], end=WINDOWS[0][1],
                  symbols=SYMBOL_LISTS[0], data_dir=data, backend="ray", **SETTINGS)
    assert swept.table.column("error").null_count == 1
    after = set(ray_folders["cache"].iterdir()) if ray_folders["cache"].exists() else set()
    assert after == before


@pytest.mark.parametrize("backend", ["serial", "processes", "ray"])
def test_each_run_logs_into_a_file_of_its_own_and_nothing_reaches_the_terminal(
        request, data, tmp_path, capfd, backend):
    if backend == "ray":
        request.getfixturevalue("ray_folders")
    grid = {"every": [3, 5], "fault": [None, "panic", "raise"]}
    swept = sweep(Faulty, grid, begin=WINDOWS[0][0], end=WINDOWS[0][1], symbols=SYMBOL_LISTS[0],
                  data_dir=data, backend=backend, workers=2, log_dir=tmp_path / "logs",
                  **SETTINGS)
    assert swept.table.num_rows == 6
    out, err = capfd.readouterr()
    assert "params" not in out + err and "overflowed" not in out + err
    logs = sorted((tmp_path / "logs").iterdir())
    assert [path.name for path in logs] == [f"run-{index:05d}.log" for index in range(6)]
    tracebacks = swept.table.column("traceback").to_pylist()
    for index, path in enumerate(logs):
        text = path.read_text()
        every, fault = grid["every"][index // 3], grid["fault"][index % 3]
        lines = [line for line in text.splitlines() if "params" in line]
        assert len(lines) == 1 and f"('every', {every}), ('fault', {fault!r})" in lines[0], text
        # A finished run's last line is the engine's; a panic's report (on standard error)
        # comes instead.
        assert ("回测完成" in text) == (fault is None), text
        assert ("Multiplication overflowed" in text) == (fault == "panic"), text
        # A failed run's log ends with its whole traceback, the table's, after its last line.
        assert (tracebacks[index] is None) == (fault is None)
        if fault is not None:
            assert text.endswith(tracebacks[index]) and text.index("params") < len(text) - len(
                tracebacks[index]), text
            assert "in __on_timer__" in tracebacks[index], tracebacks[index]


def test_options_reach_every_run_as_they_are(data):
    options = {"slippage": Decimal("0.001"), "fill_model": "range"}
    swept = sweep(Flipper, {"every": [3, 5]}, begin=WINDOWS[1][0], end=WINDOWS[1][1],
                  symbols=SYMBOL_LISTS[0], data_dir=data, backend="processes", workers=2,
                  options=options, keep=2, **SETTINGS)
    for index, every in enumerate((3, 5)):
        plain = alone(data, {"every": every}, *WINDOWS[1], SYMBOL_LISTS[0], Flipper)
        slipped = alone(data, {"every": every}, *WINDOWS[1], SYMBOL_LISTS[0], Flipper, **options)
        assert fills_without_ids(slipped) != fills_without_ids(plain), "the options matter"
        assert fills_without_ids(swept.result(index)).equals(fills_without_ids(slipped))


def test_the_funding_option_reaches_every_run_and_the_results_kept(tmp_path):
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=tmp_path)
    # A funding time every seven minutes of the window, so that both runs hold a side at some.
    first = datetime.fromisoformat(WINDOWS[1][0]).replace(tzinfo=CHINA)
    write_funding(Codes.BTC_SWAP, [(first + timedelta(minutes=7 * i), 0.001) for i in range(13)],
                  folder=tmp_path)
    data = tmp_path / "data"
    swept = sweep(Flipper, {"every": [3, 5]}, begin=WINDOWS[1][0], end=WINDOWS[1][1],
                  symbols=SYMBOL_LISTS[0], data_dir=data, backend="processes", workers=2,
                  options={"funding": True}, keep=2, **SETTINGS)
    for index, every in enumerate((3, 5)):
        funded = alone(data, {"every": every}, *WINDOWS[1], SYMBOL_LISTS[0], Flipper,
                       funding=True)
        plain = alone(data, {"every": every}, *WINDOWS[1], SYMBOL_LISTS[0], Flipper)
        assert funded.funding.num_rows > 0, "the option matters"
        assert funded.stats()["total_return"] != plain.stats()["total_return"]
        kept = swept.result(index)
        assert kept.has_funding and kept.funding.equals(funded.funding)
        assert kept.equity.equals(funded.equity)
        assert swept.table.column("funding")[index].as_py() == funded.stats()["funding"]


def test_without_a_log_folder_the_serial_runs_print_nothing(data, capfd):
    sweep(Faulty, {"every": [3], "fault": [None, "raise"]}, begin=WINDOWS[0][0],
          end=WINDOWS[0][1], symbols=SYMBOL_LISTS[0], data_dir=data, backend="serial",
          options={"log_level": (LogLevel.Info, LogLevel.Info)}, **SETTINGS)
    out, _ = capfd.readouterr()
    assert out == ""
    print("still here")
    assert capfd.readouterr().out == "still here\n", "standard output is back"


def test_only_the_best_runs_keep_their_results(data):
    swept = sweep(Flipper, {"every": [3, 4, 5, 6, 7]}, begin=WINDOWS[1][0], end=WINDOWS[1][1],
                  symbols=SYMBOL_LISTS[0], data_dir=data, backend="serial", keep=2, **SETTINGS)
    returns = swept.table.column("total_return").to_pylist()
    ranked = sorted(range(len(returns)), key=lambda index: -returns[index])
    assert swept.best() == ranked[0]
    for index in ranked[:2]:
        assert swept.result(index).stats()["total_return"] == returns[index]
    for index in ranked[2:]:
        with pytest.raises(LookupError, match=re.escape(
                f"the result of run {index} was not kept: the sweep keeps the results of its "
                f"best 2 runs by total_return (keep=), here runs {sorted(ranked[:2])}")):
            swept.result(index)
    with pytest.raises(IndexError, match="run 5 out of range: the sweep has 5 runs"):
        swept.result(5)
    assert swept.result(ranked[0] - 5) is swept.result(ranked[0]), "counted from the end"


# Runs whose figures have a value, have none (every 1000 and 2000 never trade: no average trade,
# and no run of an hour has a Sharpe ratio), or failed.
UNDEFINED_GRID = [{"every": 1000}, {"every": 3, "fault": "raise"}, {"every": 5}, {"every": 2000},
                  {"every": 3}]


@pytest.mark.parametrize("backend", ["serial", "processes"])
@pytest.mark.parametrize("metric, keep, ranking, kept", [
    ("sharpe", 4, [0, 2, 3, 4, 1], [0, 2, 3, 4]),          # none has a value: kept all the same
    ("average_trade", 3, [2, 4, 0, 3, 1], [0, 2, 4]),      # with a value first, then grid order
    ("average_trade", 5, [2, 4, 0, 3, 1], [0, 2, 3, 4]),   # room for every run that succeeded
])
def test_runs_without_a_value_rank_after_those_with_one_and_are_kept_while_there_is_room(
        data, backend, metric, keep, ranking, kept):
    swept = sweep(Faulty, UNDEFINED_GRID, begin=WINDOWS[0][0], end=WINDOWS[0][1],
                  symbols=SYMBOL_LISTS[0], data_dir=data, backend=backend, workers=2,
                  keep=keep, history_size=10, metric=metric, progress=False)
    values = swept.table.column(metric).to_pylist()
    assert [values[index] is None for index in ranking] == [
        metric == "sharpe", metric == "sharpe", True, True, True], "the case as described"
    for index in kept:
        result = alone(data, UNDEFINED_GRID[index], *WINDOWS[0], SYMBOL_LISTS[0])
        assert swept.result(index).stats() == result.stats()
    assert swept.ranking() == ranking
    for index in sorted(set(range(5)) - set(kept)):
        with pytest.raises(LookupError, match=re.escape(
                f"the result of run {index} was not kept: the sweep keeps the results of its "
                f"best {keep} runs by {metric} (keep=), here runs {kept}")):
            swept.result(index)


def test_params_give_each_run_again(data):
    swept = swept_with("serial", data)
    for index in range(RUNS):
        given = swept.params(index)
        assert given == {"params": GRID[index // 4], "begin": WINDOWS[index // 2 % 2][0],
                         "end": WINDOWS[index // 2 % 2][1],
                         "symbols": SYMBOL_LISTS[index % 2]}
        if "fault" not in given["params"]:
            # The keywords of Backtest: with the sweep's other arguments, the same run.
            backtest = Backtest(Faulty, **given, history_size=10, data_dir=data,
                                log_level=(LogLevel.Error, LogLevel.Error))
            backtest.launche()
            assert backtest.result().stats() == swept.result(index).stats()
    swept.params(0)["params"]["every"] = 99
    assert swept.params(0)["params"] == GRID[0], "a copy each time"
    assert swept.params(-1) == swept.params(RUNS - 1), "counted from the end"
    with pytest.raises(IndexError, match=re.escape(f"run {RUNS} out of range: the sweep has "
                                                   f"{RUNS} runs")):
        swept.params(RUNS)
    with pytest.raises(LookupError, match=re.escape(
            "this SweepResult was not made by sweep(): it does not know the runs' params")):
        made("sharpe", [1.0]).params(0)


def made(metric, values):
    """A SweepResult over a made-up table: one run per value of `metric`."""
    column = (pa.array(values, pa.duration("us")) if metric.endswith("duration")
              else pa.array(values, pa.float64()))
    table = pa.table({"run": range(len(values)), "x": range(len(values)),
                      "begin": pa.nulls(len(values), pa.timestamp("ns")), metric: column,
                      "error": pa.nulls(len(values), pa.string())})
    return SweepResult(table, metric, {}, 0)


@pytest.mark.parametrize("metric, values, best", [
    ("sharpe", [0.5, 2.0, -1.0], 1),                    # larger is better
    ("sharpe", [None, float("nan"), 0.1], 2),           # no value is never the best
    ("total_return", [0.2, 0.3, 0.3], 1),               # of equal runs, the first
    ("max_drawdown", [0.3, 0.05, 0.1], 1),              # the shallowest fall
    ("volatility", [0.3, 0.2, None], 1),
    ("fees", [10.0, 2.0, 3.0], 1),
    ("max_drawdown_duration", [timedelta(days=3), timedelta(hours=1), None], 1),
])
def test_best_takes_the_larger_value_or_the_smaller_for_risks_and_costs(metric, values, best):
    assert made(metric, values).best() == best


def test_best_of_runs_without_a_value_and_of_an_unknown_metric():
    with pytest.raises(LookupError, match="no run has a sharpe: 0 failed"):
        made("sharpe", [None, None]).best()
    with pytest.raises(ValueError, match="metric 'profit' is not one of the statistics"):
        made("sharpe", [1.0]).best("profit")


def test_repr_and_pandas(data):
    swept = sweep(Faulty, {"every": [3, 5], "fault": [None, "raise"]}, begin=WINDOWS[1][0],
                  end=WINDOWS[1][1], symbols=SYMBOL_LISTS[0], data_dir=data, backend="serial",
                  **SETTINGS)
    best = swept.best()
    value = swept.table.column("total_return")[best].as_py()
    assert repr(swept) == (f"<SweepResult 4 runs, 2 failed, best total_return {value:.4g} at "
                           f"run {best}: every={[3, 3, 5, 5][best]}, fault=None>")
    frame = swept.to_pandas()
    assert list(frame.columns) == swept.table.column_names and len(frame) == 4
    assert list(frame["error"].isna()) == [True, False, True, False]


@pytest.mark.parametrize("grid, column", [
    ({"every": [3], "limits": [[1, 2]]}, ["[1, 2]"]),             # a list value as JSON text
    ({"every": [3], "mixed": [1, "a"]}, ['1', '"a"']),            # two kinds: JSON text
    ({"every": [3], "rate": [1, 2.5]}, [1.0, 2.5]),               # numbers: float64
    ({"every": [3], "flag": [True, False]}, [True, False]),
    ({"every": [3], "huge": [2**70]}, [str(2**70)]),              # beyond int64: JSON text
])
def test_parameter_columns(data, grid, column):
    swept = sweep(Flipper, grid, begin=WINDOWS[0][0], end=WINDOWS[0][1],
                  symbols=SYMBOL_LISTS[0], data_dir=data, backend="serial", **SETTINGS)
    assert swept.table.column(list(grid)[1]).to_pylist() == column


def test_windows_may_be_aware_datetimes(data):
    begin = datetime(2024, 1, 1, 0, 0, tzinfo=timezone.utc) - timedelta(hours=8)
    swept = sweep(Flipper, {"every": [3]}, begin=[(begin, begin + timedelta(hours=1))],
                  symbols=SYMBOL_LISTS[0], data_dir=data, backend="serial", **SETTINGS)
    assert swept.table.column("begin")[0].as_py() == begin
    assert swept.table.column("error")[0].as_py() is None


def local_strategy():
    class Local(Flipper):
        pass
    return Local


MAIN_CLASS = type("Interactive", (Flipper,), {"__module__": "__main__"})


@pytest.mark.parametrize("change, error, message", [
    ({"grid": {}}, ValueError, "the grid is empty"),
    ({"grid": []}, ValueError, "the grid is an empty list"),
    ({"grid": {"every": 3}}, TypeError,
     "grid['every'] must be a list of values, not a int (3); for a single value write [3]"),
    ({"grid": {"every": "357"}}, TypeError, "grid['every'] must be a list of values, not a str"),
    ({"grid": {"every": []}}, ValueError, "grid['every'] is an empty list"),
    ({"grid": [{"every": 3}, 5]}, TypeError, "grid[1] is a int, not a dict of parameters"),
    ({"grid": {"sharpe": [1]}}, ValueError, "grid has a parameter named 'sharpe', which is also "
     "a column of the sweep's table"),
    ({"grid": "every=3"}, TypeError, "the grid must be a dict of parameter lists"),
    ({"begin": "2024/01/01"}, ValueError, "begin of the window is not a time: '2024/01/01'"),
    ({"end": "2024-01-01 00:00"}, ValueError,
     "the window does not begin before it ends: 2024-01-01 00:00 - 2024-01-01 00:00"),
    ({"end": None}, TypeError, "end is missing"),
    ({"begin": WINDOWS}, TypeError, "with a list of windows, give them as begin=[(begin, end), "
     "...] and leave end out"),
    ({"begin": [("2024-01-01", "2024-01-02"), "2024-01-03"], "end": None}, TypeError,
     "begin[1] is not a (begin, end) window: '2024-01-03'"),
    ({"begin": 20240101}, TypeError, "a time must be a text, a datetime or a date, not a int"),
    ({"symbols": [("BTC_SWAP", *FEES, 20)]}, TypeError,
     "symbols[0] starts with 'BTC_SWAP', not a Codes member"),
    ({"symbols": [(Codes.BTC_SWAP, *FEES)]}, TypeError,
     "symbols[0] is not a (code, taker, maker, lever) tuple"),
    ({"symbols": Codes.BTC_SWAP}, TypeError, "symbols must be a list"),
    ({"symbols": [(Codes.PURR, *FEES, 1)]}, FileNotFoundError,
     "no candle file for PURR ("),
    ({"data_dir": "no-such-folder"}, FileNotFoundError, "no candle folder"),
    ({"metric": "profit"}, ValueError, "metric 'profit' is not one of the statistics a sweep "
     "ranks by: initial_equity, final_equity, total_return, cagr"),
    ({"metric": "start"}, ValueError, "metric 'start' is not one of"),
    ({"backend": "threads"}, ValueError,
     "backend must be one of 'processes', 'ray', 'serial', not 'threads'"),
    ({"address": "127.0.0.1:6379"}, ValueError, "address names a Ray cluster: it needs "
     "backend=\"ray\""),
    ({"keep": -1}, ValueError, "keep must be a whole number of at least 0, not -1"),
    ({"workers": 0}, ValueError, "workers must be a whole number of at least 1, not 0"),
    ({"timeout": 0}, ValueError, "timeout must be a positive number of seconds, or None, not 0"),
    ({"timeout": float("inf")}, ValueError,
     "timeout must be a positive number of seconds, or None, not inf"),
    ({"timeout": "2"}, ValueError, "timeout must be a positive number of seconds, or None, "
     "not '2'"),
    ({"timeout": True}, ValueError, "timeout must be a positive number of seconds, or None, "
     "not True"),
    ({"timeout": 2, "backend": "serial"}, ValueError,
     "timeout needs backend=\"processes\" or \"ray\": a serial run cannot be ended"),
    ({"connect_timeout": float("nan")}, ValueError,
     "connect_timeout must be a positive number of seconds, not nan"),
    ({"options": {"begin": "2024-01-01"}}, ValueError,
     "options may not set begin: they are sweep's own arguments"),
    ({"options": ["log_level"]}, TypeError, "options must be a dict of Backtest keyword"),
    ({"strategy": Flipper()}, TypeError, "strategy must be a class"),
    ({"strategy": dict}, TypeError, "dict is not a strategy: it lacks __on_inject_context__"),
    ({"strategy": "strategies:Nothing"}, ValueError, "module strategies has no class Nothing"),
    ({"strategy": "missing.py:Flipper"}, ValueError, "no such file: "),
    ({"strategy": local_strategy()}, ValueError,
     "the strategy class local_strategy.<locals>.Local is defined in a function's body, which "
     "the worker processes cannot import: give it as \"path/to/file.py:Local\" (or "
     "\"module:Local\"), or use backend=\"serial\" or \"ray\""),
    ({"strategy": MAIN_CLASS}, ValueError, "the strategy class Interactive is defined in "
     "__main__ (an interactive session, a notebook or a -c command), which the worker processes "
     "cannot import"),
])
def test_bad_arguments_fail_before_any_run(data, change, error, message):
    arguments = {"strategy": Flipper, "grid": {"every": [3]}, "begin": WINDOWS[0][0],
                 "end": WINDOWS[0][1], "symbols": SYMBOL_LISTS[0], "data_dir": data,
                 "backend": "processes", **SETTINGS, **change}
    strategy, grid = arguments.pop("strategy"), arguments.pop("grid")
    with pytest.raises(error, match=re.escape(message)):
        sweep(strategy, grid, **arguments)


def generator():
    yield 3


def lambda_text(function):
    return (f"{function!r}, which cannot be pickled (PicklingError: Can't pickle {function!r}: "
            f"attribute lookup <lambda> on {__name__} failed)")


GENERATOR_REASON = "which cannot be pickled (TypeError: cannot pickle 'generator' object)"


@pytest.mark.parametrize("backend, grid, message", [
    # A lambda cannot reach a process; Ray's pickling sends functions by value, generators not.
    ("processes", {"every": [3, 5], "rule": [max, lambda x: x]},
     lambda grid: f"run 1 cannot be sent to the workers: params['rule'] is "
     f"{lambda_text(grid['rule'][1])}"),
    ("processes", [{"every": 3}, {"every": 5}, {"every": 7, "values": generator()}],
     lambda grid: f"run 2 cannot be sent to the workers: params['values'] is "
     f"{grid[2]['values']!r}, {GENERATOR_REASON}"),
    ("ray", [{"every": 3, "values": generator()}],
     lambda grid: f"run 0 cannot be sent to the workers: params['values'] is "
     f"{grid[0]['values']!r}, {GENERATOR_REASON}"),
])
def test_params_that_cannot_reach_the_workers_are_refused_before_any_run(
        data, tmp_path, backend, grid, message):
    with pytest.raises(TypeError, match=re.escape(message(grid))):
        sweep(Flipper, grid, begin=WINDOWS[0][0], end=WINDOWS[0][1], symbols=SYMBOL_LISTS[0],
              data_dir=data, backend=backend, log_dir=tmp_path / "logs", **SETTINGS)
    assert not (tmp_path / "logs").exists(), "refused before anything was made"


STRATEGY_FILE = f"""
import sys
sys.path.insert(0, {str(HERE)!r})
import strategies


class Helper:
    pass


class Trader(strategies.Flipper):
    pass
"""


@pytest.mark.parametrize("target", ["trader.py", "trader.py:Trader", "strategies:Flipper"])
def test_a_strategy_named_by_its_file_or_module_runs_in_the_workers(data, tmp_path, target,
                                                                    monkeypatch):
    (tmp_path / "trader.py").write_text(STRATEGY_FILE)
    monkeypatch.chdir(tmp_path)
    swept = sweep(target, {"every": [3, 5]}, begin=WINDOWS[0][0], end=WINDOWS[0][1],
                  symbols=SYMBOL_LISTS[0], data_dir=data, backend="processes", workers=1,
                  **SETTINGS)
    expected = [alone(data, {"every": every}, *WINDOWS[0], SYMBOL_LISTS[0], Flipper).stats()
                for every in (3, 5)]
    assert swept.table.column("error").to_pylist() == [None, None]
    assert swept.table.column("fills").to_pylist() == [stats["fills"] for stats in expected]


def test_a_file_that_starts_a_sweep_when_loaded_is_refused(data, tmp_path):
    (tmp_path / "eager.py").write_text(STRATEGY_FILE + textwrap.dedent(f"""
        import quorix
        quorix.sweep("{tmp_path / 'eager.py'}:Trader", {{"every": [3]}}, begin="2024-01-01",
                     end="2024-01-02", symbols=[], backend="serial")
        """))
    with pytest.raises(RuntimeError, match=re.escape(
            "quorix.sweep was called while a sweep loaded the strategy's file: the file starts "
            "a sweep when it is loaded; put that call under `if __name__ == \"__main__\":`")):
        sweep(f"{tmp_path / 'eager.py'}:Trader", {"every": [3]}, begin=WINDOWS[0][0],
              end=WINDOWS[0][1], symbols=SYMBOL_LISTS[0], data_dir=data, backend="serial")


def test_a_class_of_a_main_script_runs_in_the_workers(data, tmp_path):
    # Spawned workers run the main file again, so its top-level classes are found there.
    script = tmp_path / "main.py"
    script.write_text(STRATEGY_FILE + textwrap.dedent(f"""
        from decimal import Decimal
        from quorix import Codes, sweep


        class Mine(strategies.Flipper):
            pass


        if __name__ == "__main__":
            swept = sweep(Mine, {{"every": [3, 5]}}, begin="2024-01-01 00:00",
                          end="2024-01-01 01:00",
                          symbols=[(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                          data_dir={str(data)!r}, history_size=10, metric="total_return",
                          workers=2, progress=False)
            print(swept.table.column("fills").to_pylist(), swept.table.column("error").to_pylist())
        """))
    import subprocess

    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    expected = [alone(data, {"every": every}, *WINDOWS[0], SYMBOL_LISTS[0], Flipper).stats()
                for every in (3, 5)]
    assert done.stdout.strip() == f"{[stats['fills'] for stats in expected]} [None, None]"


def test_the_ray_backend_without_ray_says_how_to_install_it(data, monkeypatch):
    monkeypatch.setitem(sys.modules, "ray", None)
    with pytest.raises(ImportError, match=re.escape(
            "the ray backend needs Ray, which is not installed: pip install quorix[ray]")):
        sweep(Flipper, {"every": [3]}, begin=WINDOWS[0][0], end=WINDOWS[0][1],
              symbols=SYMBOL_LISTS[0], data_dir=data, backend="ray")


def test_the_metrics_are_the_statistics_of_a_run():
    assert "sharpe" in METRICS and "max_drawdown" in METRICS
    assert not {"start", "end", "duration", "pairs"} & set(METRICS)
    # Against the benchmark, what a run adds ranks it; the market's own return and how closely
    # a run follows it do not.
    assert {"alpha", "information_ratio"} <= set(METRICS)
    assert not {"benchmark_return", "beta", "correlation"} & set(METRICS)


def test_the_package_exports_the_sweep():
    assert quorix.sweep is sweep and quorix.SweepResult is SweepResult
    assert {"sweep", "SweepResult"} <= set(quorix.__all__)


def test_workers_that_cannot_start_end_the_sweep(data, monkeypatch, capfd):
    # A module that exists in this process alone: the class passes for importable here, and
    # every worker fails to unpickle it as it starts.
    ghost = type(sys)("ghost_strategies")
    ghost.Ghost = type("Ghost", (Flipper,), {"__module__": "ghost_strategies"})
    monkeypatch.setitem(sys.modules, "ghost_strategies", ghost)
    with pytest.raises(RuntimeError, match=re.escape(
            "the sweep's worker processes exit as they start (the last one exited with code 1); "
            "their standard error says why")):
        sweep(ghost.Ghost, {"every": [3, 5]}, begin=WINDOWS[0][0], end=WINDOWS[0][1],
              symbols=SYMBOL_LISTS[0], data_dir=data, workers=1, **SETTINGS)
    assert "No module named 'ghost_strategies'" in capfd.readouterr().err


def test_a_worker_sizes_the_engines_candle_cache_once_where_the_engine_has_one(monkeypatch):
    calls = []
    monkeypatch.setattr(quorix.__core, "_set_candle_cache", calls.append, raising=False)
    monkeypatch.setattr(_sweep_run, "_prepared", False)
    monkeypatch.setattr(_sweep_run, "in_worker", False)
    settings = _sweep_run.Settings(None, 1000, 1000, 10, ".", {}, "sharpe", 1, None, 12345)
    _sweep_run.prepare_worker(settings)
    _sweep_run.prepare_worker(settings)
    assert calls == [12345] and _sweep_run.in_worker
