"""`quorix check-lookahead`: does a strategy file decide from candles it has not seen yet?

    quorix check-lookahead strategy.py:Trend --begin 2024-01-01 --end 2024-02-01 \\
        --pair BTC_SWAP:0.00045:0.00015:20 --params '{"fast": 24}' --samples 20 --seed 1

Runs the strategy over the window, then again up to each of --samples minutes, and compares the
orders and fills (quorix.check_lookahead). The verdict goes to standard output on one line, the
progress bar to standard error. Exit status: 0 when no look-ahead was found, 1 when some was (or
the full run failed: one line on standard error), 2 for bad usage (one line), 130 when
interrupted, 143 when ended by SIGTERM.
"""

from __future__ import annotations

import argparse

from .._errors import one_line
from ..lookahead import check_lookahead, sample_minutes
from ._arguments import UsageError, add_shared_arguments, checked_strategy, json_argument
from ._errors import fail, printable
from ._realism import add_realism_arguments, realism_options
from ._workers import add_worker_arguments, check_worker_arguments, stopped

EXAMPLES = """\
examples:
  quorix check-lookahead strategy.py --begin 2024-01-01 --end 2024-02-01 \\
      --pair BTC_SWAP:0.00045:0.00015:20
  quorix check-lookahead strategy.py:Trend --begin 2024-01-01 --end 2024-03-01 \\
      --pair PURR:0.0007:0.0002 --params '{"fast": 24}' --samples 50 --seed 7 --slippage 0.0005
"""


def _params(text: str):
    params = json_argument(text, "--params")
    if not isinstance(params, dict):
        raise argparse.ArgumentTypeError(f"--params must be a JSON object, not {text!r}")
    return params


def _samples(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a number of minutes to check: {text!r}")
    return int(text)


def _seed(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def add_lookahead_command(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "check-lookahead", help="check that a strategy decides nothing from later candles",
        description="Runs the strategy over the window, then again ending at --samples minutes\n"
        "drawn among its own, and compares the orders placed and the fills made up to each:\n"
        "a difference is a decision taken from a later candle. Times are at UTC+08:00.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("strategy", metavar="FILE.py[:CLASS]",
                         help="the file and, when it defines several, the strategy class")
    add_shared_arguments(command, {
        "begin": "first minute, as for quorix run",
        "end": "last minute, as for quorix run",
        "pair": "a pair to trade (repeatable), as for quorix run",
        "data": "the folder of the candle files (default ./data)",
        "cash": "USDC for spot pairs (default 1000)",
        "margin": "USDC for swaps (default 1000)",
        "history": "minutes of candles before --begin (default 5000)",
    })
    command.add_argument("--params", type=_params, default={}, metavar="JSON",
                         help="the strategy's parameters, a JSON object (default {})")
    command.add_argument("--samples", type=_samples, default=20, metavar="N",
                         help="how many minutes to end a run at (default 20)")
    command.add_argument("--seed", type=_seed, metavar="N",
                         help="the seed of the minutes' draw (default: a new draw each time)")
    add_worker_arguments(command, log_dir=None, metric=None)
    command.add_argument("--traceback", action="store_true",
                         help="on failure show the whole traceback, not one line")
    add_realism_arguments(command)
    command.set_defaults(parser=command)


def run_lookahead_command(args: argparse.Namespace) -> int:
    """Runs `quorix check-lookahead`; returns the exit status: 0 when clean, 1 for look-ahead or
    a failure, 2 for bad usage, 130 after Ctrl-C, 143 after SIGTERM."""
    checked_strategy(args)
    try:
        sample_minutes(args.begin, args.end, args.samples, args.seed)
        check_worker_arguments(args)
    except (UsageError, ValueError) as error:
        args.parser.error(str(error))
    try:
        checked = check_lookahead(
            args.strategy, begin=args.begin, end=args.end, symbols=args.pairs, params=args.params,
            samples=args.samples, seed=args.seed, cash=args.cash, margin=args.margin,
            history_size=args.history, data_dir=args.data, options=realism_options(args),
            backend=args.backend, workers=args.workers, address=args.address,
            timeout=args.timeout, connect_timeout=args.connect_timeout)
    except KeyboardInterrupt as interrupt:
        return stopped(args.parser.prog, interrupt)
    except Exception as error:
        return fail(args.parser.prog, one_line(error), args.traceback)
    print(printable(checked.verdict))
    return 0 if checked.clean else 1
