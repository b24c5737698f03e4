"""The Ray backend: one task per run on a Ray cluster, or on a local Ray started for the sweep.

Ray is imported only here, when a sweep asks for it. A task returns the run's row as a one-row
Arrow table and, for a run the sweep may keep, the run's tables, which Ray moves as Arrow buffers
rather than as Python objects; with a log folder, the run's log comes back as bytes and the
driver writes it, since the node's disk is not the driver's. Ray reuses its worker processes, so
a worker's candle cache and loaded strategy serve every task it runs.

A task that dies (a hook calls os._exit) is not retried: its run fails, and Ray starts another
worker for the tasks that follow. Under a time limit each task first says that its run begins
(a streaming task whose first item is None), so that the limit counts from then and not from when
the task was queued; a run past it has its task cancelled, its worker killed.
"""

from __future__ import annotations

import os
import pickle
import socket
import sys
import tempfile
import time
from collections import deque
from dataclasses import dataclass
from pathlib import Path

from ._plan import Run
from ._keeper import Keeper, children
from ._ray_data import CandleSource, node_folder, ship
from ._run import (Job, Outcome, Settings, WorkerLost, failed, past_time_limit,
                   prepare_worker, run_job)
from ._signals import keeping_the_sigterm_handler


def import_ray():
    try:
        import ray
    except ImportError as missing:
        raise ImportError("the ray backend needs Ray, which is not installed: "
                          "pip install quorix[ray]") from missing
    return ray


def ray_task(import_path: list[str], settings_bytes: bytes, job_bytes: bytes,
             source: CandleSource) -> Outcome:
    return _run_here(*_prepare(import_path, settings_bytes, job_bytes, source))


def timed_ray_task(import_path: list[str], settings_bytes: bytes, job_bytes: bytes,
                   source: CandleSource):
    """ray_task as a streaming task for a sweep with a time limit: None when the run begins (its
    candles are on the node, its strategy loaded), then the outcome."""
    prepared = _prepare(import_path, settings_bytes, job_bytes, source)
    yield None
    yield _run_here(*prepared)


def _prepare(import_path: list[str], settings_bytes: bytes, job_bytes: bytes,
             source: CandleSource) -> tuple[Job, Settings, str]:
    # The settings and the job hold the strategy class and the params, which may come from
    # modules on the driver's import path only: that path comes first, then they are unpickled,
    # as a spawned process does.
    sys.path.extend(folder for folder in import_path if folder not in sys.path)
    settings, job = _settings(settings_bytes), pickle.loads(job_bytes)
    prepare_worker(settings)
    return job, settings, node_folder(source)


def _run_here(job: Job, settings: Settings, data_dir: str) -> Outcome:
    if settings.log_dir is None:
        return run_job(job, settings, log_path=None, data_dir=data_dir)
    handle, path = tempfile.mkstemp(prefix="quorix-sweep-", suffix=".log")
    os.close(handle)
    try:
        outcome = run_job(job, settings, log_path=path, data_dir=data_dir)
        outcome.log = Path(path).read_bytes()
    finally:
        os.unlink(path)
    return outcome


_last_settings: tuple[bytes, Settings] | None = None


def _settings(data: bytes) -> Settings:
    # Every task of a sweep brings the same settings: unpickled once per worker, so that a
    # strategy class sent by value stays one class and its loaded state is reused.
    global _last_settings
    if _last_settings is None or _last_settings[0] != data:
        _last_settings = data, pickle.loads(data)
    return _last_settings[1]


@dataclass
class _Flight:
    run: Run
    deadline: float | None = None   # time.monotonic() past which the run is ended; None: no
                                    # limit, or the run has not begun


