"""One-minute candles and funding rates from an exchange, through ccxt, page by page.

The exchange is whichever the caller names (ccxt's id, "binance") or builds (a ccxt exchange
object); none is assumed. A catalogue pair's text ("BTC/USDC:USDC", "PURR/USDC") is already
ccxt's unified symbol. Requests go through ccxt's own rate limiter; a network failure is tried
again a few times, waiting twice as long each time, while a refusal (an unknown symbol, a bad
key, any other exchange error) is final. What is downloaded here is written by the package's
own checked writers, batch by batch.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import date

import numpy as np
import pyarrow as pa

from ._layout import plural
from ..__core import Codes, Context

MISSING_CCXT = "quorix data fetch needs ccxt: pip install 'quorix[fetch]'"
MINUTE_MS = 60_000
# Candles asked for per request: what most exchanges give at most; a smaller limit is honoured.
PAGE = 1000
# Network failures tried again per request, after 1, 2, 4, 8 and 16 seconds by default.
RETRIES = 5
BACKOFF = 1.0
# Minutes (about ten weeks) or funding rates held before they are written: the memory a fetch
# takes stays bounded however long its span, and an interruption loses at most one batch.
BATCH = 100_000
TIME_TYPE = pa.timestamp("ms", "UTC")


def ccxt_module():
    # Only fetching needs ccxt: it is an extra, not a dependency of the package.
    try:
        import ccxt
    except ImportError:
        raise ImportError(MISSING_CCXT) from None
    return ccxt


def exchange_named(exchange: object) -> object:
    """A ccxt exchange object: the one given, or a new one of the given ccxt id, with ccxt's rate
    limiter on."""
    ccxt = ccxt_module()
    if not isinstance(exchange, str):
        return exchange
    if exchange not in ccxt.exchanges:
        raise ValueError(f"ccxt knows no exchange {exchange!r}: give one of ccxt.exchanges, such as "
                         "'binance' or 'okx'")
    return getattr(ccxt, exchange)({"enableRateLimit": True})


def instant_ms(value: str | date, what: str) -> int:
    """A time as milliseconds since the Unix epoch, read as a backtest reads its begin and end
    (`Context.to_time`): a text or a naive datetime at UTC+08:00 unless it names a zone, an aware
    datetime as its instant, a date as its midnight at UTC+08:00."""
    if not isinstance(value, (str, date)):
        raise TypeError(f"{what} must be a time text, a datetime or a date, not "
                        f"{type(value).__name__}")
    try:
        instant = Context.to_time(value)
    except RuntimeError:
        raise ValueError(f"{what} is not a time: {value!r} (expected 2024-01-01, "
                         "2024-01-01 08:00 or 2024-01-01 08:00:00, at UTC+08:00)") from None
    return int(instant.timestamp() * 1000)


def minute_span(begin: str | date, end: str | date, now_ms: int) -> tuple[int, int]:
    """The first and last whole minute (ms) of begin to end, both included; the last is before
    the minute now forming, whose candle is not over yet."""
    first = -(-instant_ms(begin, "begin") // MINUTE_MS) * MINUTE_MS
    last = min(instant_ms(end, "end") // MINUTE_MS * MINUTE_MS,
               now_ms // MINUTE_MS * MINUTE_MS - MINUTE_MS)
    if first > last:
        raise ValueError(f"begin ({begin}) is after end ({end}) or the last minute that is over")
    return first, last


def missing_spans(first: int, last: int, held: tuple[int, int] | None,
                  step: int) -> list[tuple[int, int, bool]]:
    """The spans (first, last, forward) of first to last that a file holding `held` lacks. A span
    reaches the file rather than leave a gap beside it: one before the file is fetched backwards
    from it in batches, so that each batch written touches what is there."""
    if held is None:
        return [(first, last, True)]
    spans = []
    if first < held[0]:
        spans.append((first, held[0] - step, False))
    if last > held[1]:
        spans.append((held[1] + step, last, True))
    return spans


def batches(first: int, last: int, forward: bool, size: int) -> list[tuple[int, int]]:
    """first to last (ms) in spans of at most `size` ms: in time order, or from the last back."""
    spans = [(start, min(start + size - 1, last)) for start in range(first, last + 1, size)]
    return spans if forward else spans[::-1]


@dataclass
class Client:
    """An exchange asked page by page, network failures tried again."""

    exchange: object
    limit: int = PAGE
    retries: int = RETRIES
    backoff: float = BACKOFF
    sleep: Callable[[float], object] = time.sleep

    @property
    def name(self) -> str:
        return str(getattr(self.exchange, "id", type(self.exchange).__name__))

    def patiently(self, method: Callable, *args, **kwargs):
        transient = ccxt_module().NetworkError
        for attempt in range(self.retries + 1):
            try:
                return method(*args, **kwargs)
            except transient:
                if attempt == self.retries:
                    raise
                self.sleep(self.backoff * 2**attempt)

    def candle_pages(self, symbol: str, first: int, last: int) -> Iterator[list]:
        """The candles [ms, open, high, low, close, volume] of first to last (ms, both included),
        a page at a time, until the exchange has no more."""
        since = first
        while since <= last:
            page = self.patiently(self.exchange.fetch_ohlcv, symbol, "1m", since=since,
                                  limit=self.limit)
            newest = max((row[0] for row in page), default=None)
            if newest is None or newest < since:
                return
            yield [row for row in page if since <= row[0] <= last]
            since = newest // MINUTE_MS * MINUTE_MS + MINUTE_MS

    def funding_pages(self, symbol: str, first: int, last: int) -> Iterator[list]:
        """The funding rates (ccxt's dicts) of first to last (ms, both included), a page at a
        time."""
        since = first
        while since <= last:
            page = self.patiently(self.exchange.fetch_funding_rate_history, symbol, since=since,
                                  limit=self.limit)
            newest = max((row["timestamp"] for row in page), default=None)
            if newest is None or newest < since:
                return
            yield [row for row in page if since <= row["timestamp"] <= last]
            since = newest + 1


def candle_table(rows: list) -> pa.Table:
    """ccxt's candles as a table write_candles reads: every minute fetched is over."""
    columns = list(zip(*rows))
    table = {"time": pa.array(columns[0], TIME_TYPE)}
    for name, values in zip(("open", "high", "low", "close", "volume"), columns[1:6]):
        table[name] = pa.array(values, pa.float64())
    table["finish"] = pa.array(np.ones(len(rows), dtype=bool))
    return pa.table(table)


def funding_table(rows: list) -> pa.Table:
    return pa.table({"time": pa.array([row["timestamp"] for row in rows], TIME_TYPE),
                     "rate": pa.array([row["fundingRate"] for row in rows], pa.float64())})


@dataclass(frozen=True)
class FetchSummary:
    """What fetch downloaded: `minutes` candles and `funding_rates` rates of `code` from
    `exchange`, and what the pair's files then hold (`candles`, `funding`: the summaries of the
    last write, None when nothing was missing)."""

    code: Codes
    exchange: str
    minutes: int
    funding_rates: int
    candles: object = None
    funding: object = None

    def __str__(self) -> str:
        fetched = [plural(self.minutes, "minute")]
        if self.funding is not None or self.funding_rates:
            fetched.append(plural(self.funding_rates, "funding rate"))
        lines = [f"{self.code}: {' and '.join(fetched)} fetched from {self.exchange}"]
        lines += [str(summary) for summary in (self.candles, self.funding) if summary is not None]
        return "\n".join(lines)
