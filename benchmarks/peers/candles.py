"""The benchmark's candles: one swap pair, every minute of a span, written by the sample-data
generator into a folder, and read back into a pandas DataFrame for the libraries that take one.

The DataFrame has the columns open, high, low, close and volume and a UTC DatetimeIndex of each
minute's start; every library gets the same rows.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path

import pandas as pd
import pyarrow.feather as feather

from quorix import Codes

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import generate_data  # noqa: E402  (the repository's sample-data generator)

CODE = Codes.BTC_SWAP
YEAR = ("2024-01-01 00:00", "2024-12-31 23:59")  # at UTC+08:00, both included
DAY = ("2024-01-01 00:00", "2024-01-01 23:59")


@dataclass(frozen=True)
class Span:
    """Where the candles are and which minutes they cover (UTC+08:00 texts, both included)."""

    folder: Path
    begin: str
    end: str


def write(folder: Path, quick: bool) -> Span:
    """Writes the pair's candles for a year (a day with `quick`) under folder/data."""
    begin, end = DAY if quick else YEAR
    pair = next(pair for pair in generate_data.SAMPLE_PAIRS if pair.code == CODE)
    generate_data.generate(folder, [pair], begin, end)
    return Span(Path(folder), begin, end)


def frame(span: Span) -> pd.DataFrame:
    """The candles as a DataFrame indexed by each minute's start in UTC (timezone-naive)."""
    table = feather.read_table(generate_data.candle_path(span.folder, CODE))
    index = pd.DatetimeIndex(table.column("time").to_pandas())
    index = index.tz_convert("UTC").tz_localize(None).rename("time")
    # Writable NumPy columns: some libraries write into, or take a writable view of, their input.
    columns = ["open", "high", "low", "close", "volume"]
    return pd.DataFrame({name: table.column(name).to_numpy().copy() for name in columns},
                        index=index)
