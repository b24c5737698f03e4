"""The quorix command's sweep: a strategy file's backtest over a grid of parameters.

    quorix sweep strategy.py:Trend --grid '{"fast": [12, 24, 48], "slow": [72, 96]}' \\
        --begin 2024-01-01 --end 2024-03-01 --pair BTC_SWAP:0.00045:0.00015:20 \\
        --metric sharpe --out sweep/ --report sweep/sweep.html

The best runs go to standard output as a table, then the `quorix run` command line that runs the
best of them alone; the progress bar and the summary go to standard error. `--out` writes the
whole table as sweep.parquet and sweep.csv. Exit status: 0 when a run at least completed, 1 when
every run failed or the sweep could not start (one line on standard error), 2 for bad usage (one
line), 130 when interrupted, 143 when ended by SIGTERM; both still write the table of the runs so
far into `--out`.
"""

from __future__ import annotations

import argparse
import json
import shlex
import sys
import time
from pathlib import Path

from .._errors import one_line
from ..sweep import best_texts, make_plan, sweep
from ._arguments import (UsageError, add_output_arguments, add_shared_arguments,
                         checked_strategy, json_argument)
from ._errors import fail, printable
from ._outputs import OutputError, check_outputs, new_file, new_folder_files
from ._realism import add_realism_arguments, realism_flags, realism_options
from ._workers import add_worker_arguments, check_worker_arguments, stopped, strategy_name

EXAMPLES = """\
examples:
  quorix sweep strategy.py --grid '{"fast": [12, 24], "slow": [72, 96]}' \\
      --begin 2024-01-01 --end 2024-02-01 --pair BTC_SWAP:0.00045:0.00015:20 --out sweep/
  quorix sweep strategy.py:Trend --grid '[{"fast": 12}, {"fast": 24, "slow": 96}]' \\
      --begin 2024-01-01 --end 2024-02-01 --pair PURR:0.0007:0.0002 \\
      --backend ray --address 10.0.0.5:6379 --metric max_drawdown --report sweep.html
"""
TOP = 10
# The help of the window, pair and account options of a command that runs many backtests.
RUNS_HELPS = {
    "begin": "first minute, as for quorix run",
    "end": "last minute",
    "pair": "a pair to trade (repeatable), as for quorix run",
    "data": "the folder of the candle files (default ./data)",
    "cash": "USDC for spot pairs (default 1000)",
    "margin": "USDC for swaps (default 1000)",
    "history": "minutes of candles before --begin (default 5000)",
    "log-level": "threshold of the runs' log lines (default info with --log-dir, else error)",
}
OUT_FILES = ("sweep.parquet", "sweep.csv")


def _grid(text: str):
    grid = json_argument(text, "--grid")
    if not isinstance(grid, (dict, list)):
        raise argparse.ArgumentTypeError(
            f"--grid must be a JSON object of value lists or a list of objects, not {text!r}")
    return grid


def add_sweep_command(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "sweep", help="run a strategy's backtest over a grid of parameters",
        description="Runs the backtest of a strategy class from a Python file once per set of\n"
        "parameters of --grid, on every core (or a Ray cluster), and ranks the runs by\n"
        "--metric. Times are at UTC+08:00.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("strategy", metavar="FILE.py[:CLASS]",
                         help="the file and, when it defines several, the strategy class")
    command.add_argument("--grid", required=True, type=_grid, metavar="JSON",
                         help='each parameter\'s values, {"fast": [12, 24], "slow": [72, 96]} '
                         "(every combination), or a list of parameter objects")
    add_shared_arguments(command, RUNS_HELPS)
    add_worker_arguments(
        command, log_dir="write each run's log into DIR/run-00000.log (default: no logs)",
        metric="what ranks the runs")
    add_output_arguments(command, {
        "out": "write the table of the runs as sweep.parquet and sweep.csv here",
        "report": "write an HTML page of the runs, with a heatmap of the metric",
    })
    add_realism_arguments(command)
    command.set_defaults(parser=command)


def run_sweep_command(args: argparse.Namespace) -> int:
    """Runs `quorix sweep`; returns the exit status: 0, 1 when every run failed or the sweep could
    not start, 2 for bad usage, 130 after Ctrl-C, 143 after SIGTERM."""
    checked_strategy(args)
    try:
        make_plan(args.grid, args.begin, args.end, args.pairs)
        check_worker_arguments(args)
        check_outputs(args.out, OUT_FILES, args.report)
    except (UsageError, OutputError, ValueError, TypeError) as error:
        args.parser.error(str(error))
    try:
        return _sweep(args)
    except KeyboardInterrupt as interrupt:
        write_partial(args, interrupt, OUT_FILES, "sweep", "runs")
        return stopped(args.parser.prog, interrupt)
    except Exception as error:
        return fail(args.parser.prog, one_line(error), args.traceback)


