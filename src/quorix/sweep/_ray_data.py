"""Candle files for the nodes of a Ray cluster.

A node that sees the sweep's data folder at the driver's path, with every file the runs need at
its size, reads it in place. Another node gets the files from Ray's object store: the driver puts
them there once per sweep, and the first task on the node to need them writes them into a folder
of the node's own, named after the files, where every later task of any sweep on the same files
finds them. So a file crosses the network once per node, and a node's tasks read it from its
local disk.

    QUORIX_SWEEP_NODE_CACHE   where a node keeps the copies (default: quorix-sweep-candles in the
                              node's temporary folder)
    QUORIX_SWEEP_UNSEEN_DATA  folders (separated by os.pathsep) that the node acts as if it did
                              not have, so that one machine can stand for a node without the data
"""

from __future__ import annotations

import hashlib
import os
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

CACHE_VARIABLE = "QUORIX_SWEEP_NODE_CACHE"
UNSEEN_VARIABLE = "QUORIX_SWEEP_UNSEEN_DATA"

# Per worker process: the folder each key was found in.
_folders: dict[str, str] = {}


@dataclass(frozen=True)
class CandleSource:
    path: str                            # the data folder as the driver sees it
    files: tuple[tuple[str, int], ...]   # each file the runs read: its path inside, its size
    key: str                             # names the node's copy: the folder and its files
    shipped: list                        # [the object ref of {path inside: bytes}], in a list so
                                         # that a task gets the reference, not the bytes


def ship(ray, data_dir: Path, files: list[Path]) -> CandleSource:
    """Puts the files into the object store (the driver's side)."""
    inside, contents, digest = [], {}, hashlib.sha256(str(data_dir).encode())
    for path in files:
        name = path.relative_to(data_dir).as_posix()
        data = path.read_bytes()
        inside.append((name, len(data)))
        contents[name] = data
        status = path.stat()
        digest.update(f"\0{name}\0{len(data)}\0{status.st_mtime_ns}".encode())
    return CandleSource(str(data_dir), tuple(inside), digest.hexdigest()[:20],
                        [ray.put(contents)])


def node_folder(source: CandleSource) -> str:
    """The folder this node reads the candles from: the driver's, or the node's copy (the
    tasks' side)."""
    if _sees(source):
        return source.path
    if source.key not in _folders:
        _folders[source.key] = str(_copy(source))
    return _folders[source.key]


def _sees(source: CandleSource) -> bool:
    unseen = [Path(folder) for folder in os.environ.get(UNSEEN_VARIABLE, "").split(os.pathsep)
              if folder]
    path = Path(source.path)
    if any(path == folder or folder in path.parents for folder in unseen):
        return False
    try:
        return all((path / name).stat().st_size == size for name, size in source.files)
    except OSError:
        return False


def _copy(source: CandleSource) -> Path:
    root = Path(os.environ.get(CACHE_VARIABLE) or
                Path(tempfile.gettempdir()) / "quorix-sweep-candles")
    folder = root / source.key
    if folder.is_dir():
        return folder
    import ray

    contents = ray.get(source.shipped[0])
    # Written beside it and renamed: a task never sees half a copy, and of two tasks of the node
    # that copy at once, the second's rename fails and its copy is dropped.
    partial = root / f"{source.key}.{os.getpid()}.partial"
    for name, data in contents.items():
        target = partial / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    try:
        partial.rename(folder)
    except OSError:
        if not folder.is_dir():
            raise
        shutil.rmtree(partial, ignore_errors=True)
    return folder
