"""How a sweep ends with the process that runs it.

SIGTERM (what `timeout`, schedulers and CI send) stops a sweep as Ctrl-C does: the sweep's thread
gets a KeyboardInterrupt (Terminated), and the cleanup that Ctrl-C runs ends the worker processes,
or the local Ray started for the sweep. SIGKILL leaves no cleanup to run, so each worker process
asks the kernel to kill it when the sweep's process dies.
"""

from __future__ import annotations

import ctypes
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

_PR_SET_PDEATHSIG = 1


class Terminated(KeyboardInterrupt):
    """The sweep's process received SIGTERM: the sweep stopped as after Ctrl-C."""


@contextmanager
def sigterm_stops_the_sweep() -> Iterator[None]:
    """SIGTERM raises Terminated in this thread while the sweep runs. Only the main thread can
    take a signal, and a handler the program set itself is left to do its work."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL):
        yield
        return
    received = False

    def stop(signum, frame) -> None:
        nonlocal received
        received = True
        # A second SIGTERM must not break off the cleanup that the first one started.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise Terminated("terminated by SIGTERM")

    signal.signal(signal.SIGTERM, stop)
    try:
        yield
    except KeyboardInterrupt as interrupt:
        # Code that waits in native code (ray.wait) may turn the handler's exception into a
        # KeyboardInterrupt of its own.
        if received and not isinstance(interrupt, Terminated):
            raise Terminated("terminated by SIGTERM") from interrupt
        raise
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


@contextmanager
def keeping_the_sigterm_handler() -> Iterator[None]:
    """Whatever the block sets for SIGTERM is undone: ray.init() sets a handler that exits at once
    with status 1, without the sweep's cleanup."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    handler = signal.getsignal(signal.SIGTERM)
    try:
        yield
    finally:
        if handler is not None:
            signal.signal(signal.SIGTERM, handler)


def die_with_parent(parent: int) -> None:
    """In a worker process, first thing: the worker is killed when `parent`, the sweep's process,
    ends, however it ends (SIGKILL included), rather than living on under init.

    On Linux the kernel does it (the parent-death signal). It fires when the *thread* that started
    the worker ends, not the process: the sweep starts every worker from the thread that runs the
    sweep, which waits for them all. Unlike a watchdog thread, it does not need the interpreter,
    so a hook busy in native code is ended as surely as one asleep. Elsewhere a watchdog thread
    looks at the parent every second.
    """
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    else:
        threading.Thread(target=_watch_parent, args=(parent,), daemon=True,
                         name="quorix-sweep-parent-watch").start()
    # The parent may have died before the signal was asked for: then init is the parent now.
    if os.getppid() != parent:
        os._exit(1)


def _watch_parent(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(1)