def _sweep(args) -> int:
    from rich.console import Console

    options = realism_options(args)
    if args.log_level is not None:
        options["log_level"] = args.log_level
    started = time.monotonic()
    swept = sweep(args.strategy, args.grid, begin=args.begin, end=args.end, symbols=args.pairs,
                  cash=args.cash, margin=args.margin, history_size=args.history,
                  data_dir=args.data, options=options, metric=args.metric,
                  backend=args.backend, workers=args.workers, keep=0, log_dir=args.log_dir,
                  address=args.address, timeout=args.timeout,
                  connect_timeout=args.connect_timeout)
    table = swept.table
    failed = table.num_rows - table.column("error").null_count
    print(f"quorix sweep: {table.num_rows:,} runs, {failed:,} failed, in "
          f"{time.monotonic() - started:.1f} s", file=sys.stderr)
    if args.out is not None:
        with new_folder_files(args.out, OUT_FILES) as folder:
            write_table(table, folder)
        print(f"quorix sweep: table written to {printable(str(args.out))}/", file=sys.stderr)
    if args.report is not None:
        from ..report import write_sweep_html

        name = strategy_name(args.strategy)
        with new_file(args.report) as page:
            write_sweep_html(swept, page, title=f"{name} {args.begin} – {args.end}")
        print(f"quorix sweep: report written to {printable(str(args.report))}", file=sys.stderr)
    if failed == table.num_rows:
        first = table.column("error")[0].as_py()
        return fail(args.parser.prog, f"every run failed; run 0: {first}")
    print_best(swept, Console())
    best = swept.ranking()[0]
    print(f"Run {best} alone:\n{run_command_line(args, swept, best)}")
    return 0


def print_best(swept, console) -> None:
    """The best runs by the metric as a table: their parameters, the metric and a few figures."""
    print_ranked(*best_texts(swept, TOP), f"Best runs by {swept.metric}", {"run", swept.metric},
                 console)


def print_ranked(columns: list[str], rows: list[list[str]], title: str, whole: set[str],
                 console) -> None:
    """A table of ranked runs or trials, as ranked_texts gives it; the columns `whole` are never
    wrapped."""
    from rich.table import Table
    from rich.text import Text

    shown = Table(title=title)
    # The parameters' names and values and the errors are the user's texts: as Text, rich reads
    # no markup in them ("[/x]" would raise), and printable() keeps their controls off the screen.
    # On a narrow terminal the metric and the run's number stay whole, on one line; the other
    # columns wrap, and a long value folds rather than losing its end.
    for name in columns:
        shown.add_column(Text(printable(name)), justify="left" if name == "error" else "right",
                         no_wrap=name in whole, overflow="ellipsis" if name in whole else "fold")
    for row in rows:
        shown.add_row(*(Text(printable(text)) if text else "" for text in row))
    console.print(shown)


def run_command_line(args, swept, index: int) -> str:
    """The `quorix run` command line, quoted for a POSIX shell, that runs run `index` of the sweep
    alone, from the folder of the sweep's command: its params, window and pairs, and the sweep's
    options that `run` shares (those given other than their defaults, and the realism flags)."""
    given = swept.params(index)
    words = ["quorix", "run", args.strategy, "--params", json.dumps(given["params"]),
             "--begin", given["begin"], "--end", given["end"]]
    for pair in given["symbols"]:
        words += ["--pair", ":".join(map(str, pair))]
    for option in ("data", "cash", "margin", "history"):
        value = getattr(args, option)
        if value != args.parser.get_default(option):
            words += [f"--{option}", str(value)]
    return shlex.join(words + realism_flags(args))


def write_partial(args, interrupt: KeyboardInterrupt, files: tuple[str, ...], stem: str,
                  what: str) -> None:
    """After Ctrl-C or SIGTERM, the table of what finished (the interrupt's `partial`) into
    --out as STEM.parquet and STEM.csv, and a line that says so; `what` names the rows."""
    partial = getattr(interrupt, "partial", None)
    if args.out is not None and partial is not None:
        # What finished is kept; the runs that had not ended are rows of their own error.
        with new_folder_files(args.out, files) as folder:
            write_table(partial.table, folder, stem)
        print(f"{args.parser.prog}: table of the {what} so far written to "
              f"{printable(str(args.out))}/", file=sys.stderr)


def write_table(table, folder: Path, stem: str = "sweep") -> None:
    """The sweep's table as sweep.parquet and sweep.csv, or STEM.parquet and STEM.csv (durations
    as ISO 8601 text there, and lists, the daily returns, as JSON text: CSV has no type for
    either)."""
    import pyarrow as pa
    import pyarrow.csv as csv
    import pyarrow.parquet as pq

    from ..report import iso_duration

    folder.mkdir(parents=True, exist_ok=True)
    pq.write_table(table, folder / f"{stem}.parquet")
    for index, field in enumerate(table.schema):
        if pa.types.is_duration(field.type):
            texts = [None if value is None else iso_duration(value)
                     for value in table.column(index).to_pylist()]
            table = table.set_column(index, field.name, pa.array(texts, pa.string()))
        elif pa.types.is_list(field.type):
            texts = [None if value is None else json.dumps(value)
                     for value in table.column(index).to_pylist()]
            table = table.set_column(index, field.name, pa.array(texts, pa.string()))
    csv.write_csv(table, folder / f"{stem}.csv")
