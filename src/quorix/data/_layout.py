"""The one candle layout the engine reads, where it looks for each pair's file, and how times read.

    data/swap/BTC_USDC_USDC.feather     data/spot/PURR_USDC.feather
    data/funding/BTC_USDC_USDC.feather  (a swap's funding rates, for the funding option)

A pair's file is named after its pair text (`code()`) with "/" and ":" made "_", in `spot` or
`swap` under the data folder. The engine reads the seven columns below and nothing else.
"""

from __future__ import annotations

import os
from functools import cache
from pathlib import Path
from typing import Callable, Sequence, TypeVar

import pyarrow as pa

from .._time import moment
from ..__core import Codes

ZONE = "Asia/Shanghai"
MINUTE_NS = 60 * 10**9
MARKETS = ("spot", "swap")
COLUMNS = ("time", "open", "high", "low", "close", "volume", "finish")
PRICES = ("open", "high", "low", "close")
# How many rows, minutes or gaps an error lists before "...".
FEW = 5
T = TypeVar("T")

SCHEMA = pa.schema([
    pa.field("time", pa.timestamp("ns", tz=ZONE), nullable=False),
    *(pa.field(name, pa.float64(), nullable=False) for name in (*PRICES, "volume")),
    pa.field("finish", pa.bool_(), nullable=False),
])

def market_of(code: Codes) -> str:
    return "spot" if code.is_spot() else "swap"


def file_stem(code: Codes) -> str:
    return code.code().replace("/", "_").replace(":", "_")


def candle_path(data_dir: str | os.PathLike[str], code: Codes) -> Path:
    return Path(data_dir) / market_of(code) / f"{file_stem(code)}.feather"


def funding_path(data_dir: str | os.PathLike[str], code: Codes) -> Path:
    """Where the engine's funding option looks for a swap's funding rates."""
    return Path(data_dir) / "funding" / f"{file_stem(code)}.feather"


@cache
def _pairs_by_name() -> dict[str, Codes]:
    return {str(code): code for code in Codes.members()}


@cache
def _pairs_by_file() -> dict[tuple[str, str], Codes]:
    return {(market_of(code), file_stem(code)): code for code in Codes.members()}


def pair_named(code: Codes | str) -> Codes:
    """A Codes member given as itself or by its name ("BTC_SWAP")."""
    if isinstance(code, Codes):
        return code
    if not isinstance(code, str):
        raise TypeError("code must be a quorix.Codes member or its name, not "
                        f"{type(code).__name__}")
    pair = _pairs_by_name().get(code)
    if pair is None:
        raise ValueError(f"{code!r} is not a pair of the catalogue: give a quorix.Codes member or "
                         "its name, such as 'BTC_SWAP' or 'PURR'")
    return pair


def pair_of_file(market: str, stem: str) -> Codes | None:
    """The pair whose file this is, None when no pair of that market has this name."""
    return _pairs_by_file().get((market, stem))


def moment_text(ns: int) -> str:
    """'2024-01-01 00:01:00 +08:00', the engine's form, with the fraction of a second if any."""
    whole, fraction = divmod(int(ns), 10**9)
    text = f"{moment(whole * 10**9):%Y-%m-%d %H:%M:%S}"
    if fraction:
        text += f".{fraction:09d}".rstrip("0")
    return text + " +08:00"


def plural(count: int, noun: str) -> str:
    return f"{count:,} {noun}" + ("" if count == 1 else "s")


def first_few(items: Sequence[T], describe: Callable[[T], str]) -> str:
    """The first FEW items described, with '...' when there are more: what an error lists."""
    shown = ", ".join(describe(item) for item in items[:FEW])
    return shown + (", ..." if len(items) > FEW else "")
