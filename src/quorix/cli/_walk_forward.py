"""The quorix command's walk-forward: a strategy file's parameters chosen on each training window
by a sweep of --space, and run alone on the test window after it.

    quorix walk-forward strategy.py:Trend --space '{"fast": [12, 24, 48], "slow": [72, 96]}' \\
        --begin 2024-01-01 --end 2025-01-01 --train 90D --test 30D \\
        --pair BTC_SWAP:0.00045:0.00015:20 --out walk/ --report walk/walk.html

The folds go to standard output as a table; the progress bars and the summary to standard error.
`--out` writes the folds as folds.parquet and folds.csv and the chained out-of-sample curve as
equity.parquet. Exit status: 0 when every fold ran, 1 when a fold failed or the walk-forward
could not start (one line on standard error), 2 for bad usage (one line), 130 when interrupted,
143 when ended by SIGTERM.
"""

from __future__ import annotations

import argparse
import sys
import time

from .._errors import one_line
from ..walk_forward import fold_texts, make_folds, span, walk_forward
from ._arguments import (UsageError, add_output_arguments, add_shared_arguments,
                         checked_strategy, json_argument)
from ._errors import fail, printable
from ._outputs import OutputError, check_outputs, new_file, new_folder_files
from ._realism import add_realism_arguments, realism_options
from ._sweep import write_table
from ._workers import add_worker_arguments, check_worker_arguments, stopped, strategy_name

EXAMPLES = """\
examples:
  quorix walk-forward strategy.py --space '{"fast": [12, 24], "slow": [72, 96]}' \\
      --begin 2024-01-01 --end 2025-01-01 --train 90D --test 30D \\
      --pair BTC_SWAP:0.00045:0.00015:20 --out walk/
  quorix walk-forward strategy.py:Trend --space '{"fast": [12, 24]}' --anchored \\
      --begin 2024-01-01 --end 2024-07-01 --train 8W --test 2W --step 4W \\
      --pair PURR:0.0007:0.0002 --metric max_drawdown --report walk.html
"""
OUT_FILES = ("folds.parquet", "folds.csv", "equity.parquet")


def _space(text: str):
    space = json_argument(text, "--space")
    if not isinstance(space, (dict, list)):
        raise argparse.ArgumentTypeError(
            f"--space must be a JSON object of value lists or a list of objects, not {text!r}")
    return space


def _span(text: str):
    try:
        return span(text, "the window")
    except ValueError:
        raise argparse.ArgumentTypeError(
            "not a positive span such as 90D, 4W, 12H or 30min (a whole number of weeks, days, "
            f"hours or minutes): {text!r}") from None


def add_walk_forward_command(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "walk-forward", help="choose a strategy's parameters on each window, run them on the next",
        description="Sweeps the parameters of --space over each training window of --train,\n"
        "takes the best by --metric, and runs it alone on the --test window that follows;\n"
        "the folds move on by --step. Times are at UTC+08:00.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("strategy", metavar="FILE.py[:CLASS]",
                         help="the file and, when it defines several, the strategy class")
    command.add_argument("--space", required=True, type=_space, metavar="JSON",
                         help='each parameter\'s values, {"fast": [12, 24], "slow": [72, 96]} '
                         "(every combination), or a list of parameter objects")
    for option, help_text in (("train", "each training window, e.g. 90D, 4W, 12H, 30min"),
                              ("test", "each test window, as --train")):
        command.add_argument(f"--{option}", required=True, type=_span, metavar="SPAN",
                             help=help_text)
    command.add_argument("--step", type=_span, metavar="SPAN",
                         help="how far each fold moves on (default --test)")
    command.add_argument("--anchored", action="store_true",
                         help="start every training window at --begin")
    add_shared_arguments(command, {
        "begin": "first minute, as for quorix run",
        "end": "the minute after the walk-forward: no window reaches it",
        "pair": "a pair to trade (repeatable), as for quorix run",
        "data": "the folder of the candle files (default ./data)",
        "cash": "USDC for spot pairs (default 1000)",
        "margin": "USDC for swaps (default 1000)",
        "history": "minutes of candles before each window (default 5000)",
        "log-level": "threshold of the runs' log lines (default info with --log-dir, else error)",
    })
    add_worker_arguments(
        command, log_dir="write each fold's run logs into DIR/fold-000/train/ and test/",
        metric="what chooses the parameters")
    add_output_arguments(command, {
        "out": "write the folds as folds.parquet and folds.csv and the chained curve as "
               "equity.parquet here",
        "report": "write an HTML page of the chained curve and the folds",
    })
    add_realism_arguments(command)
    command.set_defaults(parser=command)


def run_walk_forward_command(args: argparse.Namespace) -> int:
    """Runs `quorix walk-forward`; returns the exit status: 0, 1 when a fold failed or the
    walk-forward could not start, 2 for bad usage, 130 after Ctrl-C, 143 after SIGTERM."""
    checked_strategy(args)
    try:
        make_folds(args.begin, args.end, args.train, args.test, args.step, args.anchored)
        check_worker_arguments(args)
        check_outputs(args.out, OUT_FILES, args.report)
    except (UsageError, OutputError, ValueError, TypeError) as error:
        args.parser.error(str(error))
    try:
        return _walk(args)
    except KeyboardInterrupt as interrupt:
        return stopped(args.parser.prog, interrupt)
    except Exception as error:
        return fail(args.parser.prog, one_line(error), args.traceback)


def _walk(args) -> int:
    from rich.console import Console
    from rich.table import Table
    from rich.text import Text

    options = realism_options(args)
    if args.log_level is not None:
        options["log_level"] = args.log_level
    started = time.monotonic()
    walked = walk_forward(args.strategy, args.space, begin=args.begin, end=args.end,
                          train=args.train, test=args.test, step=args.step,
                          anchored=args.anchored, metric=args.metric, symbols=args.pairs,
                          cash=args.cash, margin=args.margin, history_size=args.history,
                          data_dir=args.data, options=options, backend=args.backend,
                          workers=args.workers, address=args.address, log_dir=args.log_dir,
                          timeout=args.timeout, connect_timeout=args.connect_timeout)
    stats = walked.stats()
    efficiency = "none" if walked.efficiency is None else f"{walked.efficiency:.3g}"
    print(f"quorix walk-forward: {len(walked)} folds in {time.monotonic() - started:.1f} s; out "
          f"of sample {stats['total_return']:+.2%}, efficiency {efficiency}", file=sys.stderr)
    if args.out is not None:
        with new_folder_files(args.out, OUT_FILES) as folder:
            write_table(walked.folds, folder, "folds")
            import pyarrow.parquet as pq

            pq.write_table(walked.equity, folder / "equity.parquet")
        print(f"quorix walk-forward: folds written to {printable(str(args.out))}/",
              file=sys.stderr)
    if args.report is not None:
        from ..report import write_walk_forward_html

        name = strategy_name(args.strategy)
        with new_file(args.report) as page:
            write_walk_forward_html(walked, page, title=f"{name} {args.begin} – {args.end}")
        print(f"quorix walk-forward: report written to {printable(str(args.report))}",
              file=sys.stderr)
    columns, rows = fold_texts(walked)
    shown = Table(title=f"Folds chosen by {walked.metric}")
    for name in columns:
        shown.add_column(Text(printable(name)), justify="right")
    for row in rows:
        shown.add_row(*(Text(printable(text)) for text in row))
    Console().print(shown)
    return 0
