"""Candle files for the tests, written with pyarrow the way real candle files are.

    write_candles(Codes.BTC_SWAP, "2023-12-31 23:50", "2024-01-01 00:03")

writes data/swap/BTC_USDC_USDC.feather under the current directory: one row per minute from the
first to the last instant (both included, at UTC+08:00). Row i of the file, counted before any
gap or duplicate is applied, holds

    open = 100 + i / 4 (exact in binary)   high = open + 1   low = open - 1   close = open + 0.5
    volume = 10 * (i + 1)                  finish = i % 3 != 2

so that a test can tell which file row a candle came from.
"""

from __future__ import annotations

from datetime import datetime, timedelta, timezone
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc

CHINA = timezone(timedelta(hours=8))
ZONE = "Asia/Shanghai"
MINUTE = timedelta(minutes=1)

SCHEMA = pa.schema([
    pa.field("time", pa.timestamp("ns", tz=ZONE), nullable=False),
    pa.field("open", pa.float64(), nullable=False),
    pa.field("high", pa.float64(), nullable=False),
    pa.field("low", pa.float64(), nullable=False),
    pa.field("close", pa.float64(), nullable=False),
    pa.field("volume", pa.float64(), nullable=False),
    pa.field("finish", pa.bool_(), nullable=False),
])


def at(text):
    """'2024-01-01 00:03' (or a datetime) as an aware datetime at UTC+08:00."""
    if isinstance(text, datetime):
        return text
    return datetime.fromisoformat(text).replace(tzinfo=CHINA)


def nanos(moment):
    """Nanoseconds since the Unix epoch, exactly (no float on the way)."""
    delta = at(moment) - datetime(1970, 1, 1, tzinfo=timezone.utc)
    return (delta.days * 86_400 + delta.seconds) * 1_000_000_000 + delta.microseconds * 1_000


def open_of(row):
    return 100 + row / 4


def path_of(code, folder="."):
    """Where the engine looks for a pair's candles, relative to its current directory."""
    market = "spot" if code.is_spot() else "swap"
    stem = code.code().replace("/", "_").replace(":", "_")
    return Path(folder) / "data" / market / f"{stem}.feather"


def candle_columns(times, nan_open_at=(), null_close_at=(), opens_at=None):
    """The seven columns for the given instants (nanoseconds), by name, as plain lists."""
    closes = [None if i in null_close_at else open_of(i) + 0.5 for i in range(len(times))]
    opens = [float("nan") if i in nan_open_at else open_of(i) for i in range(len(times))]
    for row, value in (opens_at or {}).items():
        opens[row] = value
    return {
        "time": times,
        "open": opens,
        "high": [open_of(i) + 1 for i in range(len(times))],
        "low": [open_of(i) - 1 for i in range(len(times))],
        "close": closes,
        "volume": [10.0 * (i + 1) for i in range(len(times))],
        "finish": [i % 3 != 2 for i in range(len(times))],
    }


ZSTD_FRAME = b"\x28\xb5\x2f\xfd"


def break_close(data, start, end):
    """Spoils the zstd frame of the close column in data[start:end], one record batch of a zstd
    file in candle column order: the buffers follow the columns, one frame each."""
    frames = [at for at in range(start, end - 3) if data[at:at + 4] == ZSTD_FRAME]
    assert len(frames) == 7, frames
    data[frames[4]] ^= 0xFF


def write_candles(code, first, last, *, folder=".", gaps=(), duplicates=(), nan_open_at=(),
                  null_close_at=(), opens_at=None, compression=None, batch_rows=None,
                  extra_columns=False, schema=SCHEMA, names=None, times=None,
                  broken_close_batch=None):
    """Writes the pair's candle file and returns its path.

    first, last    the first and last minute (text or datetime), both included
    gaps           minutes (text or datetime) left out
    duplicates     minutes written twice in a row
    nan_open_at    file rows whose open is NaN
    null_close_at  file rows whose close is null
    opens_at       {file row: open} in place of the usual opens
    compression    None, "lz4" or "zstd" buffers
    batch_rows     rows per record batch, in order; the rest forms one more batch
    extra_columns  adds a "turnover" column after "finish"
    schema         the file's schema, to break the candle layout (a zone, a type, nullability)
    names          the names of the file's columns, in file order: a permutation of the seven
                   names puts each column in that place, other names rename them in place
    times          the instants themselves (nanoseconds), instead of first..last
    broken_close_batch  the record batch whose close buffer cannot be decompressed (zstd only)
    """
    if times is None:
        skipped = {nanos(moment) for moment in gaps}
        doubled = {nanos(moment) for moment in duplicates}
        times = []
        moment = at(first)
        while moment <= at(last):
            ns = nanos(moment)
            if ns not in skipped:
                times.extend([ns] * (2 if ns in doubled else 1))
            moment += MINUTE
    columns = candle_columns(times, nan_open_at, null_close_at, opens_at)
    arrays = [pa.array(columns[field.name]).cast(field.type) for field in SCHEMA]
    batch = pa.RecordBatch.from_arrays([a.cast(f.type) for a, f in zip(arrays, schema)],
                                       schema=schema)
    if names is not None:
        if sorted(names) == sorted(SCHEMA.names):
            batch = batch.select(names)
        else:
            batch = batch.rename_columns(names)
    if extra_columns:
        batch = batch.append_column("turnover", pa.array([float(-i) for i in range(len(times))]))

    path = path_of(code, folder)
    path.parent.mkdir(parents=True, exist_ok=True)
    options = ipc.IpcWriteOptions(compression=compression)
    sink = pa.BufferOutputStream()
    ends = [0]  # where each batch's message ends
    with ipc.new_file(sink, batch.schema, options=options) as writer:
        start = 0
        for count in batch_rows or ():
            writer.write_batch(batch.slice(start, count))
            ends.append(sink.tell())
            start += count
        writer.write_batch(batch.slice(start))
        ends.append(sink.tell())
    data = bytearray(sink.getvalue().to_pybytes())
    if broken_close_batch is not None:
        break_close(data, ends[broken_close_batch], ends[broken_close_batch + 1])
    path.write_bytes(bytes(data))
    return path


def write_rows(code, first, rows, folder="."):
    """Writes the pair's candle file with one row per minute from `first` on, each row an
    (open, high, low, volume) of texts or numbers; close is the open and every candle finished.
    Returns its path."""
    times = [nanos(at(first) + i * MINUTE) for i in range(len(rows))]
    columns = {
        "time": times,
        "open": [float(row[0]) for row in rows],
        "high": [float(row[1]) for row in rows],
        "low": [float(row[2]) for row in rows],
        "close": [float(row[0]) for row in rows],
        "volume": [float(row[3]) for row in rows],
        "finish": [True] * len(rows),
    }
    batch = pa.RecordBatch.from_arrays(
        [pa.array(columns[field.name]).cast(field.type) for field in SCHEMA], schema=SCHEMA)
    path = path_of(code, folder)
    path.parent.mkdir(parents=True, exist_ok=True)
    with ipc.new_file(path, SCHEMA) as writer:
        writer.write_batch(batch)
    return path
