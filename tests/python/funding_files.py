"""Funding-rate files for the tests, written with pyarrow the way the engine expects them.

    write_funding(Codes.BTC_SWAP, [("2024-01-01 00:02", 0.0001), ("2024-01-01 08:00", -0.0002)])

writes data/funding/BTC_USDC_USDC.feather under the current directory (the stem of the pair's
candle file): one row per (time, rate), in the order given, with min and max columns when asked.
"""

from __future__ import annotations

from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc

from candles import ZONE, nanos

TIME = pa.timestamp("ns", tz=ZONE)


def funding_path(code, folder="."):
    stem = code.code().replace("/", "_").replace(":", "_")
    return Path(folder) / "data" / "funding" / f"{stem}.feather"


def write_funding(code, rows, *, bounds=None, time_type=TIME, folder=".", columns=None):
    """Writes the pair's funding file and returns its path.

    rows       (time as text, datetime or nanoseconds; rate as a float)
    bounds     (min, max) per row, for the optional columns
    time_type  the time column's type, to break the layout
    columns    the names of the (time, rate) columns, to break the layout
    """
    times = [row[0] if isinstance(row[0], int) else nanos(row[0]) for row in rows]
    arrays = {"time": pa.array(times, pa.int64()).cast(TIME).cast(time_type),
              "rate": pa.array([float(row[1]) for row in rows], pa.float64())}
    if bounds is not None:
        arrays["min"] = pa.array([low for low, _ in bounds], pa.float64())
        arrays["max"] = pa.array([high for _, high in bounds], pa.float64())
    names = list(arrays)
    if columns is not None:
        names[:2] = columns
    batch = pa.RecordBatch.from_arrays(list(arrays.values()), names=names)
    path = funding_path(code, folder)
    path.parent.mkdir(parents=True, exist_ok=True)
    with ipc.new_file(path, batch.schema) as writer:
        writer.write_batch(batch)
    return path
