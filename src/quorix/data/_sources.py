"""Whatever holds a user's candles, read into one Arrow table, and the candle columns found in it.

A source is a file (CSV, Parquet, Feather or Arrow IPC), a pyarrow Table or RecordBatch, or a
pandas or polars DataFrame. The columns are found by name, in any case, under the names that
exchanges and data vendors use; a pandas index that is named or holds times counts as a column.
pandas and polars are never imported here: a frame of theirs is recognised by its class and
converted by pyarrow (pandas) or by the frame itself (polars).
"""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from pathlib import Path

import pyarrow as pa

# Each role's names, the preferred first: a source with both "time" and "date" gives "time".
ALIASES = {
    "time": ("time", "timestamp", "open_time", "date", "datetime"),
    "open": ("open", "o"),
    "high": ("high", "h"),
    "low": ("low", "l"),
    "close": ("close", "c"),
    "volume": ("volume", "vol", "v"),
}
FINISH = "finish"

# The first bytes of each binary format; anything else is read as CSV when its name says so.
MAGIC = [
    (b"ARROW1", "feather"),
    (b"FEA1", "feather"),  # Feather version 1
    (b"\xff\xff\xff\xff", "stream"),  # Arrow IPC stream format
    (b"PAR1", "parquet"),
]
SUFFIXES = {
    ".parquet": "parquet", ".pq": "parquet",
    ".feather": "feather", ".arrow": "feather", ".ipc": "feather", ".arrows": "stream",
}
# pyarrow's CSV reader decompresses these by their name.
COMPRESSED = (".gz", ".bz2", ".lz4", ".zst")
FORMAT_NAMES = {"parquet": "Parquet", "feather": "Feather/Arrow IPC", "stream": "Arrow IPC stream"}
# The name given to an unnamed pandas DatetimeIndex, as pandas' reset_index() would.
INDEX = "index"
# What a path can name besides a regular file, by the test of its mode.
FILE_KINDS = [(stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
              (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")]


@dataclass(frozen=True)
class Source:
    """The source as a table, and the name of its column for each role (finish may be absent)."""

    table: pa.Table
    columns: dict[str, str]


def read_source(source: object) -> Source:
    table, index_times = as_table(source)
    return Source(table, find_columns(table.column_names, index_times))


def find_columns(names: list[str], index_times: str | None = None) -> dict[str, str]:
    """The source's column for each role. `index_times` names a column made of a pandas
    DatetimeIndex without a name: the times when no column is named like them."""
    fallbacks = {} if index_times is None else {"time": index_times}
    return match_columns(names, {**ALIASES, FINISH: (FINISH,)}, required=set(ALIASES),
                         fallbacks=fallbacks)


def match_columns(names: list[str], aliases: dict[str, tuple[str, ...]], *, required: set[str],
                  fallbacks: dict[str, str] | None = None) -> dict[str, str]:
    """The column of each role: the first of its aliases that a column is named, in any case.
    A role none of whose aliases is there takes its fallback column, or is left out when it is
    not required; an alias that two columns match is refused."""
    by_lower: dict[str, list[str]] = {}
    for name in names:
        by_lower.setdefault(name.lower(), []).append(name)
    found = {}
    for role, candidates in aliases.items():
        for alias in candidates:
            matches = by_lower.get(alias, [])
            if len(matches) > 1:
                raise ValueError(f"the source has {len(matches)} columns named {alias} (in any "
                                 f"case): {', '.join(matches)}")
            if matches:
                found[role] = matches[0]
                break
        else:
            if fallbacks and role in fallbacks:
                found[role] = fallbacks[role]
            elif role in required:
                columns = ", ".join(names) if names else "none"
                raise ValueError(f"no {role} column: looked for {' or '.join(candidates)} (in "
                                 f"any case) among the source's columns: {columns}")
    return found


def as_table(source: object) -> tuple[pa.Table, str | None]:
    """The source as a table, and the name of the column that holds a pandas index's times
    (None when it has none)."""
    if isinstance(source, pa.Table):
        return source, None
    if isinstance(source, pa.RecordBatch):
        return pa.Table.from_batches([source]), None
    if isinstance(source, (str, os.PathLike)):
        return _read_file(Path(source)), None
    library = _frame_library(source)
    if library == "pandas":
        return _from_pandas(source)
    if library == "polars":
        return source.to_arrow(), None  # type: ignore[attr-defined]
    raise TypeError("source must be a path, a pyarrow Table or RecordBatch, or a pandas or polars "
                    f"DataFrame, not {type(source).__name__}")


def _frame_library(source: object) -> str | None:
    """'pandas' or 'polars' when the source is one of their DataFrames (or a subclass)."""
    for cls in type(source).__mro__:
        library = cls.__module__.partition(".")[0]
        if cls.__name__ == "DataFrame" and library in ("pandas", "polars"):
            return library
    return None


def _from_pandas(frame) -> tuple[pa.Table, str | None]:
    index = frame.index
    named = any(name is not None for name in index.names)
    times = not named and type(index).__name__ == "DatetimeIndex"
    table = pa.Table.from_pandas(frame, preserve_index=named or times)
    table = table.replace_schema_metadata(None)
    if not times:
        return table, None
    # pyarrow names an unnamed index "__index_level_0__"; a column of the frame may be "index".
    name = INDEX if INDEX not in table.column_names else "__index_level_0__"
    names = [name if column == "__index_level_0__" else column for column in table.column_names]
    return table.rename_columns(names), name


def _read_file(path: Path) -> pa.Table:
    _check_regular(path)
    kind = _file_format(path)
    if kind == "csv":
        import pyarrow.csv as csv

        # pyarrow reads ISO 8601 texts, with or without a zone offset, as timestamps.
        return csv.read_csv(path)
    if kind == "parquet":
        import pyarrow.parquet as parquet

        return parquet.read_table(path)
    if kind == "stream":
        import pyarrow.ipc as ipc

        with pa.OSFile(str(path)) as file:
            return ipc.open_stream(file).read_all()
    import pyarrow.feather as feather

    return feather.read_table(path)


def _check_regular(path: Path) -> None:
    """Refuses a path that is no regular file (through links): opening a FIFO would wait for a
    writer that may never come, and a device may never end."""
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        kind = next((name for test, name in FILE_KINDS if test(mode)), "a special file")
        raise ValueError(f"{path} is {kind}, not a regular file")


def _file_format(path: Path) -> str:
    """The format by the first bytes of the file, else by its name (.csv, also compressed)."""
    with open(path, "rb") as file:
        head = file.read(8)
    for magic, kind in MAGIC:
        if head.startswith(magic):
            return kind
    suffixes = [suffix.lower() for suffix in path.suffixes]
    if suffixes[-1:] == [".csv"] or (suffixes[-2:-1] == [".csv"] and suffixes[-1] in COMPRESSED):
        return "csv"
    claimed = SUFFIXES.get(suffixes[-1] if suffixes else "")
    if claimed:
        raise ValueError(f"{path} is not a {FORMAT_NAMES[claimed]} file: it does not start "
                         "like one")
    raise ValueError(f"cannot tell the format of {path}: name it .csv, or give a Parquet, Feather "
                     "or Arrow IPC file")
