"""The processes backend: a pool of worker processes on this machine, each running many runs in
turn, one at a time.

Each worker has a pipe of its own and is sent one job at a time, so when a worker dies in the
middle of a run (a hook calls os._exit, the engine aborts, the kernel kills it) the sweep knows
which run it was: that run becomes a row with its error, a new worker takes the dead one's place
and the other runs go on. (concurrent.futures' pool cannot tell: a dead worker breaks the whole
pool and fails every run in flight.)

Workers are started with "spawn": a fresh interpreter that imports what it needs. Forking a
process whose engine has run would copy its logger's thread state without the thread.

A worker dies with the sweep's process (see _signals), and a run past the sweep's time limit
is ended by killing its worker, which a new one replaces.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import time
from collections import deque
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait

from ._plan import Run
from ._run import (Job, Settings, WorkerLost, failed, log_path, past_time_limit,
                   prepare_worker, run_job)
from ._signals import die_with_parent

# A worker that dies before it is ready has failed to start (its interpreter could not import
# the strategy's module, say); after this many such deaths in a row the sweep gives up.
START_FAILURES = 3


def worker_main(connection: Connection, settings: Settings, parent: int) -> None:
    die_with_parent(parent)
    # Ctrl-C reaches the whole process group: the parent decides what to do and ends the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    prepare_worker(settings)
    try:
        connection.send("ready")
        while (job := connection.recv()) is not None:
            connection.send(run_job(job, settings, log_path=log_path(settings, job.run)))
    except (EOFError, BrokenPipeError, ConnectionResetError):
        pass  # the sweep's process is gone: nobody is left to tell


@dataclass
class _Worker:
    process: multiprocessing.Process
    connection: Connection
    ready: bool = False
    run: Run | None = None
    deadline: float | None = None   # time.monotonic() at which its run is past the time limit


class Pool:
    """Up to `size` worker processes, started as runs come and kept between batches of runs, so
    that a search that picks each batch from the last one's outcomes pays for starting them (and
    loading the strategy, and filling each worker's candle cache) once."""

    def __init__(self, settings: Settings, collector, size: int, timeout: float | None) -> None:
        self.context = multiprocessing.get_context("spawn")
        self.settings, self.collector, self.timeout = settings, collector, timeout
        self.size = size
        self.waiting: deque[Run] = deque()
        self.workers: list[_Worker] = []
        self.unreported = 0   # runs of the batch whose outcome has not come yet
        self.start_failures = 0

    def run(self, runs: list[Run]) -> None:
        """Runs the batch and returns when each of its outcomes has reached the collector."""
        self.waiting.extend(runs)
        self.unreported += len(runs)
        for worker in [worker for worker in self.workers if worker.ready and worker.run is None]:
            self.give_work(worker)
        for _ in range(min(self.size, len(self.waiting) + len(self.busy())) - len(self.workers)):
            self.start()
        while self.unreported:
            self.serve()

    def busy(self) -> list[_Worker]:
        return [worker for worker in self.workers if worker.run is not None]

    def report(self, outcome) -> None:
        self.unreported -= 1
        self.collector.add(outcome)

    def start(self) -> None:
        ours, theirs = self.context.Pipe()
        process = self.context.Process(target=worker_main,
                                       args=(theirs, self.settings, os.getpid()),
                                       daemon=True, name="quorix-sweep-worker")
        process.start()
        theirs.close()
        self.workers.append(_Worker(process, ours))

    def serve(self) -> None:
        """Waits for what the workers say or for one to die, and answers."""
        by_connection = {worker.connection: worker for worker in self.workers}
        by_sentinel = {worker.process.sentinel: worker for worker in self.workers}
        ready = wait([*by_connection, *by_sentinel], self.until_a_deadline())
        # Messages first: a worker may have reported its run and then exited.
        for connection in [item for item in ready if item in by_connection]:
            worker = by_connection[connection]
            try:
                message = connection.recv()
            except (EOFError, OSError):  # it died, and everything it sent has been read
                self.bury(worker)
                continue
            if message == "ready":
                worker.ready = True
                self.start_failures = 0
            else:
                self.report(message)
            self.give_work(worker)
        for sentinel in [item for item in ready if item in by_sentinel]:
            worker = by_sentinel[sentinel]
            # A worker buried above or stopped on purpose is gone; one whose last message (or
            # the end of its pipe) is still to be read is dealt with next time round.
            if worker in self.workers and not worker.connection.poll():
                self.bury(worker)
        now = time.monotonic()
        for worker in [worker for worker in self.workers if worker.deadline is not None
                       and worker.deadline <= now and not worker.connection.poll()]:
            worker.process.kill()
            self.bury(worker, overdue=True)

    def until_a_deadline(self) -> float | None:
        """The seconds until the first run in flight is past the time limit (None: no limit)."""
        deadlines = [worker.deadline for worker in self.workers if worker.deadline is not None]
        return max(0.0, min(deadlines) - time.monotonic()) if deadlines else None

    def give_work(self, worker: _Worker) -> None:
        """Sends the worker the next run; with none waiting, it waits for the next batch."""
        worker.run = self.waiting.popleft() if self.waiting else None
        worker.deadline = None
        if worker.run is None:
            return
        try:
            worker.connection.send(Job(worker.run, self.collector.keep_from()))
        except OSError:  # it died after its last report: the run was never started
            self.waiting.appendleft(worker.run)
            worker.run = None
            return
        if self.timeout is not None:
            worker.deadline = time.monotonic() + self.timeout

    def bury(self, worker: _Worker, overdue: bool = False) -> None:
        """Takes a dead worker out of the pool: its run, if it had one, fails (`overdue`: it was
        killed for being past the time limit), and a new worker takes its place while runs are
        waiting."""
        self.workers.remove(worker)
        worker.process.join()
        worker.connection.close()
        code = worker.process.exitcode
        how = (f"was killed by signal {signal.Signals(-code).name}" if code < 0
               else f"exited with code {code}")
        if overdue:
            self.report(past_time_limit(worker.run, self.timeout))
        elif worker.run is not None:
            self.report(failed(worker.run, WorkerLost(
                f"the worker process {how} during this run")))
        elif not worker.ready:
            self.start_failures += 1
            if self.start_failures >= START_FAILURES:
                raise RuntimeError(f"the sweep's worker processes exit as they start (the last "
                                   f"one {how}); their standard error says why")
        if self.waiting:
            self.start()

    def close(self) -> None:
        """Ends the workers: one that waits for work is told to stop, one in a run (the sweep
        was stopped) is terminated."""
        for worker in self.workers:
            try:
                if worker.run is None and worker.ready:
                    worker.connection.send(None)
                    continue
            except OSError:
                pass
            worker.process.terminate()
        for worker in self.workers:
            worker.process.join(5)
            worker.connection.close()
