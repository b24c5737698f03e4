"""The realism options of `quorix run` and `quorix sweep`: one flag per option of Backtest, all
off unless given, so that a command line without them runs exactly the engine's own rules."""

from __future__ import annotations

import argparse
from decimal import Decimal, InvalidOperation

from ._arguments import fits_engine


def _fraction(low_included: bool, high_included: bool, name: str):
    """An argument type for a fraction in (0, 1] or [0, 1), checked before any run starts."""

    def parse(text: str) -> Decimal:
        try:
            value = Decimal(text)
        except InvalidOperation:
            raise argparse.ArgumentTypeError(f"{name} is not a decimal fraction: {text!r}") from None
        # A NaN is compared with nothing: decimal raises InvalidOperation on `<`.
        above_low = value.is_finite() and (value >= 0 if low_included else value > 0)
        below_high = value.is_finite() and (value <= 1 if high_included else value < 1)
        if not (above_low and below_high):
            bounds = f"{'[' if low_included else '('}0, 1{']' if high_included else ')'}"
            raise argparse.ArgumentTypeError(f"{name} must be in {bounds}: {text!r}")
        fits_engine(text, "decimals", cash=value)
        return value

    return parse


def add_realism_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "realism options", "each off unless given; see the README's Realism options")
    group.add_argument("--slippage", type=_fraction(True, False, "--slippage"),
                       metavar="FRACTION",
                       help="taker fills this fraction worse than the open, e.g. 0.0005")
    group.add_argument("--fill-model", choices=("open", "range"),
                       help="range: resting orders also fill at their limit inside the candle")
    group.add_argument("--liquidation", action="store_true",
                       help="liquidate the swaps below the maintenance margin, and hold their "
                       "leverage to each pair's maximum")
    group.add_argument("--funding", action="store_true",
                       help="pay the swaps' funding from DIR/funding/ (a file per swap)")
    group.add_argument("--volume-limit", type=_fraction(False, True, "--volume-limit"),
                       metavar="FRACTION",
                       help="one order fills at most this fraction of a minute's volume, e.g. 0.1")
    group.add_argument("--exchange-steps", action="store_true",
                       help="refuse orders whose size or price is off the pair's exchange steps")


def realism_options(args: argparse.Namespace) -> dict:
    """The Backtest keywords of the options given, and only those."""
    given = {"slippage": args.slippage, "fill_model": args.fill_model,
             "liquidation": args.liquidation or None, "funding": args.funding or None,
             "volume_limit": args.volume_limit, "exchange_steps": args.exchange_steps or None}
    return {name: value for name, value in given.items() if value is not None}


def realism_flags(args: argparse.Namespace) -> list[str]:
    """The realism flags given, as words of a command line that gives them again."""
    words = []
    for name, value in realism_options(args).items():
        flag = f"--{name.replace('_', '-')}"
        words += [flag] if value is True else [flag, str(value)]
    return words
