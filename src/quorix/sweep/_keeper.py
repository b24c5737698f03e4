"""The keeper of a local Ray started for a sweep: a small process that kills what is left of that
Ray when the sweep's process is gone (Linux).

ray.init() ties the processes it starts itself (gcs_server, raylet, ...) to the driver with the
parent-death signal, and Ray's workers follow their raylet within seconds; but the agents the
raylet starts (dashboard agent, runtime-env agent) take a minute to notice that it died, and none
of that happens if the driver is killed while ray.init() is still starting them. The keeper runs
as a script of its own, outside the package (nothing to import but the standard library), is given
the pids of the processes ray.init() started, notes every process under them twice a second, and
when the pipe from the sweep's process reaches its end (the sweep is over, or its process died,
SIGKILL included) kills every one of them still running.

    python _keeper.py PIPE_FD ROOT_PID...
"""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys

SCAN_SECONDS = 0.5


class Keeper:
    """A keeper of the processes under `roots`, as the sweep's process holds it."""

    def __init__(self, roots: list[int]) -> None:
        theirs, self._pipe = os.pipe()
        self._process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), str(theirs), *map(str, roots)],
            pass_fds=(theirs,), stdin=subprocess.DEVNULL)
        os.close(theirs)

    def stop(self) -> None:
        """After ray.shutdown(): whatever is still running of that Ray is killed now."""
        os.close(self._pipe)
        self._process.wait()


def children(parent: int) -> set[int]:
    return {pid for pid, (ppid, _) in processes().items() if ppid == parent}


def processes() -> dict[int, tuple[int, str]]:
    """{pid: (parent pid, start time)} of every process now; the start time tells a pid reused
    by a new process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:   # ended meanwhile
            continue
        fields = text[text.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), fields[19])
    return table


def _note(seen: dict[int, str | None]) -> None:
    """Adds the processes now under those seen (and the roots' start times, once known)."""
    table = processes()
    for pid in seen:
        if seen[pid] is None and pid in table:
            seen[pid] = table[pid][1]
    # Only a process still running as the one seen has children of ours.
    ours = [pid for pid, start in seen.items() if pid in table and table[pid][1] == start]
    while ours:
        parent = ours.pop()
        for pid, (ppid, start) in table.items():
            if ppid == parent and pid not in seen:
                seen[pid] = start
                ours.append(pid)


def main(pipe: int, roots: list[int]) -> None:
    # Ctrl-C and SIGTERM reach the sweep's process group: the keeper has work to do after them.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    seen: dict[int, str | None] = dict.fromkeys(roots)
    _note(seen)
    while not select.select([pipe], [], [], SCAN_SECONDS)[0]:
        _note(seen)
    # The only writer never writes: readable means that its end was closed.
    table = processes()
    for pid, start in seen.items():
        if pid in table and table[pid][1] == start:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


if __name__ == "__main__":
    main(int(sys.argv[1]), [int(pid) for pid in sys.argv[2:]])
