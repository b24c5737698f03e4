"""The candles of a run's pairs over its minutes, read back from the files the run read.

A result holds what the engine did, not the market it did it in; the figures drawn against the
market (the report's price lines, the buy-and-hold benchmark, a trade's worst and best moment)
read the pairs' candles again, from the data folder the run used.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from os import PathLike

import pyarrow as pa
import pyarrow.compute as pc

from ._errors import one_line
from .__core import Codes, _candle_path


def within(series: pa.Table, first: pa.Scalar, last: pa.Scalar) -> pa.Table:
    """The rows of a table with a `time` column from `first` to `last`, both included."""
    times = series.column("time")
    inside = pc.and_(pc.greater_equal(times, first.cast(times.type)),
                     pc.less_equal(times, last.cast(times.type)))
    return series.filter(inside)


def read_candles(path: str | PathLike[str], first: pa.Scalar, last: pa.Scalar,
                 columns: Sequence[str] = ("open",)) -> pa.Table:
    """`time` and `columns` of a candle file, from `first` to `last`, both included."""
    import pyarrow.ipc as ipc

    with pa.memory_map(str(path)) as source:
        candles = ipc.open_file(source).read_all().select(["time", *columns])
    return within(candles, first, last)


def run_candles(codes: Iterable[str], first: pa.Scalar, last: pa.Scalar,
                data_dir: str | PathLike[str] | None,
                columns: Sequence[str] = ("open",)) -> tuple[dict[str, pa.Table], dict[str, str]]:
    """Each pair's candles from `first` to `last` as a backtest with `data_dir` reads them, and for
    each pair that has none the sentence that says why ("No prices: ...")."""
    # A backtest without a data_dir reads `data` under the working directory.
    folder = data_dir if data_dir is not None else "data"
    catalogue = {str(code): code for code in Codes.members()}
    read: dict[str, pa.Table] = {}
    missing: dict[str, str] = {}
    for code in codes:
        if code not in catalogue:
            missing[code] = f"No prices: {code} is not a pair of the catalogue."
            continue
        path = _candle_path(catalogue[code], folder)
        try:
            read[code] = read_candles(path, first, last, columns)
        except FileNotFoundError:
            missing[code] = f"No prices: the candle file {path} is not there."
        except (OSError, pa.ArrowException, KeyError) as error:
            missing[code] = (f"No prices: the candle file {path} cannot be read "
                             f"({one_line(error)}).")
    return read, missing
