"""What a look-ahead check gives back, and its one-line verdict."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime
from typing import Any

from .._time import moment_text


@dataclass(frozen=True)
class LookaheadResult:
    """The outcome of quorix.check_lookahead.

    clean            True when every run that ended at a sampled minute placed the orders and
                     made the fills that the full run did up to that minute
    minutes_checked  the sampled minutes, in order: the ends of the shortened runs
    first_minute     the earliest minute at which a run parted from the full run (the placing
                     of the order, the time of the fill, or for a run that failed its end); None
                     when clean
    pair             the code of that order's or fill's pair ("BTC_SWAP"); None when clean or
                     for a failed run
    order            {"full": row, "short": row}: that order's admission (or that fill) in the
                     full run and in the shortened run, None where a run has none; None when
                     clean or for a failed run
    table            "orders" or "fills": where `order` comes from
    end              the sampled minute whose run showed it
    error            the error of a shortened run that failed where the full run did not
    place            the 0-based place of `order` among its run's orders (or fills)
    """

    clean: bool
    minutes_checked: list[datetime]
    first_minute: datetime | None = None
    pair: str | None = None
    order: dict[str, dict[str, Any] | None] | None = None
    table: str | None = None
    end: datetime | None = None
    error: str | None = None
    place: int | None = None

    @property
    def verdict(self) -> str:
        """The check's outcome on one line, as `quorix check-lookahead` prints it."""
        if self.clean:
            checked = self.minutes_checked
            return (f"no look-ahead: {len(checked)} runs ending at sampled minutes from "
                    f"{moment_text(checked[0])} to {moment_text(checked[-1])} placed the "
                    f"orders and made the fills of the full run up to their ends")
        shortened = f"the run ending at {moment_text(self.end)}"
        if self.error is not None:
            return (f"look-ahead: {shortened} failed where the full run did not: "
                    f"{self.error}")
        kind = "order" if self.table == "orders" else "fill"
        return (f"look-ahead at {moment_text(self.first_minute)} on {self.pair}: {kind} "
                f"#{self.place + 1} differs: the full run's {_row_text(self.order['full'], kind)}"
                f", {shortened}'s {_row_text(self.order['short'], kind)}")

    def __repr__(self) -> str:
        return f"<LookaheadResult {self.verdict}>"


def _row_text(row: dict[str, Any] | None, kind: str) -> str:
    if row is None:
        return "is missing"
    if kind == "order":
        return (f"is {row['kind']} {row['side']} {row['direction']} {row['size']} at "
                f"{row['price']} placed {moment_text(row['create_time'])}")
    return (f"is {row['side']} {row['direction']} {row['size']} at {row['price']} at "
            f"{moment_text(row['time'])}")
