"""Candle files on disk: read as the engine reads them, and replaced so that no reader ever sees
half of one and no two writers of one pair's file lose each other's rows.

`read_candle_file` asks the engine which of a file's columns are its seven candle columns
(`_candle_columns`, the engine's own choice, by name or else by position) and refuses what the
engine refuses, another type, zone or a null, so that what it accepts the engine loads, each price
from the same column.
"""

from __future__ import annotations

import fcntl
import os
import re
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc

from ._layout import COLUMNS, SCHEMA, plural
from ..__core import _candle_columns

# Rows per record batch: the size of the sample files and of real ones, which the engine joins.
BATCH_ROWS = 65_536
COMPRESSIONS = ("zstd", "lz4", None)
# The new file that write_atomically writes beside the target `.{name}`, before the rename.
PARTIAL = re.compile(r"\.(?P<target>.+)\.[0-9a-f]{12}\.partial")


class CandleFileError(Exception):
    """Why the engine would not load a file: its single argument is the reason, as a text."""


def read_candle_file(path: Path) -> pa.Table:
    """The file's candles under the engine's schema. Raises CandleFileError."""
    # Only a regular file: opening a FIFO would wait for a writer that never comes.
    if not path.is_file():
        raise CandleFileError("not a regular file")
    try:
        with pa.OSFile(str(path)) as file:
            table = ipc.open_file(file).read_all()
    except (OSError, pa.ArrowException) as error:
        raise CandleFileError(f"unreadable: {error}") from None
    if table.num_columns < len(COLUMNS):
        raise CandleFileError(f"wrong schema: {table.num_columns} columns, expected at least "
                              f"{len(COLUMNS)}")
    table = table.select(list(_candle_columns(table.column_names))).rename_columns(list(COLUMNS))
    for field, expected in zip(table.schema, SCHEMA):
        if field.type != expected.type:
            raise CandleFileError(f"wrong schema: column {expected.name} is {field.type}, "
                                  f"expected {expected.type}")
    for name in COLUMNS:
        nulls = table.column(name).null_count
        if nulls:
            raise CandleFileError(f"wrong schema: column {name} holds {plural(nulls, 'null')}")
    return pa.Table.from_arrays(table.columns, schema=SCHEMA)


def check_compression(compression: str | None) -> None:
    if compression not in COMPRESSIONS:
        raise ValueError(f"compression must be 'zstd', 'lz4' or None, not {compression!r}")


def write_atomically(table: pa.Table, path: Path, compression: str | None,
                     schema: pa.Schema = SCHEMA) -> None:
    """Writes the candle file (or another data file of `schema`) at `path` in place of any file
    there, all or nothing.

    The table goes to a new file beside the target (same folder, so same file system), is flushed
    to the disk, and only then renamed over the target: a failure or an interruption at any point
    before the rename leaves the old file as it was and removes the partial one.
    """
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(f".{path.name}.{uuid.uuid4().hex[:12]}.partial")
    descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(descriptor, "wb") as sink:
            options = ipc.IpcWriteOptions(compression=compression)
            with ipc.new_file(sink, schema, options=options) as writer:
                writer.write_table(table, max_chunksize=BATCH_ROWS)
            sink.flush()
            os.fsync(sink.fileno())
        os.replace(partial, path)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    _sync_folder(path.parent)


@contextmanager
def locked(path: Path) -> Iterator[None]:
    """Holds the exclusive lock of the data file at `path`, waiting for it, around a read, merge
    and replace of that file: a writer that read the file while another replaced it would write
    back the old rows and lose the other's. Removes the partial files that writers of `path`
    killed half way left behind: with the lock held, no writer of `path` is live.

    The lock is an advisory flock on the hidden file `.{name}.lock` beside the data file, which the
    kernel releases when its holder dies. That file is never removed: a writer waiting on it holds
    it open, and were it unlinked, the next writer would lock a new file of that name while the
    waiting one locks the old, and both would replace the data file at once.
    """
    path.parent.mkdir(parents=True, exist_ok=True)
    with _lock(path, wait=True):
        _remove_partials(path)
        yield


def remove_stale_partials(folder: Path) -> None:
    """Removes the partial files that writers killed half way left in `folder`: those of each
    data file whose lock no one holds now. A live writer's partial file, its lock held, stays. A
    folder that cannot be read or written keeps its partial files, for the next writer."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    targets = {match["target"] for match in map(PARTIAL.fullmatch, names) if match}
    for target in sorted(targets):
        try:
            with _lock(folder / target, wait=False) as held:
                if held:
                    _remove_partials(folder / target)
        except OSError:
            pass


@contextmanager
def _lock(path: Path, *, wait: bool) -> Iterator[bool]:
    """Whether the lock of the data file at `path` is held (always, when waiting for it)."""
    descriptor = os.open(path.with_name(f".{path.name}.lock"),
                         os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
            held = True
        except BlockingIOError:
            held = False
        yield held
    finally:
        os.close(descriptor)  # which releases the lock


def _remove_partials(path: Path) -> None:
    for name in os.listdir(path.parent):
        match = PARTIAL.fullmatch(name)
        if match and match["target"] == path.name:
            (path.parent / name).unlink(missing_ok=True)


def _sync_folder(folder: Path) -> None:
    """Makes the rename itself durable: it lives in the folder's entries."""
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
