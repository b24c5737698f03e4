"""What two runs of one strategy must share up to a minute t when no decision looked past t: the
orders placed up to t, as they were admitted, and the fills made up to t.

    difference = first_difference(full.orders, full.fills, short.orders, short.fills, t)

An order's later life (its status, how much of it filled, when it last changed) is left out: in
the full run the minutes after t can fill or cancel an order that the run ending at t leaves
resting. A cancellation is compared through its effect on the fills alone: the orders table
keeps no minute of it (an order's update_time is its create_time). The run ending at t may place
more orders at t than the full run does: it calls `__on_stop__` at t, after the minute's timers,
which may place orders (closing what is held) that the full run never does; the orders the full
run placed at t must come first all the same. The order ids are compared by the place of their
order in the run's orders, never as texts: the engine's ids are made from the wall-clock time, so
two runs never share them.
"""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pyarrow as pa

# The columns of an order that its admission fixed, compared between the runs.
ADMISSION = ("code", "direction", "side", "size", "price", "create_time", "remark", "kind",
             "trigger", "reduce_only", "post_only", "time_in_force", "expire_at")
# The columns of a fill compared between the runs, with its order's place in the orders as
# `order` beside them.
FILL = ("time", "code", "remark", "direction", "side", "price", "size", "fee", "fee_asset",
        "liquidity", "realized_pnl", "position_size", "position_price", "liquidation")


@dataclass(frozen=True)
class Difference:
    """The first order or fill on which two runs part: `table` ("orders" or "fills"), its minute
    (the order's placing, the fill's time), its 0-based place among the run's orders
    or fills, its pair, and its two versions as dicts (None where a
    run has none)."""

    table: str
    place: int
    minute: datetime
    pair: str
    full: dict[str, Any] | None
    short: dict[str, Any] | None


def first_difference(full_orders: pa.Table, full_fills: pa.Table, short_orders: pa.Table,
                     short_fills: pa.Table, end: datetime) -> Difference | None:
    """The earliest difference between the full run and the run that ended at `end`, as far as
    the minutes up to `end` decide them; None when they agree. Of an order and a fill of the same
    minute, the order: a fill differs because of its order."""
    found = [_first(_placed(full_orders, end), _placed(short_orders, end), "orders",
                    "create_time", end),
             _first(_filled(full_fills, full_orders, end),
                    _filled(short_fills, short_orders, end), "fills", "time", None)]
    found = [difference for difference in found if difference is not None]
    return min(found, key=lambda difference: difference.minute) if found else None


def _placed(orders: pa.Table, end: datetime) -> list[dict[str, Any]]:
    rows = orders.select(["order_id", *ADMISSION]).to_pylist()
    return [row for row in rows if _minute(row["create_time"]) <= end]


def _filled(fills: pa.Table, orders: pa.Table, end: datetime) -> list[dict[str, Any]]:
    places = {order: place for place, order in
              enumerate(orders.column("order_id").to_pylist())}
    rows = fills.select(["order_id", *FILL]).to_pylist()
    return [{**row, "order": places.get(row["order_id"])} for row in rows
            if _minute(row["time"]) <= end]


def _first(full: list[dict], short: list[dict], table: str, when: str,
           stopped: datetime | None) -> Difference | None:
    """The first row at which the two runs' rows part. Rows of the shortened run beyond the full
    run's that were made at `stopped` (its last minute, when its __on_stop__ ran) are its own."""
    for place in range(max(len(full), len(short))):
        one = full[place] if place < len(full) else None
        other = short[place] if place < len(short) else None
        if one is None and _minute(other[when]) == stopped:
            return None
        if one is None or other is None or _compared(one) != _compared(other):
            minutes = [_minute(row[when]) for row in (one, other) if row is not None]
            pair = (one or other)["code"]
            return Difference(table, place, min(minutes), pair, one, other)
    return None


def _compared(row: dict[str, Any]) -> dict[str, Any]:
    # Amounts compare as numbers (Decimal("1.50") == Decimal("1.5")): the two runs' tables may
    # give a decimal column different scales.
    return {name: value for name, value in row.items() if name != "order_id"}


def _minute(moment) -> datetime:
    # pyarrow gives timestamps as pandas Timestamps when pandas is installed.
    return moment.to_pydatetime() if hasattr(moment, "to_pydatetime") else moment
