"""quorix check-lookahead, run as a user runs it: in a subprocess, in a folder with a strategy
file and candle files; its one-line verdict and exit status, and a data folder left as it was."""

import hashlib
import os
import subprocess
import sys
from datetime import timedelta
from pathlib import Path

import pytest

from candles import at, write_rows
from quorix import Codes
from quorix.lookahead import sample_minutes

STRATEGIES = '''
from decimal import Decimal

from quorix import Codes, Direction, Side, Strategy, Timer


class Peeker(Strategy):
    """Buys PURR once, when the close an hour ahead in the loaded batch is 10 % higher."""

    def __on_init__(self, params):
        self.placed = False

    def __on_history_candle__(self, code, batch):
        super().__on_history_candle__(code, batch)
        self.batch = batch

    def __on_timer__(self, timer):
        now = self.backtest.offset
        closes = self.batch.column("close")
        if (timer == Timer.Minutely and not self.placed and now + 60 < len(closes)
                and closes[now + 60].as_py() > closes[now].as_py() * 1.1):
            self.placed = True
            price = self.context.symbols[Codes.PURR].last_price * 2
            self.context.place_order(Codes.PURR, Direction.Long, Side.Buy, Decimal(1), price)


class Patient(Strategy):
    """Buys PURR once, an hour after it saw the price 10 % above the hour before: honest."""

    def __on_init__(self, params):
        self.placed = False
        self.limit = params.get("above", 1.1)

    def __on_timer__(self, timer):
        closes = self.history(Codes.PURR).column("close")
        if (timer == Timer.Minutely and not self.placed and len(closes) > 60
                and closes[-1].as_py() > closes[-61].as_py() * self.limit):
            self.placed = True
            price = self.context.symbols[Codes.PURR].last_price * 2
            self.context.place_order(Codes.PURR, Direction.Long, Side.Buy, Decimal(1), price)
'''
BEGIN, END = "2024-01-01 03:00", "2024-01-01 06:00"
RUN = ["--begin", BEGIN, "--end", END, "--pair", "PURR:0.0007:0.0002", "--history", "30",
       "--seed", "3", "--workers", "2"]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lookahead")
    (folder / "strategies.py").write_text(STRATEGIES)
    # PURR jumps from 100 to 120 at 05:00.
    first, jump = at("2024-01-01 00:00"), at("2024-01-01 05:00")
    write_rows(Codes.PURR, first, [(120 if first + timedelta(minutes=i) >= jump else 100, 121, 99,
                                    1000) for i in range(8 * 60)], folder=folder)
    return folder


def quorix(folder, *args):
    return subprocess.run([sys.executable, "-m", "quorix", "check-lookahead", *args], cwd=folder,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "RAY_USAGE_STATS_ENABLED": "0"})


def digest(folder: Path) -> dict[str, str]:
    return {str(path.relative_to(folder)): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in sorted(folder.rglob("*")) if path.is_file() and "__pycache__" not in
            path.parts}


def test_look_ahead_is_one_line_and_status_1_and_the_folder_is_left_alone(folder):
    before = digest(folder)
    done = quorix(folder, "strategies.py:Peeker", *RUN)
    assert (done.returncode, done.stderr) == (1, "")
    ended = [moment for moment in sample_minutes(BEGIN, END, 20, 3)
             if at("2024-01-01 04:00") <= moment < at("2024-01-01 05:00")][0]
    assert done.stdout == (
        "look-ahead at 2024-01-01 04:00 on PURR: order #1 differs: the full run's is limit Buy "
        f"Long 1 at 200 placed 2024-01-01 04:00, the run ending at {ended:%Y-%m-%d %H:%M}'s is "
        "missing\n")
    assert digest(folder) == before


@pytest.mark.parametrize("backend", ["processes", "serial"])
def test_a_clean_strategy_is_one_line_and_status_0(folder, backend):
    done = quorix(folder, "strategies.py:Patient", *RUN, "--backend", backend, "--params",
                  '{"above": 1.1}')
    minutes = sample_minutes(BEGIN, END, 20, 3)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (
        f"no look-ahead: 20 runs ending at sampled minutes from {minutes[0]:%Y-%m-%d %H:%M} to "
        f"{minutes[-1]:%Y-%m-%d %H:%M} placed the orders and made the fills of the full run up "
        "to their ends\n")


@pytest.mark.parametrize("args, line", [
    (["strategies.py:Patient", *RUN, "--samples", "0"],
     "argument --samples: not a number of minutes to check: '0'"),
    (["strategies.py:Patient", *RUN, "--seed", "x"], "argument --seed: not a whole number: 'x'"),
    (["strategies.py:Patient", *RUN, "--params", "[1]"],
     "argument --params: --params must be a JSON object, not '[1]'"),
    (["strategies.py:Patient", *RUN[2:], "--begin", "2024-01-01 05:59"],
     "the window 2024-01-01 05:59 - 2024-01-01 06:00 has no minute to check: it needs one "
     "between its first minute and its last"),
    (["strategies.py:Nobody", *RUN],
     "strategies.py has no class Nobody; its strategy classes: Peeker, Patient"),
    (["strategies.py:Patient", *RUN, "--backend", "serial", "--timeout", "5"],
     "--timeout needs --backend processes or ray: a serial run cannot be ended"),
], ids=["samples", "seed", "params", "window", "class", "timeout"])
def test_bad_usage_is_one_line_and_status_2(folder, args, line):
    done = quorix(folder, *args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (f"quorix check-lookahead: error: {line} (see quorix check-lookahead "
                           "--help)\n")


def test_a_failed_full_run_is_one_line_and_status_1(folder):
    done = quorix(folder, "strategies.py:Patient", *RUN, "--params", '{"above": "x"}')
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("quorix check-lookahead: error: RuntimeError: the full run failed: "
                           "TypeError: can't multiply sequence by non-int of type 'float'\n")
