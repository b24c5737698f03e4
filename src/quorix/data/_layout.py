"""The one candle layout the engine reads, where it looks for each pair's file, and how times read.

    data/swap/BTC_USDC_USDC.feather     data/spot/PURR_USDC.feather
    data/funding/BTC_USDC_USDC.feather  (a swap's funding rates, for the funding option)

A pair's file is named after its pair text (`code()`) with "/" and ":" made "_", in `spot` or
`swap` under the data folder. The engine reads the seven columns below and nothing else. Each of
these facts is the engine's own, asked of the module (`_candle_path`, `_candle_schema`, `_ZONE`).
"""

from __future__ import annotations

import os
from functools import cache
from pathlib import Path, PurePath
from typing import Callable, Sequence, TypeVar

from .._time import moment
from ..__core import Codes, _candle_path, _candle_schema, _funding_path

MINUTE_NS = 60 * 10**9
SCHEMA = _candle_schema()
COLUMNS = tuple(SCHEMA.names)
PRICES = ("open", "high", "low", "close")
# Each pair by its candle file's path under the data folder ("swap/BTC_USDC_USDC.feather").
_PAIRS_BY_FILE = {PurePath(_candle_path(code, "")): code for code in Codes.members()}
# The folders of the candle files under the data folder, spot first, and the files' suffix.
MARKETS = tuple(dict.fromkeys(path.parent.name for path in _PAIRS_BY_FILE))
SUFFIX = next(iter(_PAIRS_BY_FILE)).suffix
# How many rows, minutes or gaps an error lists before "...".
FEW = 5
T = TypeVar("T")



def candle_path(data_dir: str | os.PathLike[str], code: Codes) -> Path:
    return Path(_candle_path(code, data_dir))


def funding_path(data_dir: str | os.PathLike[str], code: Codes) -> Path:
    """Where the engine's funding option looks for a swap's funding rates."""
    return Path(_funding_path(code, data_dir))


@cache
def _pairs_by_name() -> dict[str, Codes]:
    return {str(code): code for code in Codes.members()}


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


def pair_of_file(market: str, name: str) -> Codes | None:
    """The pair whose file this is, None when no pair of that market has a file of this name."""
    return _PAIRS_BY_FILE.get(PurePath(market, name))


def moment_text(ns: int) -> str:
    """'2024-01-01 00:01:00 +08:00', the engine's form, with the fraction of a second if any."""
    whole, fraction = divmod(int(ns), 10**9)
    instant = moment(whole * 10**9)
    fraction_text = f".{fraction:09d}".rstrip("0") if fraction else ""
    return f"{instant:%Y-%m-%d %H:%M:%S}{fraction_text} {instant:%:z}"


def plural(count: int, noun: str) -> str:
    return f"{count:,} {noun}" + ("" if count == 1 else "s")


def first_few(items: Sequence[T], describe: Callable[[T], str]) -> str:
    """The first FEW items described, with '...' when there are more: what an error lists."""
    shown = ", ".join(describe(item) for item in items[:FEW])
    return shown + (", ..." if len(items) > FEW else "")
