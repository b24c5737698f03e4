"""The refusals of an import that one of its arguments lifts, named as the caller names it: the
library by its keyword (fill_gaps=True), the command by its flag (--fill-gaps)."""

from __future__ import annotations

# The end of a refusal that an argument of write_candles lifts, by that argument: asking for the
# filling of gaps, raising its limit, importing inconsistent candles, reading a CSV without a
# header row. `option` is the caller's way to write the argument.
LIFTING_HINTS = {
    "fill_gaps": ("fill_gaps=True",
                  "pass {option} to fill each missing minute with the close before it"),
    "max_gap": ("max_gap", "pass a larger {option} to fill gaps that long"),
    "allow_inconsistent": ("allow_inconsistent=True", "pass {option} to import them as they are"),
    "header": ("header=False", "its first row holds numbers, not names: pass {option} to read "
               "it as a file without a header row, in the kline order"),
}


class LiftableRefusal(ValueError):
    """A refusal that an argument of write_candles lifts. Its text ends by naming that argument
    (`argument`, a key of LIFTING_HINTS); `naming` gives the same text with a caller's own name
    for the argument, such as the command's flag."""

    def __init__(self, reason: str, argument: str) -> None:
        self.reason, self.argument = reason, argument
        super().__init__(self.naming(LIFTING_HINTS[argument][0]))

    def naming(self, option: str) -> str:
        """The refusal with `option` as the way to lift it."""
        return f"{self.reason}; {LIFTING_HINTS[self.argument][1].format(option=option)}"
