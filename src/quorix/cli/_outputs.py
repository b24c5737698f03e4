"""The files that `quorix run` and `quorix sweep` write: `--out` (a folder of a fixed set of files)
and `--report` (one page).

Both are checked before the run, so that a path that cannot take them is bad usage at once and
not an error after an hour's backtest. At the end each is written beside its place under a
hidden name and moved in whole: a failed or interrupted command leaves the files of an earlier
run as they were, never half a file, and a reused folder holds this run's set only (a file of the
set this run does not make, say an earlier run's funding.parquet, is removed), its other files
left alone.
"""

from __future__ import annotations

import os
import secrets
import shutil
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path


class OutputError(Exception):
    """An output path that cannot take the command's files; the text names the option."""


def check_outputs(out: Path | None, files: tuple[str, ...], report: Path | None) -> None:
    """Raises OutputError when `out` (the folder of `files`) or `report` (a file) could not be
    written: a file where a folder goes or the reverse, or a file on the way to either."""
    if out is not None:
        _check_place("--out", out, folder=True)
        clashes = [name for name in files if (out / name).is_dir()]
        if clashes:
            raise OutputError(f"--out {out} holds a folder {clashes[0]}, where the command "
                              "writes a file")
    if report is not None:
        _check_place("--report", report, folder=False)
        if out is not None and report.name in files and _same_place(report.parent, out):
            raise OutputError(f"--report {report} is one of the files of --out {out}")


def _check_place(option: str, path: Path, *, folder: bool) -> None:
    if path.is_dir() != folder and path.exists():
        kind, other = ("a file", "a folder") if folder else ("a folder", "a file")
        raise OutputError(f"{option} {path} is {kind}, not {other}")
    above = path.parent  # as the user wrote it, up to "." or "/", which exist
    while not above.exists():
        above = above.parent
    if not above.is_dir():
        raise OutputError(f"{option} {path}: {above} is a file, not a folder")


def _same_place(one: Path, other: Path) -> bool:
    return one.resolve() == other.resolve()


@contextmanager
def new_folder_files(folder: Path, files: tuple[str, ...]) -> Iterator[Path]:
    """A fresh hidden folder to write `files` into (or some of them); on leaving without an
    error they replace those of `folder`, each in one rename, and the files of the set not
    written are removed from it. On an error (Ctrl-C included) the fresh folder is removed and
    `folder` stays as it was."""
    # A new folder is made beside its place and renamed at once; an existing one gets the fresh
    # folder inside, on the file system of the files it replaces and writable as they are.
    exists = folder.is_dir()
    if not exists:
        folder.parent.mkdir(parents=True, exist_ok=True)
    place, name = (folder, "quorix") if exists else (folder.parent, folder.name)
    partial = _partial_name(place, name)
    partial.mkdir()
    try:
        yield partial
        if not exists:
            partial.rename(folder)
            return
        for file in files:
            if (partial / file).exists():
                (partial / file).replace(folder / file)
            else:
                (folder / file).unlink(missing_ok=True)
        partial.rmdir()
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise


@contextmanager
def new_file(path: Path) -> Iterator[Path]:
    """A fresh hidden path beside `path` to write into; on leaving without an error it replaces
    `path` in one rename, on an error it is removed and `path` stays as it was."""
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = _partial_name(path.parent, path.name)
    try:
        yield partial
        partial.replace(path)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise


def _partial_name(folder: Path, name: str) -> Path:
    # Hidden, and unique to this write, so that two commands writing to one place at once do
    # not write into each other's files.
    return folder / f".{name}.{os.getpid()}-{secrets.token_hex(4)}.partial"
