"""Round trips rebuilt from the fills: each side's fills from a flat side back to flat."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._fills import FillArrays, as_float, as_nanos, is_true

# An array is made from these only when a table is built: pa.array of Python strings imports
# pandas (pyarrow looks for its types), a quarter of a second that every `import quorix` paid.
DIRECTIONS = ("Long", "Short")
INTEGER_FIELDS = ("code", "first", "entry_time", "last_time", "fills")


@dataclass(frozen=True)
class RoundTrips:
    """One entry per round trip, in the order of their first fills."""

    code: np.ndarray  # int64 index into the fills' `codes`
    short: np.ndarray
    open: np.ndarray  # bool: the side was not flat again by the end of the run
    first: np.ndarray  # int64: where its first fill is in the fills' `side_order`
    entry_time: np.ndarray  # int64 nanoseconds
    last_time: np.ndarray  # int64 nanoseconds of the round trip's last fill
    fills: np.ndarray
    size: np.ndarray  # the total size of the fills that grew the side
    max_size: np.ndarray
    entry_value: np.ndarray  # sum of price * size over the fills that grew the side
    exit_size: np.ndarray
    exit_value: np.ndarray
    fees: np.ndarray
    funding: np.ndarray  # the funding payments' sum (0 for a run without them)
    net_profit: np.ndarray  # what its fills brought, and its funding

    @classmethod
    def from_fills(cls, fills: FillArrays, funding: pa.Table | None = None) -> RoundTrips:
        """The round trips of `fills`, each with the payments of `funding` (the result's funding
        table) made to its side while it was open."""
        count = len(fills)
        if count == 0:
            kinds = {"short": bool, "open": bool, **dict.fromkeys(INTEGER_FIELDS, np.int64)}
            return cls(**{name: np.empty(0, kinds.get(name, float))
                          for name in cls.__dataclass_fields__})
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

        paid = np.zeros(len(starts))
        net_profit = total(fills.cash_flow)
        if funding is not None and funding.num_rows:
            trip = np.cumsum(starts_mask) - 1
            paid = funding_per_trip(fills, funding, trip, len(starts))
            net_profit = net_profit + paid
        entering = fills.entering
        notional = fills.notional
        # Listed in the order they were opened, like the fills.
        by_entry = np.argsort(order[starts], kind="stable")
        columns = {
            "code": fills.code[order][starts],
            "short": fills.short[order][starts],
            "open": ~flat[lasts],
            "first": starts,
            "entry_time": fills.time[order][starts],
            "last_time": fills.time[order][lasts],
            "fills": lasts - starts + 1,
            "size": total(np.where(entering, fills.size, 0.0)),
            "max_size": np.maximum.reduceat(fills.position_size[order], starts),
            "entry_value": total(np.where(entering, notional, 0.0)),
            "exit_size": total(np.where(entering, 0.0, fills.size)),
            "exit_value": total(np.where(entering, 0.0, notional)),
            "fees": total(fills.fee),
            "funding": paid,
            "net_profit": net_profit,
        }
        return cls(**{name: values[by_entry] for name, values in columns.items()})

    def __len__(self) -> int:
        return len(self.code)

    @property
    def closed(self) -> np.ndarray:
        return ~self.open

    def excursions(self, fills: FillArrays, candles: dict[str, pa.Table],
                   within_range: bool) -> tuple[np.ndarray, np.ndarray]:
        """Each round trip's worst and best unrealised profit (NaN for a pair without candles).

        What is held after each fill, size × (price - position_price) for a long and the reverse
        for a short (the side's pnl as the account shows it), is valued at that fill's price, at
        the next fill's price, and at every minute strictly between the two: at its open, or at
        its low and high when `within_range`. A minute with a fill of the trade counts only at
        its fill prices, since where the price went within that minute before or after the fill
        is not known; a trade still open is valued up to the candles' last minute. The entry
        counts as 0, so the worst is at most 0 and the best at least 0.
        """
        if not len(self):
            return np.empty(0), np.empty(0)
        order = fills.side_order
        count = len(order)
        time, price = fills.time[order], fills.price[order]
        held, paid = fills.position_size[order], fills.position_price[order]
        sign = np.where(fills.short[order], -1.0, 1.0)
        starts = np.sort(self.first)
        # A fill's holding lasts until the next fill of its round trip; after a trip's last fill
        # the side is flat, or, for an open trip, held to the end of the run.
        continues = np.ones(count, bool)
        continues[starts[1:] - 1] = False
        continues[-1] = False
        following = np.minimum(np.arange(1, count + 1), count - 1)
        next_price = np.where(continues, price[following], np.nan)
        next_time = time[following]

        def unrealised(mark: np.ndarray) -> np.ndarray:
            return sign * held * (mark - paid)

        lowest, highest = np.full(count, np.nan), np.full(count, np.nan)
        priced = np.zeros(count, bool)
        code = fills.code[order]
        for index, name in enumerate(fills.codes.to_pylist()):
            if name not in candles:
                continue
            rows = np.flatnonzero(code == index)
            priced[rows] = True
            table = candles[name]
            minutes = as_nanos(table.column("time"))
            if within_range:
                low, high = as_float(table.column("low")), as_float(table.column("high"))
            else:
                low = high = as_float(table.column("open"))
            begin = np.searchsorted(minutes, time[rows], side="right")
            end = np.where(continues[rows], np.searchsorted(minutes, next_time[rows], side="left"),
                           np.where(held[rows] != 0, len(minutes), begin))
            lowest[rows], highest[rows] = extremes(low, high, begin, end)
        marks = np.stack([unrealised(price), unrealised(next_price),
                          unrealised(lowest), unrealised(highest)])
        side_worst = np.fmin.reduceat(np.fmin.reduce(marks), starts)
        side_best = np.fmax.reduceat(np.fmax.reduce(marks), starts)
        trip = np.searchsorted(starts, self.first)
        missing = ~priced[self.first]
        worst = np.where(missing, np.nan, np.fmin(side_worst[trip], 0.0))
        best = np.where(missing, np.nan, np.fmax(side_best[trip], 0.0))
        return worst, best

    def to_table(self, codes: pa.StringArray, time_type: pa.DataType, *, has_funding: bool,
                 worst: np.ndarray, best: np.ndarray) -> pa.Table:
        """The `Result.trades` table; `codes` names the pair indices, `time_type` is the fills';
        `worst` and `best` are the excursions (NaN: unknown)."""
        with np.errstate(divide="ignore", invalid="ignore"):
            entry_price = self.entry_value / self.size
            exit_price = self.exit_value / self.exit_size
            return_pct = self.net_profit / self.entry_value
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
            # Null, not 0, when the run did not model funding: nothing is known of it.
            "funding": pa.array(self.funding, mask=np.full(len(self), not has_funding)),
            "net_profit": pa.array(self.net_profit),
            "return_pct": pa.array(return_pct, mask=self.entry_value == 0),
            "mae": pa.array(worst, mask=np.isnan(worst)),
            "mfe": pa.array(best, mask=np.isnan(best)),
        })


def extremes(low: np.ndarray, high: np.ndarray, begin: np.ndarray,
             end: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The lowest `low` and highest `high` over rows begin[i] to end[i] (excluded) of each range,
    NaN for an empty range. The ranges may overlap: each is reduced on its own."""
    if not len(begin):
        return np.empty(0), np.empty(0)
    # reduceat reduces between consecutive indices, so each range's bounds are given in turn and
    # every second result (the stretch from one range's end to the next one's start) is dropped;
    # one padding row lets a range end at the last minute.
    bounds = np.column_stack([begin, end]).ravel()
    lowest = np.fmin.reduceat(np.append(low, np.nan), bounds)[::2]
    highest = np.fmax.reduceat(np.append(high, np.nan), bounds)[::2]
    empty = end <= begin
    lowest[empty] = np.nan
    highest[empty] = np.nan
    return lowest, highest


def funding_per_trip(fills: FillArrays, funding: pa.Table, trip: np.ndarray,
                     trips: int) -> np.ndarray:
    """The sum of each round trip's funding payments; `trip` numbers the fills' round trips in
    the fills' `side_order`.

    A minute's funding is paid before that minute's fills are matched, so a payment belongs to
    the round trip of the last fill of its side strictly before its minute: a trip closed in the
    paying minute still pays, one opened in it does not yet. A payment before its side's first
    fill is of a side held since before the run, which that first round trip continues.
    """
    order = fills.side_order
    key = fills.side_key[order].astype(np.int64)
    fill_time = fills.time[order]
    code = pc.index_in(funding.column("code"), value_set=fills.codes).fill_null(-1)
    pay_key = (code.to_numpy(zero_copy_only=False).astype(np.int64) * 2
               + is_true(pc.equal(funding.column("direction"), "Short")))
    pay_time = as_nanos(funding.column("time"))
    # (side, time) as one sortable integer: the side's key, then the time's rank among all times.
    instants, rank = np.unique(np.concatenate([fill_time, pay_time]), return_inverse=True)
    span = len(instants) + 1
    fill_at = key * span + rank[:len(fill_time)]
    pay_at = np.where(pay_key >= 0, pay_key * span + rank[len(fill_time):], -1)
    last = len(key) - 1
    before = np.searchsorted(fill_at, pay_at, side="left") - 1
    same_side = (before >= 0) & (key[np.clip(before, 0, last)] == pay_key)
    first_of_side = ~same_side & (key[np.minimum(before + 1, last)] == pay_key)
    fill = np.where(same_side, before, before + 1)
    # A side left flat by its last fill pays nothing: such a payment belongs to no round trip.
    counted = (same_side & (fills.position_size[order][np.clip(before, 0, last)] != 0)
               | first_of_side)
    return np.bincount(trip[fill[counted]], weights=as_float(funding.column("amount"))[counted],
                       minlength=trips)
