"""quorix.optimize on tiny candle files: a seeded study repeats itself, every backend gives the
same trials, the constraints prune before any run, a failing run is a failed trial, and a study
stopped midway resumes without running a trial twice (SQLite, and PostgreSQL where its server
binaries are installed)."""

import glob
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
from decimal import Decimal
from pathlib import Path

import optuna
import pytest
import ray

from candles import write_candles
from quorix import Backtest, Codes, LogLevel, OptimizeResult, optimize
from quorix.sweep._ray import start_local_ray
from strategies import Faulty

HERE = Path(__file__).resolve().parent
PAIRS = [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)]
WINDOW = {"begin": "2024-01-01 00:00", "end": "2024-01-01 02:00"}
# `every` is searched, `fault` too (a run told to raise at minute 20 fails), `at` is fixed.
SPACE = {"every": range(2, 12), "fault": ["raise", None], "at": 20}
ERROR = "ValueError: no signal at minute 20"
SETTINGS = {**WINDOW, "symbols": PAIRS, "history_size": 10, "metric": "total_return",
            "progress": False, "sampler": "random", "seed": 7, "trials": 12, "workers": 2}


def odd_every(params):
    return params["every"] % 2 == 1


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("optimize")
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=folder)
    return folder / "data"


@pytest.fixture(scope="module")
def local_ray():
    start_local_ray(num_cpus=2)
    yield
    ray.shutdown()


def without_wall_time(table):
    return table.drop_columns(["wall_seconds"])


def alone(data, params):
    backtest = Backtest(Faulty, params, WINDOW["begin"], WINDOW["end"], PAIRS, history_size=10,
                        log_level=(LogLevel.Error, LogLevel.Error), data_dir=data)
    backtest.launche()
    return backtest.result()


_found = {}


def found_with(backend, data, tmp_path_factory):
    """The module's study, once per backend: a fresh in-memory study each, the same seed."""
    if backend not in _found:
        logs = tmp_path_factory.mktemp(f"logs-{backend}")
        _found[backend] = optimize(Faulty, SPACE, data_dir=data, backend=backend,
                                   constraints=odd_every, log_dir=logs, keep=12, **SETTINGS), logs
    return _found[backend]


def test_a_seeded_study_runs_each_trial_as_the_same_run_alone(data, tmp_path_factory):
    found, logs = found_with("serial", data, tmp_path_factory)
    table = found.table
    assert isinstance(found, OptimizeResult) and found.study.direction.name == "MAXIMIZE"
    assert table.column_names[:4] == ["number", "state", "every", "fault"]
    assert table.column("number").to_pylist() == list(range(12))
    assert table.column_names[-3:] == ["wall_seconds", "error", "traceback"]
    states = set()
    for row in table.to_pylist():
        params = {"every": row["every"], "fault": row["fault"], "at": 20}
        assert found.params(row["number"]) == {"params": params, **WINDOW, "symbols": PAIRS}
        log = logs / f"run-{row['number']:05d}.log"
        if params["every"] % 2 == 0:
            # Pruned by the constraints: no run at all.
            assert (row["state"], row["error"], row["fills"]) == ("PRUNED", None, None)
            assert not log.exists()
        elif params["fault"] == "raise":
            assert (row["state"], row["error"]) == ("FAIL", ERROR)
            assert row["traceback"].startswith("Traceback (most recent call last):\n")
            assert row["traceback"].endswith(f"{ERROR}\n") and "in __on_timer__" in row[
                "traceback"]
            assert log.read_text().endswith(row["traceback"])
        else:
            assert row["state"] == "COMPLETE" and row["error"] is None
            result = alone(data, params)
            assert row["total_return"] == float(result.stats()["total_return"])
            assert row["fills"] == result.stats()["fills"]
            # Kept in the study and read back: the series the robustness figures need.
            assert row["daily_returns"] == result.daily_returns().tolist()
            assert found.study.trials[row["number"]].value == row["total_return"]
            assert found.result(row["number"]).stats() == result.stats()
        states.add(row["state"])
    assert states == {"PRUNED", "FAIL", "COMPLETE"}, "the seed gives a table of every kind"
    best = found.best()
    assert found.ranking()[0] == best
    assert table.column("total_return")[best].as_py() == max(
        value for value in table.column("total_return").to_pylist() if value is not None)
    assert set(found.importance()) == {"every", "fault"}
    assert "Ranked by total_return" in found._repr_html_()
    assert repr(found).startswith("<OptimizeResult 12 trials, best total_return ")


@pytest.mark.parametrize("backend", ["serial", "processes", "ray"])
def test_the_same_seed_gives_the_same_trials_on_every_backend(request, data, tmp_path_factory,
                                                              backend):
    if backend == "ray":
        request.getfixturevalue("local_ray")
    first, _ = found_with("serial", data, tmp_path_factory)
    again = optimize(Faulty, SPACE, data_dir=data, backend=backend, constraints=odd_every,
                     **SETTINGS)
    assert without_wall_time(again.table).equals(without_wall_time(first.table))


