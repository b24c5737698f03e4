"""Whatever holds a user's candles, read into one Arrow table, and the candle columns found in it.

A source is a file (CSV, Parquet, Feather or Arrow IPC), a pyarrow Table or RecordBatch, or a
pandas or polars DataFrame. The columns are found by name, in any case, under the names that
exchanges and data vendors use; a pandas index that is named or holds times counts as a column.
The caller may name columns itself (`columns`), the time as two columns joined ("Date+Time"), or
read a CSV without a header row, whose columns are then an exchange's kline order. A date column
beside a column of times of day is one time, joined without being asked.
pandas and polars are never imported here: a frame of theirs is recognised by its class and
converted by pyarrow (pandas) or by the frame itself (polars).
"""

from __future__ import annotations

import os
import stat
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc

from ._layout import plural
from ._refusals import LiftableRefusal

# Each role's names, the preferred first: a source with both "time" and "date" gives "time".
ALIASES = {
    "time": ("time", "timestamp", "open_time", "open time", "date", "datetime"),
    "open": ("open", "o"),
    "high": ("high", "h"),
    "low": ("low", "l"),
    "close": ("close", "c"),
    "volume": ("volume", "vol", "v"),
}
FINISH = "finish"
CANDLE_ROLES = {**ALIASES, FINISH: (FINISH,)}
# The leading columns of an exchange's kline export, which has no header row: open time (an
# epoch), open, high, low, close, volume; those after them (close time, quote volume, trades,
# ...) are not read.
KLINE_ORDER = tuple(ALIASES)
# Joins the two columns that hold a time's date and its time of day, in `columns` and in the
# name of the joined column.
JOIN = "+"
# The column that, beside one of times of day, holds their dates.
DATE = "date"
# The separators a CSV's first line is looked at for when none is given, the usual first.
DELIMITERS = (",", ";", "\t", "|")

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


@dataclass(frozen=True)
class Reading:
    """How the caller asks for a source to be read: its own column for some roles, whether a
    CSV has a header row, and the CSV's separator (None: told by its first line)."""

    columns: Mapping[str, str] | None = None
    header: bool = True
    delimiter: str | None = None

    def check(self, roles: Mapping[str, tuple[str, ...]]) -> None:
        if self.columns is not None:
            if not isinstance(self.columns, Mapping):
                raise TypeError("columns must be a mapping of roles to column names, such as "
                                f"{{'time': 'Open time'}}, not {type(self.columns).__name__}")
            for role, name in self.columns.items():
                if role not in roles:
                    raise ValueError(f"unknown role {role!r} in columns: the roles are "
                                     f"{', '.join(roles)}")
                if not isinstance(name, str):
                    raise TypeError(f"the column of {role} in columns must be a str, not "
                                    f"{type(name).__name__}")
        if not isinstance(self.header, bool):
            raise TypeError(f"header must be True or False, not {type(self.header).__name__}")
        if self.columns and not self.header:
            raise ValueError("columns names a source's columns by its header row: it does not go "
                             "with header=False, which reads the kline order")
        if self.delimiter is not None and (not isinstance(self.delimiter, str)
                                           or len(self.delimiter) != 1
                                           or self.delimiter in '"\r\n'):
            raise ValueError("delimiter must be one character other than a quote or a line "
                             f"break, such as ';', not {self.delimiter!r}")


def read_source(source: object, roles: Mapping[str, tuple[str, ...]], required: set[str],
                reading: Reading = Reading()) -> Source:
    """The source as a table and its column for each of `roles` (by their aliases, or as
    `reading` names them); the roles of `required` must be there."""
    reading.check(roles)
    table, index_times = as_table(source, reading)
    if not reading.header:
        if table.num_columns < len(KLINE_ORDER):
            raise ValueError("a file without a header row is read in the kline order ("
                             f"{', '.join(KLINE_ORDER)}): this one has "
                             f"{plural(table.num_columns, 'column')}")
        return Source(table, dict(zip(KLINE_ORDER, table.column_names)))
    given = dict(reading.columns or {})
    joined = None
    if "time" in given and given["time"] not in table.column_names and JOIN in given["time"]:
        joined = given.pop("time").split(JOIN)
        if len(joined) != 2:
            raise ValueError(f"the time in columns may join two columns, such as 'Date+Time', "
                             f"not {len(joined)}: {reading.columns['time']!r}")
    for role, name in [*given.items(), *(("time", name) for name in joined or ())]:
        if name not in table.column_names:
            raise ValueError(f"columns gives {role} as {name!r}, which is no column of the "
                             f"source: its columns are {_listed(table.column_names)}")
    named = set(given) | ({"time"} if joined else set())
    fallbacks = {} if index_times is None or "time" in named else {"time": index_times}
    try:
        found = match_columns(table.column_names,
                              {role: names for role, names in roles.items() if role not in named},
                              required=required - named, fallbacks=fallbacks)
    except ValueError as error:
        if set(KLINE_ORDER) <= set(roles) and _all_numbers(table.column_names):
            raise LiftableRefusal(str(error), "header") from None
        raise
    columns = {**found, **given}
    if joined is None and "time" not in given:
        joined = _date_beside(table, columns.get("time"))
    if joined is not None:
        table, columns["time"] = _joined(table, *joined)
    return Source(table, {role: columns[role] for role in roles if role in columns})


