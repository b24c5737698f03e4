"""The engine's rules for the values of candle rows, as the check and the import report them.

The rules are the engine's own: the core applies to whole columns the very tests its minute loop
applies to one value (`_candle_row_problems`), so that a file the check passes is one a launch
runs on. Here each rule only gets its words: what the rows hold, whether every launch refuses
them (an error) or only some minutes or some realism options cannot use them (a warning), and
which option that is.

On top of them, an import holds a source's candles to the consistency of one minute's prices
(`find_inconsistent_rows`): a price of 0 or below, a high below the low, an open or close outside
the low to the high. The engine runs on such rows, so the check keeps quiet about them; but in a
source they mostly tell of columns read in the wrong order or a broken export, so an import
refuses them unless asked to take them as they are.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._layout import PRICES, first_few, moment_text, plural
from ._refusals import LiftableRefusal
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


# The consistency rules of an import, in the order a row is judged by: each row counts under the
# first it breaks, so that a high below the low is not also an open outside the range.
CONSISTENCY = {
    "price_not_above_0": Rule("with a price of 0 or below", PRICES),
    "high_below_low": Rule("with a high below the low", PRICES),
    "open_outside_range": Rule("with an open outside the low to the high", PRICES),
    "close_outside_range": Rule("with a close outside the low to the high", PRICES),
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


def find_inconsistent_rows(candles: Candles) -> list[Finding]:
    """The consistency rules that rows of `candles` break, each row under the first it breaks."""
    prices = np.stack([getattr(candles, name) for name in PRICES])
    broken = {
        "price_not_above_0": (prices <= 0).any(axis=0),
        "high_below_low": candles.high < candles.low,
        "open_outside_range": (candles.open < candles.low) | (candles.open > candles.high),
        "close_outside_range": (candles.close < candles.low) | (candles.close > candles.high),
    }
    unjudged = np.ones(len(candles), dtype=bool)
    findings = []
    for name, rows in broken.items():
        rows &= unjudged
        unjudged &= ~rows
        if rows.any():
            findings.append(Finding(CONSISTENCY[name], np.flatnonzero(rows)))
    return findings


def inconsistent_refusal(findings: list[Finding], candles: Candles) -> LiftableRefusal | None:
    """The refusal of the inconsistent rows found, with each rule's count and first row (None
    when none was found)."""
    if not findings:
        return None
    listed = "; ".join(found.summary(candles) for found in findings)
    return LiftableRefusal(f"inconsistent candles: {listed}", "allow_inconsistent")