def test_a_direction_and_a_metric_that_disagree_and_other_bad_arguments(data):
    cases = [
        ({"metric": "max_drawdown"}, ValueError,
         'max_drawdown is better smaller: its study needs direction="minimize", not '
         "'maximize'"),
        ({"direction": "up"}, ValueError,
         "direction must be \"maximize\" or \"minimize\", not 'up'"),
        ({"trials": 0}, ValueError, "trials must be a whole number of at least 1, not 0"),
        ({"sampler": "annealing"}, ValueError,
         "sampler must be one of 'tpe', 'random', 'cmaes', 'grid' or an "
         "optuna.samplers.BaseSampler, not 'annealing'"),
        ({"sampler": optuna.samplers.RandomSampler(), "seed": 1}, ValueError,
         "seed goes with a sampler's name: a sampler object has its own seed"),
        ({"constraints": 3}, TypeError, "constraints must be a function of the params, not 3"),
        ({"space": {"every": (2, 12.5)}, "sampler": "grid"}, ValueError,
         "the grid sampler needs the values of 'every': give a list, a range or a step, not a "
         "continuous range"),
    ]
    for change, error, message in cases:
        arguments = {**SETTINGS, "space": SPACE, "backend": "serial", **change}
        with pytest.raises(error, match=re.escape(message)):
            optimize(Faulty, arguments.pop("space"), data_dir=data, **arguments)


@pytest.mark.parametrize("space, error, message", [
    ([1, 2], TypeError, "the space must be a dict of parameter specs, not a list"),
    ({"every": 3}, ValueError, "the space has nothing to search"),
    ({"every": []}, ValueError, "space['every'] is an empty list"),
    ({"every": [[3]]}, TypeError, "space['every'] holds [3]: a choice must be a number"),
    ({"every": range(5, 5)}, ValueError, "space['every'] is an empty range: range(5, 5)"),
    ({"every": (12, 2)}, ValueError, "space['every']: low 12 is not below high 2"),
    ({"every": (1, 2, 3)}, ValueError,
     "space['every'] is (1, 2, 3), not (low, high) or (low, high, \"log\")"),
    ({"every": (0, 9, "log")}, ValueError, "space['every']: a log scale needs a low above 0"),
    ({"every": ("2", 9)}, TypeError, "space['every']: '2' is not a number"),
    ({"every": {"low": 2, "hgh": 9}}, ValueError,
     "space['every'] is {'low': 2, 'hgh': 9}: a range has low and high, and may have step or "
     "log"),
])
def test_specs_that_are_not_a_space_are_refused_before_any_run(data, space, error, message):
    with pytest.raises(error, match=re.escape(message)):
        optimize(Faulty, space, data_dir=data, backend="serial", **{
            key: value for key, value in SETTINGS.items()})


@pytest.mark.parametrize("spec, values", [
    (range(2, 12, 3), [2, 5, 8, 11]),
    ((2, 4), [2, 3, 4]),
    ({"low": 0.5, "high": 1.5, "step": 0.5}, [0.5, 1.0, 1.5]),
    (["a", None], ["a", None]),
    (optuna.distributions.IntDistribution(1, 3), [1, 2, 3]),
])
def test_the_grid_sampler_gives_each_value_once_and_ends_with_the_grid(data, spec, values):
    found = optimize(Faulty, {"every": 3, "x": spec}, data_dir=data, backend="serial",
                     **{**SETTINGS, "sampler": "grid", "trials": 100})
    assert sorted(found.table.column("x").to_pylist(), key=str) == sorted(values, key=str)


def interrupt_after(calls):
    """Constraints that let every params through and raise KeyboardInterrupt at call `calls`,
    as a Ctrl-C between two runs would."""
    count = 0

    def constraints(params):
        nonlocal count
        count += 1
        if count == calls:
            raise KeyboardInterrupt
        return True
    return constraints


def counted(table):
    # Every trial but those stopped unfinished.
    return [row for row in table.to_pylist() if not (row["error"] or "").startswith(
        "Unfinished")]


