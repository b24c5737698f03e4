"""Writers of one pair's file at the same time, and writers that die: imports into the same pair
from several processes at once keep every side's rows, and the partial file of an import killed
half way is cleaned by the next import or check of that pair, never while a live import writes
it."""

import multiprocessing
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from candles import nanos
from quorix import Codes
from quorix.data import check, write_candles, write_funding

FIRST = nanos("2024-01-01 00:00")
MINUTE_NS = 60 * 10**9
HOUR_NS = 60 * MINUTE_NS
BTC_FILE = Path("data/swap/BTC_USDC_USDC.feather")
BTC_FUNDING = Path("data/funding/BTC_USDC_USDC.feather")
LOCK = ".BTC_USDC_USDC.feather.lock"
WRITERS = 8
ROUNDS = 4
# The pair's file when the writers start: minutes 0 to 9 after FIRST.
START = range(0, 10)


def candles(minutes):
    """A candle for each minute after FIRST, the same for a minute whoever writes it."""
    minutes = np.asarray(minutes)
    prices = 100 + minutes / 4
    return pa.table({"time": FIRST + minutes * MINUTE_NS, "open": prices, "high": prices + 1,
                     "low": prices - 1, "close": prices + 0.5, "volume": 1000.0 + minutes})


def funding(slots):
    slots = np.asarray(slots)
    return pa.table({"time": FIRST + slots * 8 * HOUR_NS, "rate": 1e-4 * (slots - 40)})


def side(kind, writer):
    """The rows a writer adds. Candles: half the writers extend the file forward, half backward,
    each further than the one before it, so that only a file that kept every import ends at both
    far ends. Funding rates: a stretch of its own, apart from every other writer's."""
    reach = 5 * (writer // 2 + 1)
    if kind == "candles":
        return range(START.stop, START.stop + reach) if writer % 2 else range(-reach, 0)
    return range(3 * writer, 3 * writer + 3)


def union(kind):
    every = set(START if kind == "candles" else ())
    for writer in range(WRITERS):
        every.update(side(kind, writer))
    return sorted(every)


def import_rounds(kind, writer, folder, barrier):
    """One writer: at each round, into that round's data folder, as the others do, at once."""
    write = write_candles if kind == "candles" else write_funding
    source = (candles if kind == "candles" else funding)(side(kind, writer))
    for round_ in range(ROUNDS):
        barrier.wait(timeout=60)
        write(source, Codes.BTC_SWAP, Path(folder) / f"round{round_}")


def read(path):
    with pa.OSFile(str(path)) as file:
        return ipc.open_file(file).read_all()


@pytest.mark.parametrize("kind", ["candles", "funding"])
def test_imports_into_one_pair_at_once_keep_every_sides_rows(tmp_path, kind):
    if kind == "candles":
        for round_ in range(ROUNDS):
            write_candles(candles(START), Codes.BTC_SWAP, tmp_path / f"round{round_}")
    spawn = multiprocessing.get_context("spawn")
    barrier = spawn.Barrier(WRITERS)
    writers = [spawn.Process(target=import_rounds, args=(kind, writer, tmp_path, barrier))
               for writer in range(WRITERS)]
    try:
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join(timeout=120)
    finally:
        for writer in writers:
            if writer.is_alive():
                writer.kill()
                writer.join()
    assert [writer.exitcode for writer in writers] == [0] * WRITERS

    expected = (candles if kind == "candles" else funding)(union(kind))
    name = BTC_FILE if kind == "candles" else BTC_FUNDING
    for round_ in range(ROUNDS):
        path = tmp_path / f"round{round_}" / name.relative_to("data")
        written = read(path)
        assert written["time"].cast(pa.int64()).to_pylist() == expected["time"].to_pylist(), (
            f"round {round_}")
        assert sorted(os.listdir(path.parent)) == [f".{path.name}.lock", path.name]


# Writes the candles of minutes 0 to 9, then those of 10 to 19, stopping at a signal from the
# parent half way through: with the new file written beside the old one, before the rename.
HALF_WAY = """
import os
import sys

from test_data_writers import candles
from quorix.data import write_candles

write_candles(candles(range(10)), "BTC_SWAP")
fsync = os.fsync


def stop_half_way(descriptor):
    os.fsync = fsync
    print("half way", flush=True)
    sys.stdin.readline()
    fsync(descriptor)


os.fsync = stop_half_way
write_candles(candles(range(10, 20)), "BTC_SWAP")
print("done", flush=True)
"""


@pytest.fixture
def half_way(tmp_path, monkeypatch):
    """A child importing into the pair, stopped half way; its partial file is there."""
    monkeypatch.chdir(tmp_path)
    here = str(Path(__file__).parent)
    child = subprocess.Popen(
        [sys.executable, "-c", HALF_WAY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True, env={**os.environ,
                        "PYTHONPATH": os.pathsep.join([here, os.environ.get("PYTHONPATH", "")])})
    try:
        assert child.stdout.readline() == "half way\n"
        yield child
    finally:
        child.kill()
        child.wait(timeout=60)


def partials():
    return sorted(name for name in os.listdir(BTC_FILE.parent) if name.endswith(".partial"))


@pytest.mark.parametrize("next_step", ["import", "check"])
def test_the_partial_file_of_a_killed_import_goes_at_the_next_import_or_check(half_way,
                                                                              next_step):
    left = partials()
    assert len(left) == 1, left
    half_way.send_signal(signal.SIGKILL)
    assert half_way.wait(timeout=60) == -signal.SIGKILL

    if next_step == "import":
        write_candles(candles(range(10, 15)), Codes.BTC_SWAP)
        assert read(BTC_FILE).equals(read_back(range(15)))
    else:
        assert check().ok
        assert read(BTC_FILE).equals(read_back(range(10)))
    assert sorted(os.listdir(BTC_FILE.parent)) == [LOCK, BTC_FILE.name]


def read_back(minutes):
    """What the pair's file holds after an import of those minutes' candles."""
    write_candles(candles(minutes), Codes.ETH_SWAP, "expected")
    return read(Path("expected/swap/ETH_USDC_USDC.feather"))


def test_a_live_imports_partial_file_is_left_alone(half_way):
    left = partials()
    assert check().ok
    assert partials() == left, "check removed the file a live import is writing"

    half_way.stdin.write("go on\n")
    half_way.stdin.flush()
    assert half_way.stdout.readline() == "done\n"
    assert half_way.wait(timeout=60) == 0
    assert read(BTC_FILE).equals(read_back(range(20)))
    assert sorted(os.listdir(BTC_FILE.parent)) == [LOCK, BTC_FILE.name]
