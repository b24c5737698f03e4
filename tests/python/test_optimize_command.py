"""quorix optimize, run as a user runs it: in a subprocess, in a folder with a strategy file and
candle files."""

import json
import os
import signal
import subprocess
import sys
import time
from decimal import Decimal
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from candles import write_candles
from quorix import Codes, optimize
from report_pages import Tree, plotted
from terminal import run_on_terminal

STRATEGY = f'''
import sys
import time
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import strategies


class Trader(strategies.Faulty):
    """Flips BTC_SWAP, and fails when told to."""
'''
SPACE = {"every": {"low": 2, "high": 11}, "fault": ["raise", None], "at": 20}
PAIR = (Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)
RUN = ["--begin", "2024-01-01", "--end", "2024-01-01 02:00", "--history", "10",
       "--pair", "BTC_SWAP:0.00045:0.00015:20", "--metric", "total_return"]
SEARCH = ["--trials", "8", "--sampler", "random", "--seed", "3"]


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "trader.py").write_text(STRATEGY)
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=tmp_path)
    return tmp_path


def quorix(folder, *args):
    return subprocess.run([sys.executable, "-m", "quorix", *args], cwd=folder,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "RAY_USAGE_STATS_ENABLED": "0"})


def space(value):
    return ["--space", json.dumps(value)]


@pytest.mark.parametrize("args, message", [
    (["trader.py", *RUN], "the following arguments are required: --space"),
    (["trader.py", "--space", "{every: [3]}", *RUN], "argument --space: --space is not JSON"),
    (["trader.py", *space([3]), *RUN],
     "argument --space: --space must be a JSON object of parameter specs, not '[3]'"),
    (["trader.py", *space({"every": 3}), *RUN], "the space has nothing to search"),
    (["trader.py", *space({"every": {"low": 9, "high": 2}}), *RUN],
     "space['every']: low 9 is not below high 2"),
    (["trader.py", *space({"every": {"low": 0.5, "high": 2}}), *RUN, "--sampler", "grid"],
     "the grid sampler needs the values of 'every'"),
    (["trader.py", *space(SPACE), *RUN, "--trials", "0"],
     "argument --trials: not a number of trials: '0'"),
    (["trader.py", *space(SPACE), *RUN, "--sampler", "bayes"], "argument --sampler: invalid"),
    (["trader.py", *space(SPACE), *RUN, "--address", "127.0.0.1:6379"],
     "--address names a Ray cluster: it needs --backend ray"),
])
def test_bad_usage_is_one_line_and_status_2(folder, args, message):
    done = quorix(folder, "optimize", *args)
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("quorix optimize: error: ") and message in lines[0], lines[0]
    assert done.stdout == ""


def test_help_lists_optimize(folder):
    done = quorix(folder, "--help")
    assert done.returncode == 0 and "optimize" in done.stdout
    done = quorix(folder, "optimize", "--help")
    assert done.returncode == 0 and done.stdout.startswith("usage: quorix optimize ")
    for option in ("--space JSON", "--trials N", "--sampler {tpe,random,cmaes,grid}",
                   "--storage URL", "--study NAME", "--report FILE.html"):
        assert option in done.stdout


