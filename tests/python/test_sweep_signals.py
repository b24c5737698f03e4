"""A sweep's process stopped by SIGTERM or SIGKILL, as `timeout`, schedulers and CI stop one, or by
Ctrl-C: the sweep runs in a child process and is signalled while runs are in flight; every process
it started (worker processes, multiprocessing's resource tracker, a local Ray's processes) is found
by pid beforehand and must end with it, and what finished is kept. Processes are read from /proc
(Linux)."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from candles import write_candles
from quorix import Codes

STRATEGY = f'''
import sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
import strategies


class Trader(strategies.Faulty):
    """Flips BTC_SWAP, and fails when told to."""
'''
# Two runs that finish, then on each of the two workers a run that marks its start and sleeps.
GRID = [{"every": 3}, {"every": 5},
        *({"every": 4, "fault": "hang", "at": 5, "marker": f"started-{index}"} for index in (2, 3))]
RUN = ["--begin", "2024-01-01", "--end", "2024-01-01 02:00", "--history", "10",
       "--pair", "BTC_SWAP:0.00045:0.00015:20", "--workers", "2", "--log-dir", "logs",
       "--out", "out"]
UNFINISHED = "Unfinished: the sweep was stopped before this run ended"
# The runs that ended before the signal, and those it stopped.
ERRORS = [None, None, UNFINISHED, UNFINISHED]
LIBRARY = """
    import json, sys
    from decimal import Decimal
    from quorix import Codes, sweep

    try:
        sweep("trader.py:Trader", json.loads(sys.argv[1]), begin="2024-01-01",
              end="2024-01-01 02:00", symbols=[(Codes.BTC_SWAP, Decimal("0.00045"),
              Decimal("0.00015"), 20)], history_size=10, workers=2, log_dir="logs",
              backend=sys.argv[2], progress=False)
    except KeyboardInterrupt as stop:
        print(f"stopped by {type(stop).__name__}, a KeyboardInterrupt")
        print(stop.partial.table.column("error").to_pylist())
"""


def process_table():
    """{pid: (parent pid, session, start time, state)} of every process now."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = Path("/proc", entry, "stat").read_text()
        except OSError:   # ended meanwhile
            continue
        fields = text[text.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), int(fields[3]), int(fields[19]), fields[0])
    return table


def descendants(pid):
    """{pid: start time} of the processes under `pid` (the start time tells a reused pid)."""
    table, found, parents = process_table(), {}, [pid]
    while parents:
        parent = parents.pop()
        for child, (ppid, _, start, _) in table.items():
            if ppid == parent and child not in found:
                found[child] = start
                parents.append(child)
    return found


def command_line(pid):
    try:
        return Path("/proc", str(pid), "cmdline").read_bytes().replace(b"\0", b" ").decode()
    except OSError:
        return "?"


def survivors(started, session):
    """The processes of `started` still running, and any other left in `session`."""
    table = process_table()
    return sorted({pid for pid, start in started.items()
                   if pid in table and table[pid][2] == start and table[pid][3] != "Z"} |
                  {pid for pid, (_, sid, _, state) in table.items()
                   if sid == session and state != "Z"})


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("backend, signum, through", [
    ("processes", signal.SIGINT, "command"),
    ("processes", signal.SIGTERM, "command"),
    ("processes", signal.SIGTERM, "library"),
    ("processes", signal.SIGKILL, "command"),
    ("ray", signal.SIGTERM, "command"),
    ("ray", signal.SIGKILL, "library"),
])
def test_nothing_the_sweep_started_outlives_it(tmp_path, backend, signum, through):
    (tmp_path / "trader.py").write_text(STRATEGY)
    write_candles(Codes.BTC_SWAP, "2023-12-31 23:00", "2024-01-01 03:00", folder=tmp_path)
    grid = [{**params, "marker": str(tmp_path / params["marker"])} if "marker" in params
            else params for params in GRID]
    if through == "command":
        command = ["-m", "quorix", "sweep", "trader.py", "--grid", json.dumps(grid), *RUN,
                   "--backend", backend]
    else:
        command = ["-c", textwrap.dedent(LIBRARY), json.dumps(grid), backend]
    # A session of its own: whatever the sweep starts there and leaves behind is found too.
    child = subprocess.Popen([sys.executable, *command], cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env={**os.environ, "RAY_USAGE_STATS_ENABLED": "0"})
    started = {}
    try:
        wait_for(lambda: all((tmp_path / f"started-{index}").exists() for index in (2, 3))
                 or child.poll() is not None, 300, "the hanging runs never started")
        assert child.poll() is None, child.communicate()
        started = descendants(child.pid)
        names = " ".join(command_line(pid) for pid in started)
        assert ("resource_tracker" in names if backend == "processes"
                else "raylet" in names and "gcs_server" in names), names
        child.send_signal(signum)
        out, err = child.communicate(timeout=120)
        wait_for(lambda: not survivors(started, child.pid), 30,
                 "still running: " + "; ".join(f"{pid} {command_line(pid)}"
                                              for pid in survivors(started, child.pid)))
    finally:
        for pid in survivors(started, child.pid):
            os.kill(pid, signal.SIGKILL)
        if child.poll() is None:
            child.kill()
            child.communicate()
    if signum == signal.SIGKILL:
        assert child.returncode == -signal.SIGKILL
    elif through == "command":
        status, last = {signal.SIGINT: (130, "interrupted"),
                        signal.SIGTERM: (143, "terminated by SIGTERM")}[signum]
        assert child.returncode == status, err
        assert err.splitlines()[-2:] == ["quorix sweep: table of the runs so far written to out/",
                                         f"quorix sweep: {last}"], err
        assert pq.read_table(tmp_path / "out" / "sweep.parquet").column(
            "error").to_pylist() == ERRORS
    else:
        assert child.returncode == 0, err
        assert out == f"stopped by Terminated, a KeyboardInterrupt\n{ERRORS}\n", err
    assert "Traceback" not in err and "BrokenPipe" not in err, err
    # The runs that finished before the signal keep their logs.
    for index in (0, 1):
        assert "回测完成" in (tmp_path / "logs" / f"run-{index:05d}.log").read_text()