def _date_beside(table: pa.Table, time_name: str | None) -> list[str] | None:
    """[date, time] when the time column holds times of day and a column is named date (in any
    case): the two halves of one time, as spreadsheet exports give them."""
    if time_name is None or not pa.types.is_time(table.schema.field(time_name).type):
        return None
    dates = [name for name in table.column_names if name.lower() == DATE]
    return [dates[0], time_name] if len(dates) == 1 else None


def _joined(table: pa.Table, date: str, time: str) -> tuple[pa.Table, str]:
    """The table with a column of the two columns' texts joined by a space ('2024-01-01
    00:01:00', an ISO 8601 time), named after both."""
    halves = [pc.cast(table.column(name), pa.string()) for name in (date, time)]
    name = f"{date}{JOIN}{time}"
    return table.append_column(name, pc.binary_join_element_wise(*halves, " ")), name


def _all_numbers(names: list[str]) -> bool:
    """Whether every column name reads as a number: the first row of a file without a header."""
    try:
        return all(float(name) == float(name) for name in names)
    except ValueError:
        return False


def _listed(names: list[str]) -> str:
    return ", ".join(names) if names else "none"


def match_columns(names: list[str], aliases: Mapping[str, tuple[str, ...]], *, required: set[str],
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
                raise ValueError(f"no {role} column: looked for {' or '.join(candidates)} (in "
                                 f"any case) among the source's columns: {_listed(names)}")
    return found


def as_table(source: object, reading: Reading = Reading()) -> tuple[pa.Table, str | None]:
    """The source as a table, and the name of the column that holds a pandas index's times
    (None when it has none)."""
    if isinstance(source, (str, os.PathLike)):
        return _read_file(Path(source), reading), None
    _csv_only(reading, f"not to a {type(source).__name__}")
    if isinstance(source, pa.Table):
        return source, None
    if isinstance(source, pa.RecordBatch):
        return pa.Table.from_batches([source]), None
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


def _csv_only(reading: Reading, instead: str) -> None:
    """Refuses what only a CSV is read with, for another source; `instead` says what it is."""
    for option, asked in (("header=False", not reading.header),
                          ("delimiter", reading.delimiter is not None)):
        if asked:
            raise ValueError(f"{option} applies to CSV files, {instead}")


def _read_file(path: Path, reading: Reading) -> pa.Table:
    _check_regular(path)
    kind = _file_format(path)
    if kind == "csv":
        return _read_csv(path, reading)
    _csv_only(reading, f"not to {path}, a {FORMAT_NAMES[kind]} file")
    if kind == "parquet":
        import pyarrow.parquet as parquet

        return parquet.read_table(path)
    if kind == "stream":
        import pyarrow.ipc as ipc

        with pa.OSFile(str(path)) as file:
            return ipc.open_stream(file).read_all()
    import pyarrow.feather as feather

    return feather.read_table(path)


def _read_csv(path: Path, reading: Reading) -> pa.Table:
    import pyarrow.csv as csv

    delimiter = reading.delimiter or _delimiter_of(path)
    # pyarrow reads ISO 8601 texts, with or without a zone offset, as timestamps.
    table = csv.read_csv(path, read_options=csv.ReadOptions(
                             autogenerate_column_names=not reading.header),
                         parse_options=csv.ParseOptions(delimiter=delimiter))
    if reading.header:
        return table
    return table.rename_columns([f"column {i}" for i in range(1, table.num_columns + 1)])


def _delimiter_of(path: Path) -> str:
    """The first of the usual separators that the file's first line holds, else a comma: a
    semicolon-separated export (as spreadsheets write where the comma is the decimal point)
    reads without being named."""
    with pa.input_stream(str(path), compression="detect") as stream:
        first_line = stream.read(1 << 16).split(b"\n", 1)[0]
    return next((mark for mark in DELIMITERS if mark.encode() in first_line), ",")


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
