"""One log file per run: the engine writes its lines to file descriptor 1 from a background
thread, so a run's lines are kept apart by pointing descriptor 1 at the run's file while it runs.
Descriptor 2 goes there too, for the failure report of a panic and whatever the strategy writes
to standard error; without a file, descriptor 1 goes nowhere and descriptor 2 stays where it was,
so that nothing goes wrong unseen.

A successful launche() returns once every line it queued is written. A failed one returns at
once, and its last lines may still be queued: so after a failed run, before descriptor 1 moves
on, an empty backtest (no pairs, two minutes, no line of its own) is launched, whose end waits
for the queue like any run's.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator
from contextlib import contextmanager

from ..__core import Backtest, LogLevel
from ..strategy import Strategy


@contextmanager
def engine_log_to(path: str | os.PathLike | None) -> Iterator[None]:
    """Sends descriptor 1 (the engine's log and the strategy's prints) and descriptor 2 to
    `path`, or descriptor 1 nowhere when it is None, until the block ends. A block that fails
    may have lines still queued: they are written before the descriptors go back; a block that
    catches a failed launche() itself calls drain_engine_log()."""
    moved = (1,) if path is None else (1, 2)
    _flush_python()
    saved = {descriptor: os.dup(descriptor) for descriptor in moved}
    target = os.open(path if path is not None else os.devnull,
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for descriptor in moved:
            os.dup2(target, descriptor)
    finally:
        os.close(target)
    try:
        yield
    except BaseException:
        drain_engine_log()
        raise
    finally:
        try:
            _flush_python()
        finally:
            for descriptor, original in saved.items():
                os.dup2(original, descriptor)
                os.close(original)


def _flush_python() -> None:
    # Python's own buffers of standard output and error, written where they belong.
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()


def drain_engine_log() -> None:
    """Waits until every line the engine has queued is written."""
    Backtest(Strategy, None, "2024-01-01 00:00", "2024-01-01 00:01", [],
             log_level=(LogLevel.Error, LogLevel.Error)).launche()