class RaySession:
    """The sweep's hold on a Ray cluster, from connecting (or starting a local Ray) to shutting
    it down: batches of runs go through `run`, each returning when all its outcomes have come,
    so that a search can pick the next batch from them on the same cluster."""

    def __init__(self, settings: Settings, collector, workers: int | None, address: str | None,
                 files: list[Path], timeout: float | None, connect_timeout: float) -> None:
        self.ray = ray = import_ray()
        self.collector, self.timeout = collector, timeout
        self.running: dict = {}   # a task's reference (a generator of references when timed):
                                  # _Flight
        self.started_here, self.keeper = _connect(ray, address, workers, connect_timeout)
        try:
            from ray import cloudpickle

            self.source = ship(ray, Path(settings.data_dir), files)
            self.shared = ray.put(cloudpickle.dumps(settings))
            self.import_path = [folder for folder in sys.path if folder]
            if timeout is None:
                self.task = ray.remote(num_cpus=1, max_retries=0)(ray_task)
            else:
                self.task = ray.remote(num_cpus=1, max_retries=0,
                                       num_returns="streaming")(timed_ray_task)
            self.cpus = max(1, int(ray.cluster_resources().get("CPU", 1)))
            # Enough tasks queued to keep every CPU busy, few enough that a sweep of 100,000
            # runs does not hold 100,000 pending tasks (and that the threshold of the kept runs,
            # sent with each job, is recent).
            self.limit = workers or 2 * self.cpus
        except BaseException:
            self.close()
            raise

    def run(self, runs: list[Run]) -> None:
        from ray import cloudpickle

        ray, collector, timeout, running = self.ray, self.collector, self.timeout, self.running
        waiting = deque(runs)
        while waiting or running:
            while waiting and len(running) < self.limit:
                run = waiting.popleft()
                job = cloudpickle.dumps(Job(run, collector.keep_from()))
                running[self.task.remote(self.import_path, self.shared, job,
                                         self.source)] = _Flight(run)
            done, _ = ray.wait(list(running), num_returns=1, timeout=_until_a_deadline(running))
            # Whatever else has finished too, without waiting: one pass over the tasks in
            # flight per batch of results rather than per result.
            rest = [reference for reference in running if reference not in done]
            if rest:
                done += ray.wait(rest, num_returns=len(rest), timeout=0)[0]
            for reference in done:
                flight = running[reference]
                if timeout is None:
                    collector.add(_outcome(ray, reference, running.pop(reference).run))
                    continue
                item = next(reference)
                if flight.deadline is None and _began(ray, item):
                    flight.deadline = time.monotonic() + timeout
                else:
                    collector.add(_outcome(ray, item, running.pop(reference).run))
            now = time.monotonic()
            for reference in [reference for reference, flight in running.items()
                              if flight.deadline is not None and flight.deadline <= now]:
                ray.cancel(reference, force=True)
                collector.add(past_time_limit(running.pop(reference).run, timeout))

    def close(self) -> None:
        if self.started_here:
            self.ray.shutdown()
            if self.keeper is not None:
                self.keeper.stop()
        else:
            # Stopped early (Ctrl-C, SIGTERM, an error): the cluster is not the sweep's to stop,
            # its tasks are.
            for reference in self.running:
                self.ray.cancel(reference, force=True)


def _until_a_deadline(running: dict) -> float | None:
    deadlines = [flight.deadline for flight in running.values() if flight.deadline is not None]
    return max(0.0, min(deadlines) - time.monotonic()) if deadlines else None


def _began(ray, item) -> bool:
    """Whether a timed task's first item says that its run began (else the task failed before,
    and the item holds its error)."""
    try:
        ray.get(item)
    except ray.exceptions.RayError:
        return False
    return True


def _outcome(ray, reference, run: Run) -> Outcome:
    try:
        return ray.get(reference)
    except ray.exceptions.RayTaskError as error:  # the task failed outside the run itself
        # Its text is the task's traceback, as the worker printed it.
        return failed(run, error.cause if isinstance(error.cause, BaseException) else error,
                      str(error))
    except ray.exceptions.RayError as error:
        return failed(run, WorkerLost(f"the Ray worker died during this run "
                                      f"({type(error).__name__})"))


def _connect(ray, address: str | None, workers: int | None,
             connect_timeout: float) -> tuple[bool, Keeper | None]:
    """Joins the user's cluster, or the Ray this process already runs, or starts a local one.
    Says whether to shut it down afterwards, and gives the keeper of a local one (Linux)."""
    if ray.is_initialized():
        return False, None
    # No usage report leaves the machine from a Ray that quorix starts or joins.
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    # The sweep stops on SIGTERM as on Ctrl-C, shutting down what it started.
    with keeping_the_sigterm_handler():
        if address is not None:
            _wait_for(address, connect_timeout)
            ray.init(address=address)
            return True, None
        linux = sys.platform.startswith("linux")
        before = children(os.getpid()) if linux else set()
        start_local_ray(num_cpus=workers or os.cpu_count(), log_to_driver=False)
    return True, Keeper(sorted(children(os.getpid()) - before)) if linux else None


def _wait_for(address: str, seconds: float) -> None:
    """Waits until something listens at the cluster's address. ray.init() alone, with nothing
    there, may retry for minutes with a warning every few seconds, or fail with a text about
    something else (token authentication)."""
    host, _, port = address.removeprefix("ray://").rpartition(":")
    if not port.isdigit():
        return   # "auto" and the like: Ray finds the address itself
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection((host.strip("[]"), int(port)),
                                     timeout=max(0.1, deadline - time.monotonic())).close()
            return
        except OSError:
            if time.monotonic() >= deadline:
                raise ConnectionError(f"cannot reach a Ray cluster at {address} within "
                                      f"{seconds:g} s") from None
            time.sleep(min(0.5, max(0.0, deadline - time.monotonic())))


def start_local_ray(**options) -> None:
    """ray.init() of a Ray of this machine alone, on the loopback address, without dashboard.

    Ray gives its processes the machine's network address even when told 127.0.0.1 (so that
    other nodes could join), and they would listen there; a cluster of one machine has no use
    for that, so the loopback address it is told is kept as it is while it starts.
    """
    import ray
    from ray._private import services

    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    resolve = services.resolve_ip_for_localhost
    services.resolve_ip_for_localhost = lambda host: host
    try:
        ray.init(include_dashboard=False, _node_ip_address="127.0.0.1",
                 logging_level="WARNING", **options)
    finally:
        services.resolve_ip_for_localhost = resolve
