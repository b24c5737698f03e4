"""What `quorix run` and `quorix sweep` share: the argument types (an amount, a pair, a time, a
JSON value, a log level, a count of minutes) and the options both declare, the strategy file, and
the outputs and --traceback.
"""

from __future__ import annotations

import argparse
import json
from decimal import Decimal, InvalidOperation
from pathlib import Path

from .._errors import one_line
from .._strategy_loading import StrategyTargetError, load_strategy
from ..__core import Backtest, Codes, Context, LogLevel
from ..strategy import Strategy
from ._errors import fail, printable

LEVELS = {str(level).lower(): level for level in LogLevel.members()}


class UsageError(Exception):
    """Bad usage found after the arguments were parsed: the times, the folders, the options that go
    together."""


class Parser(argparse.ArgumentParser):
    """A parser whose usage errors are one line."""

    def error(self, message):
        # One line, so that a script's log shows the reason at once; --help has the usage.
        self.exit(2, f"{self.prog}: error: {printable(message)} (see {self.prog} --help)\n")


def _amount(text: str) -> Decimal:
    try:
        value = Decimal(text)
    except InvalidOperation:
        raise argparse.ArgumentTypeError(f"not a decimal amount: {text!r}") from None
    if not value.is_finite():
        raise argparse.ArgumentTypeError(f"not a finite amount: {text!r}")
    fits_engine(text, "decimals", cash=value)
    return value


def fits_engine(text: str, what: str, **setting) -> None:
    """Raises ArgumentTypeError, with the engine's reason, when the engine cannot take `setting`
    (a keyword of Backtest): an amount beyond its decimals, a count beyond 64 bits. Only the
    engine knows exactly which values its decimals hold, so a backtest of no pair converts the
    value here as the run will: before the run, and with the option named."""
    quiet = (LogLevel.Error, LogLevel.Error)
    try:
        Backtest(Strategy, None, "2024-01-01", "2024-01-02", [], log_level=quiet, **setting)
    except (ValueError, OverflowError) as error:
        reason = one_line(error, plain=(ValueError, OverflowError))
        message = f"{text!r} does not fit the engine's {what} ({reason})"
        raise argparse.ArgumentTypeError(message) from None
    except RuntimeError:
        pass  # converted, then refused for what the run itself reports (a cash below 0)


CODES = {str(code): code for code in Codes.members()}


def code_hint(name: str) -> str:
    """The end of an unknown code's refusal that names the pair meant, written in another case
    (" (did you mean BTC_SWAP?)"); nothing when there is none."""
    close = [other for other in CODES if other.upper() == name.upper()]
    return f" (did you mean {close[0]}?)" if close else ""


def _pair(text: str) -> tuple:
    """CODE:TAKER:MAKER[:LEVER] as the (code, taker, maker, lever) that Backtest takes."""
    parts = text.split(":")
    if len(parts) not in (3, 4):
        raise argparse.ArgumentTypeError(f"{text!r} is not CODE:TAKER:MAKER[:LEVER]")
    name, taker, maker, lever = *parts[:3], parts[3] if len(parts) == 4 else "1"
    code = CODES.get(name)
    if code is None:
        raise argparse.ArgumentTypeError(f"unknown pair code {name!r} in {text!r}"
                                         f"{code_hint(name)}")
    rates = []
    for what, rate in (("taker", taker), ("maker", maker)):
        try:
            rates.append(_amount(rate))
        except argparse.ArgumentTypeError as error:
            raise argparse.ArgumentTypeError(f"{what} rate of {text!r}: {error}") from None
    if not lever.isdigit() or not 1 <= int(lever) <= code.max_lever():
        raise argparse.ArgumentTypeError(f"leverage of {text!r} must be a whole number from 1 to "
                                         f"{code.max_lever()}, the pair's maximum")
    return code, rates[0], rates[1], int(lever)


def time_text(text: str) -> str:
    try:
        Context.str_to_time(text)
    except RuntimeError:
        raise argparse.ArgumentTypeError(
            f"not a time: {text!r} (expected 2024-01-01, 2024-01-01 08:00 or 2024-01-01 08:00:00, "
            "at UTC+08:00)") from None
    return text


def json_argument(text: str, option: str):
    """The JSON value of an option's text; ArgumentTypeError naming the option when the text is
    not JSON or nests deeper than the parser can follow."""
    try:
        return json.loads(text)
    except RecursionError:
        raise argparse.ArgumentTypeError(f"{option} nests too deeply to be read") from None
    except ValueError as error:  # JSONDecodeError, or an integer of too many digits
        raise argparse.ArgumentTypeError(f"{option} is not JSON: {error}") from None

def _log_level(text: str) -> tuple:
    """LEVEL for both sources, or ENGINE:STRATEGY."""
    names = text.lower().split(":")
    if len(names) > 2 or any(name not in LEVELS for name in names):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not LEVEL or ENGINE_LEVEL:STRATEGY_LEVEL, levels {', '.join(LEVELS)}")
    return LEVELS[names[0]], LEVELS[names[-1]]


def _count(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"not a count of minutes: {text!r}")
    fits_engine(text, "counts", history_size=int(text))
    return int(text)


def checked_strategy(args: argparse.Namespace) -> type:
    """The strategy class of the command's FILE.py[:CLASS]. A missing file or class ends the
    command as bad usage (status 2), a file that raises while it runs (sys.exit() included) as a
    failure (status 1), each with one line."""
    try:
        return load_strategy(args.strategy)
    except StrategyTargetError as error:
        args.parser.error(str(error))
    except (Exception, SystemExit) as error:
        raise SystemExit(fail(args.parser.prog,
                              f"loading {args.strategy} failed: {one_line(error)}",
                              args.traceback)) from None



# The options both commands declare, as both parse them; each command gives its own help. The
# type functions keep their names: argparse names one in some refusals ("invalid _pair value").
SHARED = {
    "begin": {"required": True, "type": time_text},
    "end": {"required": True, "type": time_text},
    "pair": {"dest": "pairs", "action": "append", "required": True, "type": _pair,
             "metavar": "CODE:TAKER:MAKER[:LEVER]"},
    "data": {"type": Path, "default": Path("data"), "metavar": "DIR"},
    "cash": {"type": _amount, "default": Decimal(1000)},
    "margin": {"type": _amount, "default": Decimal(1000)},
    "history": {"type": _count, "default": 5000, "metavar": "MINUTES"},
    "log-level": {"type": _log_level, "metavar": "LEVEL[:LEVEL]"},
    "out": {"type": Path, "metavar": "DIR"},
    "report": {"type": Path, "metavar": "FILE.html"},
}


def add_shared_arguments(parser: argparse.ArgumentParser, helps: dict[str, str],
                         **defaults) -> None:
    """The options of SHARED named in `helps`, in its order and with its help texts; `defaults`
    sets a command's own default of an option (log_level=...)."""
    for option, help_text in helps.items():
        spec = dict(SHARED[option])
        if option.replace("-", "_") in defaults:
            spec["default"] = defaults[option.replace("-", "_")]
        parser.add_argument(f"--{option}", **spec, help=help_text)


def add_output_arguments(parser: argparse.ArgumentParser, helps: dict[str, str]) -> None:
    """--out and --report, in the order of `helps` and with the command's help texts, then
    --traceback."""
    add_shared_arguments(parser, helps)
    parser.add_argument("--traceback", action="store_true",
                        help="on failure show the whole traceback, not one line")