def test_a_study_writes_its_table_and_page_and_prints_the_best_trials(folder):
    done = quorix(folder, "optimize", "trader.py", *space(SPACE), *RUN, *SEARCH, "--workers",
                  "2", "--study", "trader", "--out", "out", "--report", "out/trials.html")
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[0].startswith("quorix optimize: 8 trials (")
    assert (folder / ".quorix" / "studies.db").is_file()

    # The same study through the API, in memory.
    expected = optimize(str(folder / "trader.py"), {**SPACE, "every": (2, 11)},
                        begin="2024-01-01", end="2024-01-01 02:00", symbols=[PAIR],
                        history_size=10, data_dir=folder / "data", metric="total_return",
                        trials=8, sampler="random", seed=3, workers=2, backend="serial",
                        progress=False)
    table = pq.read_table(folder / "out" / "optimize.parquet")
    assert table.drop_columns(["wall_seconds"]).equals(
        expected.table.drop_columns(["wall_seconds"]))
    assert (folder / "out" / "optimize.csv").is_file()

    rows = [line.split("│")[1:-1] for line in done.stdout.splitlines() if line.startswith("│")]
    numbers = [int(cells[0]) for cells in rows if cells[0].strip()]
    assert numbers == expected.ranking()
    best = expected.best()
    params = json.dumps(expected.params(best)["params"])
    assert f"Trial {best} alone:\nquorix run trader.py --params '{params}'" in done.stdout

    page = (folder / "out" / "trials.html").read_text()
    values, best_so_far = plotted(page, "trials")
    complete = [row for row in expected.table.to_pylist() if row["state"] == "COMPLETE"]
    assert values["x"] == [row["number"] for row in complete]
    assert values["y"] == [row["total_return"] for row in complete]
    assert best_so_far["y"][-1] == max(values["y"])
    (bars,) = plotted(page, "importances")
    assert sorted(bars["y"]) == ["every", "fault"]
    tree = Tree(page)
    order = [int(node.attrs["data-number"]) for node in tree.root.walk()
             if node.tag == "tr" and "data-number" in node.attrs]
    assert order == expected.ranking()
    # The trials are judged as a sweep's runs are; their lists of returns stay in the files.
    assert '<section id="robustness"><h2>Robustness</h2>' in page
    assert 'data-column="daily_returns"' not in page

    # The same command again finds the study complete: no trial runs twice.
    again = quorix(folder, "optimize", "trader.py", *space(SPACE), *RUN, *SEARCH, "--study",
                   "trader", "--log-dir", "logs")
    assert again.returncode == 0, again.stderr
    assert again.stderr.splitlines()[0].startswith("quorix optimize: 8 trials (")
    assert not (folder / "logs").exists() or not list((folder / "logs").iterdir())


def test_a_terminal_gets_the_progress_bar_of_the_trials(folder):
    shown, table = run_on_terminal(["optimize", "trader.py", *space(SPACE), *RUN, *SEARCH,
                                    "--workers", "2"], folder)
    assert "trials" in shown and "━" in shown, shown
    assert "8/8" in shown, shown
    assert "Best trials by total_return" in table and "8/8" not in table


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_ctrl_c_tells_the_finished_trials_fails_the_others_and_leaves_no_process(folder):
    from test_sweep_signals import descendants, survivors, wait_for

    # One batch of two trials: one ends at once, the other marks its start and sleeps an hour.
    hanging = {"every": 4, "fault": ["hang", None], "at": 5, "marker": str(folder / "started")}
    child = subprocess.Popen(
        [sys.executable, "-m", "quorix", "optimize", "trader.py", *space(hanging), *RUN,
         "--trials", "2", "--sampler", "grid", "--workers", "2", "--study", "stopped",
         "--log-dir", "logs", "--out", "out"],
        cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True)
    started = {}
    try:
        def other_log():
            return [path for path in (folder / "logs").glob("*.log")
                    if "回测完成" in path.read_text(errors="replace")]
        wait_for(lambda: ((folder / "started").exists() and other_log())
                 or child.poll() is not None, 120, "the trials never started")
        assert child.poll() is None, child.communicate()
        # After its last log line the finished run computes its statistics and sends them back;
        # nothing outside the study's process shows when they have arrived.
        time.sleep(5)
        started = descendants(child.pid)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
        wait_for(lambda: not survivors(started, child.pid), 30, "workers still running")
    finally:
        for pid in survivors(started, child.pid):
            os.kill(pid, signal.SIGKILL)
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 130, err
    assert err.splitlines()[-1] == "quorix optimize: interrupted", err
    rows = {row["fault"]: row for row in pq.read_table(
        folder / "out" / "optimize.parquet").to_pylist()}
    assert (rows[None]["state"], rows[None]["error"]) == ("COMPLETE", None)
    assert (rows["hang"]["state"], rows["hang"]["error"]) == (
        "FAIL", "Unfinished: the study was stopped before this trial ended")
    import optuna

    study = optuna.load_study(study_name="stopped",
                              storage=f"sqlite:///{folder / '.quorix' / 'studies.db'}")
    assert [trial.state.name for trial in study.trials] == [
        rows[trial.params["fault"]]["state"] for trial in study.trials]
