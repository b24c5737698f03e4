"""The engine's rules for the values of candle rows, as the check and the import report them.

The rules are the engine's own: the core applies to whole columns the very tests its minute loop
applies to one value (`_candle_row_problems`), so that a file the check passes is one a launch
runs on. Here each rule only gets its words: what the rows hold, whether every launch refuses
them (an error) or only some minutes or some realism options cannot use them (a warning), and
which option that is.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._layout import first_few, moment_text, plural
from ._rows import Candles
from ..__core import _candle_row_problems


@dataclass(frozen=True)
class Rule:
    """`what` follows the count of rows; `shown` are the columns whose values are quoted;
    `option` is the realism option that cannot serve such rows (None: every run meets them);
    `refused` says that every launch over such a row fails."""

    what: str
    shown: tuple[str, ...]
    option: str | None = None
    refused: bool = False


RANGE = "fill_model='range'"
VOLUME_LIMIT = "volume_limit"
RULES = {
    "negative_open": Rule("with a negative open", ("open",), refused=True),
    "open_without_decimal": Rule("with an open the engine cannot price (NaN, infinite, or "
                                 "7.9e28 and beyond)", ("open",), refused=True),
    "zero_open": Rule("with an open of 0 (no price that minute: no limit order fills, a market "
                      "order is refused)", ("open",)),
    "high_without_decimal": Rule("with a high the engine cannot price", ("high",), RANGE),
    "low_without_decimal": Rule("with a low the engine cannot price", ("low",), RANGE),
    "high_below_low": Rule("with a high below the low", ("high", "low"), RANGE),
    "unusable_volume": Rule("with a volume the engine cannot price or below 0", ("volume",),
                            VOLUME_LIMIT),
}


@dataclass(frozen=True)
class Finding:
    """The rows of `candles` (indices, ascending) that break `rule`."""

    rule: Rule
    rows: np.ndarray

    def summary(self, candles: Candles) -> str:
        """'2 rows with a high below the low, the first at {minute} (high 0.5, low 100.0):
        cannot serve fill_model='range'': the check's line."""
        text = (f"{plural(len(self.rows), 'row')} {self.rule.what}, the first at "
                f"{self._at(candles, self.rows[0])}")
        return text + (f": cannot serve {self.rule.option}" if self.rule.option else "")

    def listing(self, candles: Candles) -> str:
        """'2 rows with a negative open: {minute} (open -1.0), ...': the import's line."""
        rows = first_few(self.rows, lambda row: self._at(candles, row))
        text = f"{plural(len(self.rows), 'row')} {self.rule.what}: {rows}"
        return text + (f"; cannot serve {self.rule.option}" if self.rule.option else "")

    def _at(self, candles: Candles, row: int) -> str:
        values = ", ".join(f"{name} {float(getattr(candles, name)[row])!r}"
                           for name in self.rule.shown)
        return f"{moment_text(candles.time[row])} ({values})"


def find_broken_rows(candles: Candles) -> list[Finding]:
    """Every rule that rows of `candles` break, in the order the engine meets them."""
    columns = (np.ascontiguousarray(getattr(candles, name), dtype=np.float64)
               for name in ("open", "high", "low", "volume"))
    return [Finding(RULES[name], np.asarray(rows))
            for name, rows in _candle_row_problems(*columns).items() if len(rows)]


def refuse_broken_rows(candles: Candles, context: str = "") -> tuple[str, ...]:
    """Raises ValueError, listing the minutes and values, when rows of `candles` break a rule
    that every launch refuses; returns the warnings of the other rules broken. `context` starts
    the error's text."""
    findings = find_broken_rows(candles)
    refused = [found.listing(candles) for found in findings if found.rule.refused]
    if refused:
        raise ValueError(context + "; ".join(refused))
    return tuple(found.listing(candles) for found in findings)
