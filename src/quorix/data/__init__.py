"""Bringing your own candles: any table of one-minute candles into the files the engine reads.

    from quorix.data import write_candles, check

    write_candles("btc-2024.csv", "BTC_SWAP")          # data/swap/BTC_USDC_USDC.feather
    write_candles(frame, Codes.PURR, fill_gaps=True)   # a pandas or polars DataFrame
    print(check())                                     # every file under data/, and its problems
    write_funding("btc-funding.csv", "BTC_SWAP")       # data/funding/BTC_USDC_USDC.feather

`write_candles` takes a CSV, Parquet, Feather or Arrow IPC file, a pyarrow Table or RecordBatch,
or a pandas or polars DataFrame; finds the time, open, high, low, close and volume columns by
their usual names, or as the caller names them (or in the kline order of a CSV without a
header); reads the times as instants (integer epochs in s, ms, us or ns, timestamps in any zone,
ISO texts; naive times as UTC unless another zone is given, which the summary says); and
refuses, with the rows or minutes at fault, what would make the engine misprice or stop: missing
or negative values, opens it cannot price, times off the minute, different candles for one
minute, and gaps unless asked to fill them; and, unless asked to take them, candles whose prices
cannot all be true of one minute. It warns of minutes without a price (an open of 0) and of rows
a realism option cannot use. It adds
the candles to the pair's file when they touch or overlap it and agree with it, and replaces the
file all at once.

`write_funding` does the same for a perpetual swap's funding rates (a time and a rate per row,
optionally the min and max bounds), which the backtest's funding option pays.

`fetch` downloads a pair's one-minute candles (and a swap's funding rates) from an exchange
through ccxt (`pip install 'quorix[fetch]'`) and writes them as `write_candles` and
`write_funding` do, resuming from what the pair's files already hold.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import date, datetime
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc

from ._check import CheckReport, FileCheck, check_folder
from ._fetch import (BATCH, MINUTE_MS, Client, FetchSummary, batches, candle_table,
                     exchange_named, funding_table, minute_span, missing_spans)
from ._files import (CandleFileError, check_compression, locked, read_candle_file,
                     remove_stale_partials, write_atomically)
from ._layout import MARKETS, candle_path, funding_path, moment_text, pair_named, plural
from ._refusals import LiftableRefusal
from ._rows import MAX_GAP, Candles, candles_from_source, check_max_gap, close_gaps, in_time_order
from ._rules import find_inconsistent_rows, inconsistent_refusal, refuse_broken_rows
from ._sources import ALIASES, CANDLE_ROLES, Reading, read_source
from ._funding import ALIASES as FUNDING_ALIASES
from ._funding import REQUIRED as FUNDING_REQUIRED
from ._funding import SCHEMA as FUNDING_SCHEMA
from ._funding import FundingRows, funding_from_source, funding_in_time_order
from ._times import NAIVE_ZONE, check_zone
from .._time import moment
from ..__core import Codes

__all__ = ["CheckReport", "FetchSummary", "FileCheck", "FundingSummary", "ImportSummary", "check",
           "fetch", "write_candles", "write_funding"]


@dataclass(frozen=True)
class ImportSummary:
    """What write_candles wrote: the pair's file now holds `rows` minutes from `first` to `last`
    (at UTC+08:00), of which `filled` were gaps filled by this import. `epoch_unit` is the unit
    read from integer times ("s", "ms", "us" or "ns"), None when the source held timestamps or
    texts. `warnings` name the minutes that have no price (an open of 0) or that a realism option
    cannot use, with the option. `repeats` counts the source's rows dropped as exact repeats of
    another, `inconsistent` the inconsistent rows imported under allow_inconsistent=True, and
    `naive_zone` is the zone the source's times without one were read in (None when it had
    none)."""

    code: Codes
    first: datetime
    last: datetime
    rows: int
    filled: int
    epoch_unit: str | None
    path: Path
    warnings: tuple[str, ...] = ()
    repeats: int = 0
    inconsistent: int = 0
    naive_zone: str | None = None

    def __str__(self) -> str:
        text = (f"{self.code}: {plural(self.rows, 'minute')} from {self.first:%Y-%m-%d %H:%M} to "
                f"{self.last:%Y-%m-%d %H:%M %:z} in {self.path}")
        details = [f"{plural(self.filled, 'minute')} filled"] if self.filled else []
        if self.inconsistent:
            details.append(f"{plural(self.inconsistent, 'inconsistent row')} imported")
        details += _reading_details(self.epoch_unit, self.repeats, self.naive_zone)
        return "\n".join(["; ".join([text, *details]),
                          *(f"warning: {warning}" for warning in self.warnings)])


def write_candles(source: object, code: Codes | str, data_dir: str | os.PathLike[str] = "data",
                  *, fill_gaps: bool = False, max_gap: int = MAX_GAP,
                  compression: str | None = "zstd", columns: Mapping[str, str] | None = None,
                  header: bool = True, delimiter: str | None = None, tz: str | None = None,
                  allow_inconsistent: bool = False) -> ImportSummary:
    """Writes the source's one-minute candles into the pair's candle file under `data_dir`.

    source       a path (.csv, possibly compressed; Parquet, Feather or Arrow IPC, recognised by
                 their first bytes), a pyarrow Table or RecordBatch, a pandas or polars DataFrame
    code         a quorix.Codes member or its name ("BTC_SWAP")
    fill_gaps    fill each missing minute with the close before it (volume 0) instead of refusing
    max_gap      the most minutes fill_gaps fills in one gap (default a week, 10,080): a longer
                 gap, such as a stray row years away makes, is refused
    compression  "zstd", "lz4" or None
    columns      the source's column for some roles, where their names are not found by
                 themselves: {"time": "Open time", "open": "o"}; the time may join a column of
                 dates and one of times of day, {"time": "Date+Time"}. Roles: time, open, high,
                 low, close, volume, finish
    header       False for a CSV without a header row, read in the kline order: open time,
                 open, high, low, close, volume (further columns are left)
    delimiter    the CSV's separator, one character (default: the first of , ; tab | that its
                 first line holds)
    tz           the zone of times that carry none, a zone name ("Europe/London") or an offset
                 ("+08:00"); default UTC. Times with a zone, and epochs, keep their instant
    allow_inconsistent  import rows whose prices cannot all be true of one minute (a price of 0
                 or below, a high below the low, an open or close outside the low to the high),
                 which are refused by default, and count them in the summary

    A file already there for the pair is kept and extended when the new candles touch or overlap
    it and agree with it on every minute they share. Raises ValueError, naming the rows or
    minutes at fault, for what the engine could not run on; nothing is written then. Imports
    into one pair from several processes at once take turns, each adding to what the one
    before it wrote.
    """
    pair = pair_named(code)
    check_max_gap(max_gap)
    check_compression(compression)
    check_zone(tz)
    if not isinstance(allow_inconsistent, bool):
        raise TypeError("allow_inconsistent must be True or False, not "
                        f"{type(allow_inconsistent).__name__}")
    reading = Reading(columns, header, delimiter)
    candles, instants = candles_from_source(
        read_source(source, CANDLE_ROLES, set(ALIASES), reading), tz)
    given = len(candles)
    candles = in_time_order(candles)
    repeats = given - len(candles)
    inconsistent = find_inconsistent_rows(candles)
    refusal = None if allow_inconsistent else inconsistent_refusal(inconsistent, candles)

    path = candle_path(data_dir, pair)
    # A first import is judged before its lock file is made, so that a refused one leaves nothing
    # behind; under the lock it is judged again only when another import wrote the file meanwhile.
    merged = None if _on_disk(path) else _merged(path, candles, fill_gaps, max_gap, refusal)
    with locked(path):
        if merged is None or _on_disk(path):
            merged = _merged(path, candles, fill_gaps, max_gap, refusal)
        candles, filled, warnings = merged
        write_atomically(candles.to_table(), path, compression)
    return ImportSummary(pair, moment(int(candles.time[0])), moment(int(candles.time[-1])),
                         len(candles), filled, instants.epoch_unit, path, warnings, repeats,
                         sum(len(found.rows) for found in inconsistent), instants.naive_zone)


@dataclass(frozen=True)
class FundingSummary:
    """What write_funding wrote: the swap's funding file now holds `rows` funding times from
    `first` to `last` (at UTC+08:00). `epoch_unit`, `repeats` and `naive_zone` as for
    ImportSummary."""

    code: Codes
    first: datetime
    last: datetime
    rows: int
    epoch_unit: str | None
    path: Path
    repeats: int = 0
    naive_zone: str | None = None

    def __str__(self) -> str:
        text = (f"{self.code}: {plural(self.rows, 'funding rate')} from "
                f"{self.first:%Y-%m-%d %H:%M} to {self.last:%Y-%m-%d %H:%M %:z} in {self.path}")
        return "; ".join([text, *_reading_details(self.epoch_unit, self.repeats,
                                                  self.naive_zone)])


def _reading_details(epoch_unit: str | None, repeats: int, naive_zone: str | None) -> list[str]:
    """What a summary says of how the source was read: the unit of its epochs, the exact
    repeats dropped, and the zone its times without one were read in (with how to name another,
    when it is the default)."""
    details = [f"epochs read as {epoch_unit}"] if epoch_unit else []
    if repeats:
        details.append(f"{plural(repeats, 'repeated row')} dropped")
    if naive_zone == NAIVE_ZONE:
        details.append(f"times without a zone read as {NAIVE_ZONE} (tz= or --tz gives another)")
    elif naive_zone:
        details.append(f"times without a zone read as {naive_zone}")
    return details


def write_funding(source: object, code: Codes | str, data_dir: str | os.PathLike[str] = "data",
                  *, compression: str | None = "zstd", columns: Mapping[str, str] | None = None,
                  delimiter: str | None = None, tz: str | None = None) -> FundingSummary:
    """Writes the source's funding rates into the swap's funding file under `data_dir`.

    source       what write_candles takes: a path (CSV, Parquet, Feather, Arrow IPC), a pyarrow
                 Table or RecordBatch, a pandas or polars DataFrame
    code         a perpetual swap, as a quorix.Codes member or its name ("BTC_SWAP")
    compression  "zstd", "lz4" or None
    columns, delimiter, tz  as for write_candles; the roles are time, rate, min and max

    The columns are found by name in any case: the funding time (time, funding_time,
    fundingTime, calc_time, timestamp, date, datetime), the rate (rate, funding_rate,
    fundingRate, last_funding_rate) and optionally its bounds (min, max). Times read as
    write_candles reads them; a rate is a fraction (0.0001 is 0.01 %). A file already
    there is kept and extended; a time given twice with different values is refused. Raises
    ValueError, naming the rows or times at fault, for what the engine could not pay from;
    nothing is written then. Imports into one swap at once take turns, as write_candles's do.
    """
    pair = pair_named(code)
    if not pair.is_swap():
        raise ValueError(f"funding rates are paid on perpetual swaps only: {pair} is a spot pair")
    check_compression(compression)
    check_zone(tz)
    source = read_source(source, FUNDING_ALIASES, FUNDING_REQUIRED,
                         Reading(columns, delimiter=delimiter))
    rows, instants = funding_from_source(source, tz)
    given = len(rows)
    rows = funding_in_time_order(rows)
    repeats = given - len(rows)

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
                          instants.epoch_unit, path, repeats, instants.naive_zone)


def check(data_dir: str | os.PathLike[str] = "data") -> CheckReport:
    """Reads every candle file under `data_dir/spot` and `data_dir/swap` and reports, per file, its
    pair, its first and last minute, its rows and its problems; a broken file is reported, never
    raised. Removes the partial files there that imports killed half way left behind."""
    for market in MARKETS:
        remove_stale_partials(Path(data_dir) / market)
    return check_folder(data_dir)


def fetch(exchange: object, code: Codes | str, begin: str | date, end: str | date,
          data_dir: str | os.PathLike[str] = "data", *, funding: bool | None = None,
          fill_gaps: bool = False, compression: str | None = "zstd", limit: int = 1000,
          retries: int = 5, backoff: float = 1.0, sleep: Callable[[float], object] = time.sleep,
          progress: Callable[[str, int], object] | None = None) -> FetchSummary:
    """Downloads the pair's one-minute candles of begin to end (both included) from an exchange
    through ccxt into its candle file under `data_dir`, and a swap's funding rates into its
    funding file.

    exchange     ccxt's id of the exchange ("binance", "okx"), or a ccxt exchange object (with
                 its keys, options or sandbox set as the caller wants)
    code         a quorix.Codes member or its name ("BTC_SWAP"); its text ("BTC/USDC:USDC") is
                 the exchange's symbol, as ccxt writes symbols
    begin, end   texts, datetimes or dates, read as a backtest reads them (`Context.to_time`): at
                 UTC+08:00 unless they carry a zone; the minute now forming is never fetched
    funding      fetch the funding rates too: by default for a swap, never for a spot pair
    fill_gaps    as for write_candles: fill the minutes the exchange has no candle for (in which
                 nothing traded) instead of refusing them
    limit        candles or rates asked for per request (the exchange may give fewer)
    retries, backoff, sleep  a request failing on the network (ccxt.NetworkError: a timeout,
                 an exchange unavailable, its rate limit hit) is made again up to `retries`
                 times, after backoff, 2 x backoff, 4 x backoff ... seconds, waited by `sleep`;
                 an exchange's refusal (ccxt.ExchangeError: a bad symbol, a bad key) is raised
                 at once
    progress     called as progress("candles" or "funding", rows) after each page

    Only what the pair's files lack is fetched: the minutes after the candle file's last (from
    it, so that no gap is left) and before its first, when begin is earlier; and the funding
    rates after and before the funding file's. The candles are written every 100,000 minutes
    and, when the fetch is interrupted or fails, what came after the file is written first,
    through write_candles, so a fetch stopped half way leaves a file that the next completes. Raises ImportError without ccxt, ValueError for what
    write_candles refuses, and ccxt's errors for what the exchange refuses.
    """
    pair = pair_named(code)
    funding = pair.is_swap() if funding is None else funding
    if funding and not pair.is_swap():
        raise ValueError(f"funding rates are paid on perpetual swaps only: {pair} is a spot pair")
    check_compression(compression)
    first, last = minute_span(begin, end, time.time_ns() // 1_000_000)
    client = Client(exchange_named(exchange), limit, retries, backoff, sleep)
    symbol = pair.code()
    report = progress or (lambda what, rows: None)

    path = candle_path(data_dir, pair)
    held = _existing_candles(path) if _on_disk(path) else None

    def write(rows: list) -> ImportSummary:
        return write_candles(candle_table(rows), pair, data_dir, fill_gaps=fill_gaps,
                             compression=compression)

    minutes, candles = 0, None
    for start, stop, forward in missing_spans(first, last, _span_ms(held), MINUTE_MS):
        for batch_first, batch_last in batches(start, stop, forward, BATCH * MINUTE_MS):
            rows = []
            try:
                for page in client.candle_pages(symbol, batch_first, batch_last):
                    rows += page
                    report("candles", minutes + len(rows))
            except BaseException:
                # What came before the interruption reaches the file when it touches it.
                if rows and forward:
                    write(rows)
                raise
            if rows:
                candles = write(rows)
                minutes += len(rows)

    rates, summary = 0, None
    if funding:
        path = funding_path(data_dir, pair)
        held = _existing_funding(path) if _on_disk(path) else None
        for start, stop, _ in missing_spans(first, last, _span_ms(held), 1):
            rows = []
            for page in client.funding_pages(symbol, start, stop):
                rows += page
                report("funding", rates + len(rows))
                # A funding file has no gaps to leave: a batch may be written wherever it ends.
                if len(rows) >= BATCH:
                    summary = write_funding(funding_table(rows), pair, data_dir,
                                            compression=compression)
                    rates, rows = rates + len(rows), []
            if rows:
                summary = write_funding(funding_table(rows), pair, data_dir,
                                        compression=compression)
                rates += len(rows)
    return FetchSummary(pair, client.name, minutes, rates, candles, summary)


def _span_ms(held) -> tuple[int, int] | None:
    """The first and last time (ms) of a file's rows, None for no file or an empty one."""
    if held is None or not len(held):
        return None
    return int(held.time.min()) // 1_000_000, int(held.time.max()) // 1_000_000


def _merged(path: Path, candles: Candles, fill_gaps: bool, max_gap: int,
            refusal: ValueError | None) -> tuple[Candles, int, tuple[str, ...]]:
    """What the pair's file is to hold: its candles and the source's, gaps closed; how many
    minutes were filled; and the warnings of the engine's rules. Raises ValueError; `refusal`
    last, once what the engine could not run on has had its say."""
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
    warnings = refuse_broken_rows(candles, context)
    if refusal is not None:
        raise refusal
    return candles, filled, warnings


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