def test_a_study_stopped_midway_resumes_without_running_a_trial_twice(data, tmp_path,
                                                                        monkeypatch):
    monkeypatch.chdir(tmp_path)
    arguments = {**SETTINGS, "data_dir": data, "backend": "serial", "study_name": "every",
                 "space": SPACE}
    space = arguments.pop("space")
    with pytest.raises(KeyboardInterrupt) as stopped:
        optimize(Faulty, space, constraints=interrupt_after(6), log_dir="first", **arguments)
    partial = stopped.value.partial.table
    # Two batches of two told; the third batch's two trials were asked, and stopped before
    # they ran.
    assert partial.num_rows == 6 and len(counted(partial)) == 4
    assert partial.column("error").to_pylist()[4:] == [
        "Unfinished: the study was stopped before this trial ended"] * 2
    assert partial.column("state").to_pylist()[4:] == ["FAIL"] * 2
    assert (tmp_path / ".quorix" / "studies.db").is_file()

    resumed = optimize(Faulty, space, log_dir="second", **arguments)
    rows = counted(resumed.table)
    assert len(rows) == 12 and resumed.table.column("number").to_pylist() == list(range(14))
    assert resumed.table.slice(0, 6).drop_columns(["wall_seconds"]).equals(
        partial.drop_columns(["wall_seconds"]))
    first = {path.name for path in (tmp_path / "first").iterdir()}
    second = {path.name for path in (tmp_path / "second").iterdir()}
    assert first == {f"run-{number:05d}.log" for number in range(4)}
    assert second == {f"run-{number:05d}.log" for number in range(6, 14)}, \
        "the trials told before are not run again"
    # A third call finds the study complete and runs nothing.
    again = optimize(Faulty, space, log_dir="third", **arguments)
    assert again.table.num_rows == 14 and not list((tmp_path / "third").iterdir())


POSTGRES_BINARIES = sorted(glob.glob("/usr/lib/postgresql/*/bin"))


@pytest.fixture
def postgres(tmp_path):
    """A throw-away PostgreSQL server on a free loopback port, its files in tmp_path: the URL
    of its database. The server refuses to run as root: as root, it runs as the `postgres` user
    in a folder of its own under /tmp (pytest's folders are root's alone)."""
    if not POSTGRES_BINARIES:
        pytest.skip("PostgreSQL's server binaries are not installed (Debian's postgresql "
                    "package; tools/setup.sh installs it)")
    binaries = Path(POSTGRES_BINARIES[-1])
    folder, user = tmp_path / "postgres", None
    if os.getuid() == 0:
        try:
            user = pwd.getpwnam("postgres")
        except KeyError:
            pytest.skip("running as root and there is no postgres user to run the server as")
        folder = Path(tempfile.mkdtemp(prefix="quorix-postgres-"))
        os.chown(folder, user.pw_uid, user.pw_gid)
    else:
        folder.mkdir()

    def as_server(*command):
        def demote():
            if user is not None:
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
        done = subprocess.run([str(binaries / command[0]), *command[1:]], preexec_fn=demote,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    as_server("initdb", "-D", str(folder / "data"), "-U", "postgres", "--auth=trust")
    as_server("pg_ctl", "-D", str(folder / "data"), "-w", "-l", str(folder / "server.log"),
              "-o", f"-p {port} -k {folder} -c listen_addresses=127.0.0.1", "start")
    try:
        yield f"postgresql://postgres@127.0.0.1:{port}/postgres"
    finally:
        as_server("pg_ctl", "-D", str(folder / "data"), "-w", "-m", "immediate", "stop")
        shutil.rmtree(folder, ignore_errors=True)


WRITER = """
    import sys
    from decimal import Decimal
    sys.path.insert(0, {here!r})
    from quorix import Codes, optimize
    from strategies import Faulty

    optimize(Faulty, {{"every": range(2, 40), "at": 20}}, begin="2024-01-01 00:00",
             end="2024-01-01 02:00", symbols=[(Codes.BTC_SWAP, Decimal("0.00045"),
             Decimal("0.00015"), 20)], history_size=10, data_dir={data!r},
             metric="total_return", trials=6, sampler="random", backend="serial",
             storage=sys.argv[1], study_name="shared", log_dir=sys.argv[2], progress=False)
"""


def test_two_processes_write_one_study_in_postgresql(data, tmp_path, postgres):
    script = textwrap.dedent(WRITER.format(here=str(HERE), data=str(data)))
    writers = [subprocess.Popen([sys.executable, "-c", script, postgres, str(tmp_path / name)],
                                stderr=subprocess.PIPE, text=True) for name in ("a", "b")]
    for writer in writers:
        _, errors = writer.communicate(timeout=300)
        assert writer.returncode == 0, errors
    study = optuna.load_study(study_name="shared", storage=postgres)
    numbers = [trial.number for trial in study.trials]
    assert numbers == list(range(len(numbers)))
    assert all(trial.state.name == "COMPLETE" for trial in study.trials)
    # Each writer stops when the study holds 6 trials; both may have asked the last one.
    assert 6 <= len(numbers) <= 7
    logs = [{path.name for path in (tmp_path / name).iterdir()} for name in ("a", "b")]
    assert not logs[0] & logs[1], "no trial runs in both processes"
    assert logs[0] | logs[1] == {f"run-{number:05d}.log" for number in numbers}
    assert all(logs), "both processes ran trials of the study"
