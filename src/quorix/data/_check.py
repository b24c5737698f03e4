"""What the candle files under a data folder hold, and what would keep each from loading or running.

A broken file is a finding, never an exception: the check reads every file it finds and says of
each which pair it belongs to, which minutes it covers and what is wrong with it. The values of
its rows are judged by the engine's own rules (`_rules`): what every launch refuses is a
problem; what leaves a minute without a price, or what a realism option cannot use, is a
warning, which names the option.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

import numpy as np

from ._files import CandleFileError, read_candle_file
from ._layout import MARKETS, MINUTE_NS, SUFFIX, moment_text, pair_of_file, plural
from ._rows import Candles, describe_gaps
from ._rules import find_broken_rows
from .._time import moment
from ..__core import Codes

ROWS = 4  # the column of the table that holds numbers, aligned to the right


@dataclass(frozen=True)
class FileCheck:
    """One candle file: its pair (None when its name is no pair of its folder's market), its
    first and last minute and row count (None when it cannot be read), its problems (what keeps
    a launch from running on it) and its warnings (what runs, but not as one might expect, or
    not under every realism option)."""

    path: Path
    code: Codes | None
    first: datetime | None
    last: datetime | None
    rows: int | None
    problems: tuple[str, ...]
    warnings: tuple[str, ...] = ()

    @property
    def ok(self) -> bool:
        """No problem; warnings may remain."""
        return not self.problems


@dataclass(frozen=True)
class CheckReport:
    """Every candle file under `data_dir/spot` and `data_dir/swap`, spot first, by name."""

    data_dir: Path
    files: tuple[FileCheck, ...]

    @property
    def ok(self) -> bool:
        return all(file.ok for file in self.files)

    @property
    def pairs_with_data(self) -> tuple[Codes, ...]:
        """The pairs of the catalogue that have a file without a problem."""
        return tuple(file.code for file in self.files if file.ok and file.code is not None)

    def __str__(self) -> str:
        if not self.files:
            return f"no candle files in {' or '.join(str(self.data_dir / m) for m in MARKETS)}"
        header = ("File", "Pair", "First", "Last", "Rows", "Problems")
        lines = [header, *(self._row(file) for file in self.files)]
        widths = [max(len(line[column]) for line in lines) for column in range(len(header) - 1)]
        table = ["  ".join([*(text.rjust(width) if column == ROWS else text.ljust(width)
                              for column, (text, width) in enumerate(zip(line, widths))),
                            line[-1]])
                 for line in lines]
        good = sum(file.ok for file in self.files)
        pairs = ", ".join(str(code) for code in self.pairs_with_data) or "none"
        table.append(f"{plural(len(self.files), 'file')}, {good:,} good; pairs with data: {pairs}")
        return "\n".join(table)

    def _row(self, file: FileCheck) -> tuple[str, ...]:
        def when(instant: datetime | None) -> str:
            return "-" if instant is None else f"{instant:%Y-%m-%d %H:%M:%S %:z}"

        return (str(file.path.relative_to(self.data_dir)),
                "-" if file.code is None else str(file.code), when(file.first), when(file.last),
                "-" if file.rows is None else f"{file.rows:,}",
                "; ".join([*file.problems, *(f"warning: {text}" for text in file.warnings)])
                or "ok")


def check_folder(data_dir: str | os.PathLike[str]) -> CheckReport:
    data_dir = Path(data_dir)
    files = [_check_file(path, market) for market in MARKETS
             for path in sorted((data_dir / market).glob(f"*{SUFFIX}"))]
    return CheckReport(data_dir, tuple(files))


def _check_file(path: Path, market: str) -> FileCheck:
    code = pair_of_file(market, path.name)
    named = [] if code is not None else [f"no {market} pair of the catalogue has this file name"]
    try:
        candles = Candles.from_table(read_candle_file(path))
    except CandleFileError as error:
        return FileCheck(path, code, None, None, None, (*named, str(error)))
    if not len(candles):
        return FileCheck(path, code, None, None, 0, (*named, "no rows"))
    time = candles.time
    findings = find_broken_rows(candles)
    return FileCheck(path, code, moment(int(time.min())), moment(int(time.max())), len(candles),
                     (*named, *_row_problems(candles),
                      *(found.summary(candles) for found in findings if found.rule.refused)),
                     tuple(found.summary(candles) for found in findings if not found.rule.refused))


def _row_problems(candles: Candles) -> list[str]:
    """What keeps the engine from stepping through the file minute by minute at the open."""
    time = candles.time
    problems = []

    def rows(where: np.ndarray, what: str) -> None:
        if len(where):
            problems.append(f"{plural(len(where), 'row')} {what}, the first at "
                            f"{moment_text(time[where[0]])}")

    rows(np.flatnonzero(time % MINUTE_NS), "not on a whole minute")
    rows(np.flatnonzero(np.diff(time) < 0) + 1, "out of order")
    ordered = np.sort(time, kind="stable")
    repeats = np.flatnonzero(ordered[1:] == ordered[:-1]) + 1
    if len(repeats):
        problems.append(f"{plural(len(repeats), 'row')} repeating a minute, the first at "
                        f"{moment_text(ordered[repeats[0]])}")
    gaps = describe_gaps(np.unique(ordered))
    if gaps is not None:
        problems.append(gaps[1])
    return problems
