"""The quorix command's optimize: a strategy file's parameters searched with Optuna.

    quorix optimize strategy.py:Trend --space '{"fast": {"low": 5, "high": 50},
        "slow": [72, 96, 120]}' --trials 200 --sampler tpe --study trend \\
        --begin 2024-01-01 --end 2024-03-01 --pair BTC_SWAP:0.00045:0.00015:20 \\
        --out study/ --report study/trials.html

The best trials go to standard output as a table, then the `quorix run` command line that runs
the best of them alone; the progress bar and the summary go to standard error. `--out` writes
the trials' table as optimize.parquet and optimize.csv. Exit status: 0 when a trial at least
completed, 1 when none did or the study could not start (one line on standard error), 2 for bad
usage (one line), 130 when interrupted, 143 when ended by SIGTERM; both still write the table of
the trials so far into `--out`, and the study keeps them.
"""

from __future__ import annotations

import argparse
import sys
import time

from .._errors import one_line
from ..optimize import DIRECTIONS, SAMPLERS, optimize, read_space
from ..sweep import LOWER_IS_BETTER, ranked_texts
from ._arguments import (UsageError, add_output_arguments, add_shared_arguments,
                         checked_strategy, json_argument)
from ._errors import fail, printable
from ._outputs import OutputError, check_outputs, new_file, new_folder_files
from ._realism import add_realism_arguments, realism_options
from ._sweep import (RUNS_HELPS, TOP, print_ranked, run_command_line, write_partial,
                     write_table)
from ._workers import add_worker_arguments, check_worker_arguments, stopped, strategy_name

EXAMPLES = """\
examples:
  quorix optimize strategy.py --space '{"fast": {"low": 5, "high": 50}, "slow": [72, 96]}' \\
      --trials 100 --begin 2024-01-01 --end 2024-02-01 --pair BTC_SWAP:0.00045:0.00015:20
  quorix optimize strategy.py:Trend --space '{"stop": {"low": 0.001, "high": 0.1, "log": true}}' \\
      --study trend --sampler random --seed 1 --metric max_drawdown --report trials.html \\
      --begin 2024-01-01 --end 2024-02-01 --pair PURR:0.0007:0.0002
"""
NAME = "optimize"
OUT_FILES = (f"{NAME}.parquet", f"{NAME}.csv")


def _space(text: str) -> dict:
    space = json_argument(text, "--space")
    if not isinstance(space, dict):
        raise argparse.ArgumentTypeError(f"--space must be a JSON object of parameter specs, not "
                                         f"{text!r}")
    return space


def _trials(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a number of trials: {text!r}")
    return int(text)


def _seed(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"not a seed (a whole number): {text!r}")
    return int(text)


def add_optimize_command(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "optimize", help="search a strategy's parameters with Optuna",
        description="Searches the parameters of a strategy class from a Python file with an\n"
        "Optuna sampler, trial after trial on every core (or a Ray cluster), for the best\n"
        "--metric. A study named with --study is kept (in ./.quorix/studies.db without\n"
        "--storage) and continues where it stopped. Times are at UTC+08:00.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("strategy", metavar="FILE.py[:CLASS]",
                         help="the file and, when it defines several, the strategy class")
    command.add_argument("--space", required=True, type=_space, metavar="JSON",
                         help='each parameter\'s spec: a list of choices, {"low": 5, "high": 50} '
                         '(with "step", or "log": true), or a fixed value')
    command.add_argument("--trials", type=_trials, default=100, metavar="N",
                         help="trials the study holds at the end (default 100)")
    command.add_argument("--sampler", default="tpe", choices=SAMPLERS,
                         help="how the next trial's parameters are picked (default tpe)")
    command.add_argument("--seed", type=_seed, metavar="N",
                         help="makes the sampler's choices the same each time")
    command.add_argument("--storage", metavar="URL",
                         help="an Optuna storage: sqlite:///file.db, postgresql://user@host/db")
    command.add_argument("--study", metavar="NAME",
                         help="the study's name, to continue it later or from other machines")
    add_shared_arguments(command, RUNS_HELPS)
    add_worker_arguments(
        command, log_dir="write each trial's log into DIR/run-00000.log (default: no logs)",
        metric="what the study optimises")
    command.add_argument("--direction", choices=DIRECTIONS,
                         help="the metric's own way, when given (default: maximize, or minimize "
                         "for a risk or a cost)")
    add_output_arguments(command, {
        "out": f"write the table of the trials as {OUT_FILES[0]} and {OUT_FILES[1]} here",
        "report": "write an HTML page of the trials: the metric by trial, the parameters' "
                  "importances, the best trials",
    })
    add_realism_arguments(command)
    command.set_defaults(parser=command)


def run_optimize_command(args: argparse.Namespace) -> int:
    """Runs `quorix optimize`; returns the exit status: 0, 1 when no trial completed or the study
    could not start, 2 for bad usage, 130 after Ctrl-C, 143 after SIGTERM."""
    checked_strategy(args)
    try:
        space = read_space(args.space)
        if args.sampler == "grid":
            space.grid()
        check_worker_arguments(args)
        check_outputs(args.out, OUT_FILES, args.report)
    except (UsageError, OutputError, ValueError, TypeError) as error:
        args.parser.error(str(error))
    try:
        return _optimize(args)
    except KeyboardInterrupt as interrupt:
        write_partial(args, interrupt, OUT_FILES, NAME, "trials")
        return stopped(args.parser.prog, interrupt)
    except Exception as error:
        return fail(args.parser.prog, one_line(error), args.traceback)


def _optimize(args) -> int:
    from rich.console import Console

    options = realism_options(args)
    if args.log_level is not None:
        options["log_level"] = args.log_level
    direction = args.direction or ("minimize" if args.metric in LOWER_IS_BETTER else "maximize")
    started = time.monotonic()
    found = optimize(args.strategy, args.space, begin=args.begin, end=args.end,
                     symbols=args.pairs, cash=args.cash, margin=args.margin,
                     history_size=args.history, data_dir=args.data, options=options,
                     metric=args.metric, direction=direction, trials=args.trials,
                     sampler=args.sampler, seed=args.seed, backend=args.backend,
                     workers=args.workers, address=args.address, storage=args.storage,
                     study_name=args.study, keep=0, log_dir=args.log_dir, timeout=args.timeout)
    table = found.table
    print(f"quorix optimize: {len(found):,} trials ({found.states_text()}), in "
          f"{time.monotonic() - started:.1f} s", file=sys.stderr)
    if args.out is not None:
        with new_folder_files(args.out, OUT_FILES) as folder:
            write_table(table, folder, NAME)
        print(f"quorix optimize: table written to {printable(str(args.out))}/", file=sys.stderr)
    if args.report is not None:
        from ..report import write_optimize_html

        with new_file(args.report) as page:
            write_optimize_html(found, page, title=f"{strategy_name(args.strategy)} "
                                                   f"{args.begin} – {args.end}")
        print(f"quorix optimize: report written to {printable(str(args.report))}",
              file=sys.stderr)
    try:
        best = found.best()
    except LookupError as error:
        return fail(args.parser.prog, str(error))
    first = ["number", "state", *(name for name in args.space)]
    columns, rows = ranked_texts(table, args.metric, found.ranking()[:TOP], first)
    print_ranked(columns, rows, f"Best trials by {args.metric}", {"number", args.metric},
                 Console())
    print(f"Trial {best} alone:\n{run_command_line(args, found, best)}")
    return 0
