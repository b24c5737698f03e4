"""The fills of a run as numpy arrays, with the figures every summary of them starts from.

Amounts become float64 here: round trips and statistics are summaries for analysis, and the exact
decimals stay in the fills table itself.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import cached_property

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

SWAP_SUFFIX = "_SWAP"
QUOTE_COIN = "USDC"


def as_float(column: pa.ChunkedArray | pa.Array) -> np.ndarray:
    """A numeric column (decimal128, decimal256 or any other) as float64, nulls as NaN."""
    return pc.cast(column, pa.float64()).to_numpy(zero_copy_only=False)


def as_nanos(column: pa.ChunkedArray | pa.Array) -> np.ndarray:
    """A timestamp column as int64 nanoseconds since the Unix epoch."""
    return pc.cast(column, pa.int64()).to_numpy(zero_copy_only=False)


def is_true(column: pa.ChunkedArray | pa.Array) -> np.ndarray:
    return column.to_numpy(zero_copy_only=False).astype(bool, copy=False)


@dataclass(frozen=True)
class FillArrays:
    """One entry per fill, in fill order.

    A side is one pair's long or short position: every fill changes exactly one side, and a side's
    `position_size` after its last fill is what it holds.
    """

    time: np.ndarray  # int64 nanoseconds
    code: np.ndarray  # int64 index into `codes`
    codes: pa.StringArray  # the distinct pair texts, in the order of their first fill
    spot_codes: np.ndarray  # bool per entry of `codes`
    short: np.ndarray  # bool: the fill changed the short side
    entering: np.ndarray  # bool: the fill grew its side (Long Buy, Short Sell)
    price: np.ndarray
    size: np.ndarray
    fee: np.ndarray  # in USDC: a fee paid in coins is valued at its fill price
    cash_flow: np.ndarray  # what the fill brought its round trip, in USDC (negative: a cost)
    position_size: np.ndarray  # the side's size after the fill
    position_price: np.ndarray  # the side's average entry price after the fill (0 when flat)

    @classmethod
    def from_table(cls, fills: pa.Table) -> FillArrays:
        encoded = fills.column("code").combine_chunks().dictionary_encode()
        codes = encoded.dictionary
        code = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64)
        spot_codes = ~is_true(pc.ends_with(codes, SWAP_SUFFIX))
        short = is_true(pc.equal(fills.column("direction"), "Short"))
        buy = is_true(pc.equal(fills.column("side"), "Buy"))
        coin_fee = ~is_true(pc.equal(fills.column("fee_asset"), QUOTE_COIN))
        price = as_float(fills.column("price"))
        size = as_float(fills.column("size"))
        fee = as_float(fills.column("fee"))
        notional = price * size
        # A spot fill moves cash by its notional; a swap fill moves margin by its realized
        # profit. A USDC fee leaves the account as cash; a coin fee (spot buys) only shrinks the
        # coins received, which the later sale's smaller proceeds already show.
        moved = np.where(spot_codes[code], np.where(buy, -notional, notional),
                         as_float(fills.column("realized_pnl")))
        return cls(
            time=as_nanos(fills.column("time")),
            code=code,
            codes=codes,
            spot_codes=spot_codes,
            short=short,
            entering=short != buy,
            price=price,
            size=size,
            fee=np.where(coin_fee, fee * price, fee),
            cash_flow=moved - np.where(coin_fee, 0.0, fee),
            position_size=as_float(fills.column("position_size")),
            position_price=as_float(fills.column("position_price")),
        )

    def __len__(self) -> int:
        return len(self.time)

    @property
    def notional(self) -> np.ndarray:
        return self.price * self.size

    @cached_property
    def side_key(self) -> np.ndarray:
        """One integer per side: the pair's index and whether the side is the short one."""
        # The smallest integer type that holds the keys: numpy sorts 8- and 16-bit integers
        # stably with a radix sort, about four times faster than a merge sort of int64.
        kind = np.min_scalar_type(2 * len(self.codes))
        return (self.code * 2 + self.short).astype(kind)

    @cached_property
    def side_order(self) -> np.ndarray:
        """The permutation that groups the fills by side, each side's fills in fill order."""
        return np.argsort(self.side_key, kind="stable")
