"""Round trips rebuilt from the fills: each side's fills from a flat side back to flat."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pyarrow as pa

from ._fills import FillArrays

# An array is made from these only when a table is built: pa.array of Python strings imports
# pandas (pyarrow looks for its types), a quarter of a second that every `import quorix` paid.
DIRECTIONS = ("Long", "Short")


@dataclass(frozen=True)
class RoundTrips:
    """One entry per round trip, in the order of their first fills."""

    code: np.ndarray  # int64 index into the fills' `codes`
    short: np.ndarray
    open: np.ndarray  # bool: the side was not flat again by the end of the run
    entry_time: np.ndarray  # int64 nanoseconds
    last_time: np.ndarray  # int64 nanoseconds of the round trip's last fill
    fills: np.ndarray
    size: np.ndarray  # the total size of the fills that grew the side
    max_size: np.ndarray
    entry_value: np.ndarray  # sum of price * size over the fills that grew the side
    exit_size: np.ndarray
    exit_value: np.ndarray
    fees: np.ndarray
    net_profit: np.ndarray

    @classmethod
    def from_fills(cls, fills: FillArrays) -> RoundTrips:
        count = len(fills)
        if count == 0:
            empty_int, empty_float = np.empty(0, np.int64), np.empty(0)
            return cls(empty_int, np.empty(0, bool), np.empty(0, bool), empty_int, empty_int,
                       empty_int, *[empty_float] * 7)
        order = fills.side_order
        key = fills.side_key[order]
        flat = fills.position_size[order] == 0
        # A round trip starts at a side's first fill and after every fill that left it flat.
        starts_mask = np.ones(count, bool)
        starts_mask[1:] = (key[1:] != key[:-1]) | flat[:-1]
        starts = np.flatnonzero(starts_mask)
        lasts = np.append(starts[1:], count) - 1

        def total(values: np.ndarray) -> np.ndarray:
            return np.add.reduceat(values[order], starts)

        entering = fills.entering
        notional = fills.notional
        # Listed in the order they were opened, like the fills.
        by_entry = np.argsort(order[starts], kind="stable")
        columns = {
            "code": fills.code[order][starts],
            "short": fills.short[order][starts],
            "open": ~flat[lasts],
            "entry_time": fills.time[order][starts],
            "last_time": fills.time[order][lasts],
            "fills": lasts - starts + 1,
            "size": total(np.where(entering, fills.size, 0.0)),
            "max_size": np.maximum.reduceat(fills.position_size[order], starts),
            "entry_value": total(np.where(entering, notional, 0.0)),
            "exit_size": total(np.where(entering, 0.0, fills.size)),
            "exit_value": total(np.where(entering, 0.0, notional)),
            "fees": total(fills.fee),
            "net_profit": total(fills.cash_flow),
        }
        return cls(**{name: values[by_entry] for name, values in columns.items()})

    def __len__(self) -> int:
        return len(self.code)

    @property
    def closed(self) -> np.ndarray:
        return ~self.open

    def to_table(self, codes: pa.StringArray, time_type: pa.DataType) -> pa.Table:
        """The `Result.trades` table; `codes` names the pair indices, `time_type` is the fills'."""
        with np.errstate(divide="ignore", invalid="ignore"):
            entry_price = self.entry_value / self.size
            exit_price = self.exit_value / self.exit_size
        return pa.table({
            "code": codes.take(pa.array(self.code)),
            "direction": pa.array(DIRECTIONS).take(pa.array(self.short.astype(np.int8))),
            "open": pa.array(self.open),
            "entry_time": pa.array(self.entry_time, time_type),
            "exit_time": pa.array(self.last_time, time_type, mask=self.open),
            "holding_time": pa.array(self.last_time - self.entry_time, pa.duration("ns"),
                                     mask=self.open),
            "fills": pa.array(self.fills),
            "size": pa.array(self.size),
            "max_size": pa.array(self.max_size),
            "entry_price": pa.array(entry_price, mask=self.size == 0),
            "exit_price": pa.array(exit_price, mask=self.exit_size == 0),
            "fees": pa.array(self.fees),
            "net_profit": pa.array(self.net_profit),
        })
