"""Bringing your own candles: any table of one-minute candles into the files the engine reads.

    from quorix.data import write_candles, check

    write_candles("btc-2024.csv", "BTC_SWAP")          # data/swap/BTC_USDC_USDC.feather
    write_candles(frame, Codes.PURR, fill_gaps=True)   # a pandas or polars DataFrame
    print(check())                                     # every file under data/, and its problems
    write_funding("btc-funding.csv", "BTC_SWAP")       # data/funding/BTC_USDC_USDC.feather

`write_candles` takes a CSV, Parquet, Feather or Arrow IPC file, a pyarrow Table or RecordBatch,
or a pandas or polars DataFrame; finds the time, open, high, low, close and volume columns by
their usual names; reads the times as instants (integer epochs in s, ms, us or ns, timestamps in
any zone, ISO texts; naive times as UTC); and refuses, with the rows or minutes at fault, what
would make the engine misprice or stop: missing or negative values, opens it cannot price,
times off the minute, different candles for one minute, and gaps unless asked to fill them; it
warns of minutes without a price (an open of 0) and of rows a realism option cannot use. It adds
the candles to the pair's file when they touch or overlap it and agree with it, and replaces the
file all at once.

`write_funding` does the same for a perpetual swap's funding rates (a time and a rate per row,
optionally the min and max bounds), which the backtest's funding option pays.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc

from ._check import CheckReport, FileCheck, check_folder
from ._files import (CandleFileError, check_compression, locked, read_candle_file,
                     remove_stale_partials, write_atomically)
from ._layout import MARKETS, candle_path, funding_path, moment_text, pair_named, plural
from ._rows import (MAX_GAP, Candles, GapRefusal, candles_from_source, check_max_gap, close_gaps,
                    in_time_order)
from ._rules import refuse_broken_rows
from ._sources import as_table, read_source
from ._funding import SCHEMA as FUNDING_SCHEMA
from ._funding import FundingRows, funding_from_source, funding_in_time_order
from .._time import moment
from ..__core import Codes

__all__ = ["CheckReport", "FileCheck", "FundingSummary", "ImportSummary", "check", "write_candles",
           "write_funding"]


@dataclass(frozen=True)
class ImportSummary:
    """What write_candles wrote: the pair's file now holds `rows` minutes from `first` to `last`
    (at UTC+08:00), of which `filled` were gaps filled by this import. `epoch_unit` is the unit
    read from integer times ("s", "ms", "us" or "ns"), None when the source held timestamps or
    texts. `warnings` name the minutes that have no price (an open of 0) or that a realism option
    cannot use, with the option."""

    code: Codes
    first: datetime
    last: datetime
    rows: int
    filled: int
    epoch_unit: str | None
    path: Path
    warnings: tuple[str, ...] = ()

    def __str__(self) -> str:
        text = (f"{self.code}: {plural(self.rows, 'minute')} from {self.first:%Y-%m-%d %H:%M} to "
                f"{self.last:%Y-%m-%d %H:%M %:z} in {self.path}")
        details = [f"{plural(self.filled, 'minute')} filled"] if self.filled else []
        if self.epoch_unit:
            details.append(f"epochs read as {self.epoch_unit}")
        return "\n".join(["; ".join([text, *details]),
                          *(f"warning: {warning}" for warning in self.warnings)])


def write_candles(source: object, code: Codes | str, data_dir: str | os.PathLike[str] = "data",
                  *, fill_gaps: bool = False, max_gap: int = MAX_GAP,
                  compression: str | None = "zstd") -> ImportSummary:
    """Writes the source's one-minute candles into the pair's candle file under `data_dir`.

    source       a path (.csv, possibly compressed; Parquet, Feather or Arrow IPC, recognised by
                 their first bytes), a pyarrow Table or RecordBatch, a pandas or polars DataFrame
    code         a quorix.Codes member or its name ("BTC_SWAP")
    fill_gaps    fill each missing minute with the close before it (volume 0) instead of refusing
    max_gap      the most minutes fill_gaps fills in one gap (default a week, 10,080): a longer
                 gap, such as a stray row years away makes, is refused
    compression  "zstd", "lz4" or None

    A file already there for the pair is kept and extended when the new candles touch or overlap
    it and agree with it on every minute they share. Raises ValueError, naming the rows or
    minutes at fault, for what the engine could not run on; nothing is written then. Imports
    into one pair from several processes at once take turns, each adding to what the one
    before it wrote.
    """
    pair = pair_named(code)
    check_max_gap(max_gap)
    check_compression(compression)
    candles, epoch_unit = candles_from_source(read_source(source))
    candles = in_time_order(candles)

    path = candle_path(data_dir, pair)
    # A first import is judged before its lock file is made, so that a refused one leaves nothing
    # behind; under the lock it is judged again only when another import wrote the file meanwhile.
    merged = None if _on_disk(path) else _merged(path, candles, fill_gaps, max_gap)
    with locked(path):
        if merged is None or _on_disk(path):
            merged = _merged(path, candles, fill_gaps, max_gap)
        candles, filled, warnings = merged
        write_atomically(candles.to_table(), path, compression)
    return ImportSummary(pair, moment(int(candles.time[0])), moment(int(candles.time[-1])),
                         len(candles), filled, epoch_unit, path, warnings)


@dataclass(frozen=True)
class FundingSummary:
    """What write_funding wrote: the swap's funding file now holds `rows` funding times from
    `first` to `last` (at UTC+08:00). `epoch_unit` as for ImportSummary."""

    code: Codes
    first: datetime
    last: datetime
    rows: int
    epoch_unit: str | None
    path: Path

    def __str__(self) -> str:
        text = (f"{self.code}: {plural(self.rows, 'funding rate')} from "
                f"{self.first:%Y-%m-%d %H:%M} to {self.last:%Y-%m-%d %H:%M %:z} in {self.path}")
        return text + (f"; epochs read as {self.epoch_unit}" if self.epoch_unit else "")


def write_funding(source: object, code: Codes | str, data_dir: str | os.PathLike[str] = "data",
                  *, compression: str | None = "zstd") -> FundingSummary:
    """Writes the source's funding rates into the swap's funding file under `data_dir`.

    source       what write_candles takes: a path (CSV, Parquet, Feather, Arrow IPC), a pyarrow
                 Table or RecordBatch, a pandas or polars DataFrame
    code         a perpetual swap, as a quorix.Codes member or its name ("BTC_SWAP")
    compression  "zstd", "lz4" or None

    The columns are found by name in any case: the funding time (time, funding_time, timestamp,
    date, datetime), the rate (rate, funding_rate) and optionally its bounds (min, max). Times
    read as write_candles reads them; a rate is a fraction (0.0001 is 0.01 %). A file already
    there is kept and extended; a time given twice with different values is refused. Raises
    ValueError, naming the rows or times at fault, for what the engine could not pay from;
    nothing is written then. Imports into one swap at once take turns, as write_candles's do.
    """
    pair = pair_named(code)
    if not pair.is_swap():
        raise ValueError(f"funding rates are paid on perpetual swaps only: {pair} is a spot pair")
    check_compression(compression)
    table, _ = as_table(source)
    rows, epoch_unit = funding_from_source(table)
    rows = funding_in_time_order(rows)

    path = funding_path(data_dir, pair)
    with locked(path):
        if _on_disk(path):
            existing = _existing_funding(path)
            if len(existing):
                held = f"{moment_text(existing.time.min())} - {moment_text(existing.time.max())}"
                context = f"with the funding rates already in {path} ({held}): "
                rows = funding_in_time_order(FundingRows.concat(existing, rows), context)
        write_atomically(rows.to_table(), path, compression, FUNDING_SCHEMA)
    return FundingSummary(pair, moment(int(rows.time[0])), moment(int(rows.time[-1])), len(rows),
                          epoch_unit, path)


def check(data_dir: str | os.PathLike[str] = "data") -> CheckReport:
    """Reads every candle file under `data_dir/spot` and `data_dir/swap` and reports, per file, its
    pair, its first and last minute, its rows and its problems; a broken file is reported, never
    raised. Removes the partial files there that imports killed half way left behind."""
    for market in MARKETS:
        remove_stale_partials(Path(data_dir) / market)
    return check_folder(data_dir)


def _merged(path: Path, candles: Candles, fill_gaps: bool,
            max_gap: int) -> tuple[Candles, int, tuple[str, ...]]:
    """What the pair's file is to hold: its candles and the source's, gaps closed; how many
    minutes were filled; and the warnings of the engine's rules. Raises ValueError."""
    context = ""
    if _on_disk(path):
        existing = _existing_candles(path)
        if len(existing):
            context = (f"with the candles already in {path} ({moment_text(existing.time.min())} "
                       f"- {moment_text(existing.time.max())}): ")
            # The file's rows first: of two that agree, the sort keeps the file's.
            candles = in_time_order(Candles.concat(existing, candles), context)
    # Gaps are looked for after the merge: a minute the source lacks may be in the file.
    candles, filled = close_gaps(candles, fill_gaps, max_gap, context)
    # Judged as written: the filled minutes and the file's own rows are minutes a run reads too.
    return candles, filled, refuse_broken_rows(candles, context)


def _on_disk(path: Path) -> bool:
    """Whether anything is at `path`, a broken link included."""
    return path.exists() or path.is_symlink()


def _existing_candles(path: Path) -> Candles:
    try:
        return Candles.from_table(read_candle_file(path))
    except CandleFileError as error:
        raise ValueError(f"{path} is there already and is no candle file the engine can read "
                         f"({error}): move it away to write the pair's candles") from None


def _existing_funding(path: Path) -> FundingRows:
    try:
        if not path.is_file():
            raise ValueError("not a regular file")
        with pa.OSFile(str(path)) as file:
            table = ipc.open_file(file).read_all()
        for name in ("time", "rate"):
            expected = FUNDING_SCHEMA.field(name).type
            if name not in table.column_names or table.schema.field(name).type != expected:
                raise ValueError(f"no column {name} of {expected}")
        return FundingRows.from_table(table)
    except (OSError, ValueError, pa.ArrowException) as error:
        raise ValueError(f"{path} is there already and is no funding file the engine can read "
                         f"({error}): move it away to write the pair's funding rates") from None
