"""The sweep's progress bar: runs done, runs failed and the time left, on standard error.

Only a terminal gets it, as with `quorix run`: a redirected standard error would collect every
redraw.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager


class _Silent:
    def advance(self, failed: bool) -> None:
        pass


class _Bar:
    def __init__(self, progress, task) -> None:
        self._progress, self._task, self._failed = progress, task, 0

    def advance(self, failed: bool) -> None:
        self._failed += failed
        self._progress.update(self._task, advance=1, failed=self._failed)


@contextmanager
def progress_bar(total: int, enabled: bool, noun: str = "runs") -> Iterator[_Bar | _Silent]:
    if not enabled:
        yield _Silent()
        return
    from rich.console import Console

    console = Console(stderr=True)
    if not console.is_terminal:
        yield _Silent()
        return
    from rich.progress import (BarColumn, MofNCompleteColumn, Progress, TextColumn,
                               TimeElapsedColumn, TimeRemainingColumn)

    columns = (TextColumn(noun), BarColumn(), MofNCompleteColumn(),
               TextColumn("{task.fields[failed]} failed"), TimeElapsedColumn(),
               TextColumn("left"), TimeRemainingColumn())
    with Progress(*columns, console=console, transient=True) as progress:
        yield _Bar(progress, progress.add_task("sweep", total=total, failed=0))
