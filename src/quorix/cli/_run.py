"""`quorix run`: a strategy file's backtest, its statistics as a table on standard output, and on
request its report and its tables.

The progress bar goes to standard error and the statistics to standard output, so the table can
be piped; the engine's and the strategy's log lines go to standard output as in any backtest.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from datetime import timedelta
from pathlib import Path

from .._errors import one_line
from ..__core import Backtest, Context, LogLevel, PanicException
from ._arguments import (LEVELS, UsageError, add_output_arguments, add_shared_arguments,
                         checked_strategy, json_argument)
from ._errors import fail, printable
from ._outputs import OutputError, check_outputs, new_file, new_folder_files
from ._realism import add_realism_arguments, realism_options

RESULT_TABLES = ("fills", "orders", "equity", "trades")
# What --out holds after a run: every run writes the same set, funding.parquet with --funding.
OUT_FILES = (*(f"{name}.parquet" for name in (*RESULT_TABLES, "funding")), "stats.json")

EXAMPLES = """\
examples:
  quorix run strategy.py --begin 2024-01-01 --end 2024-02-01 --pair BTC_SWAP:0.00045:0.00015:20
  quorix run strategy.py:Trend --begin "2024-01-01 08:00" --end 2024-01-08 \\
      --pair PURR:0.0007:0.0002 --params '{"fast": 24}' --report report.html --out results/
  quorix run strategy.py --begin 2024-01-01 --end 2024-02-01 --pair BTC_SWAP:0.00045:0.00015:20 \\
      --slippage 0.0005 --fill-model range --liquidation --funding --volume-limit 0.1
"""



def _params(text: str):
    return json_argument(text, "--params")


def add_run_command(commands: argparse._SubParsersAction) -> None:
    run = commands.add_parser(
        "run", help="run a strategy's backtest and show its statistics",
        description="Runs the backtest of a strategy class from a Python file on the candle\n"
        "files under ./data (or --data) and prints its statistics. Times are at UTC+08:00.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("strategy", metavar="FILE.py[:CLASS]",
                     help="the file and, when it defines several, the strategy class (a class "
                     "with the twelve __on_*__ hooks, such as a quorix.Strategy subclass)")
    add_shared_arguments(run, {
        "begin": "first minute, e.g. 2024-01-01 (at UTC+08:00) or 2024-01-01T00:00Z",
        "end": "last minute, e.g. 2024-03-01",
        "pair": "a pair to trade (repeatable): its Codes name, taker and maker fee rates and "
                "leverage (default 1), e.g. BTC_SWAP:0.00045:0.00015:20",
        "data": "the folder of the candle files, holding spot/ and swap/ (default ./data)",
        "cash": "USDC for spot pairs (default 1000)",
        "margin": "USDC for swaps (default 1000)",
        "history": "minutes of candles before --begin handed to the strategy (default 5000)",
    })
    run.add_argument("--params", type=_params, default={}, metavar="JSON",
                     help="the strategy's parameters, a JSON value (default {})")
    add_shared_arguments(run, {
        "log-level": f"threshold of the log lines ({', '.join(LEVELS)}; default info), or the "
                     "engine's and the strategy's, e.g. warn:info",
    }, log_level=(LogLevel.Info, LogLevel.Info))
    add_output_arguments(run, {
        "report": "write the HTML report of the run here",
        "out": "write fills, orders, equity and trades as Parquet and stats.json here",
    })
    run.add_argument("--monte-carlo", type=_simulations, metavar="N",
                     help="add to --report a Monte Carlo of the trades: N random orders of the "
                     "closed round trips' net profits, as a fan of equity paths and their "
                     "drawdowns")
    add_realism_arguments(run)
    run.set_defaults(parser=run)


def _simulations(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a number of simulations: {text!r}")
    return int(text)


def run_command(args: argparse.Namespace) -> int:
    """Runs `quorix run`; returns the exit status: 0, 1 for a failure, 2 for bad usage, 130 after
    Ctrl-C."""
    strategy = checked_strategy(args)
    try:
        begin, end = Context.str_to_time(args.begin), Context.str_to_time(args.end)
        if begin > end:
            raise UsageError(f"--begin {args.begin} is after --end {args.end}")
        if begin == end:
            raise UsageError(f"--begin {args.begin} and --end {args.end} are the same time: "
                             "--begin must be before --end")
        if not args.data.is_dir():
            raise UsageError(f"no candle folder {args.data} (--data names the folder that holds "
                             "spot/ and swap/)")
        check_outputs(args.out, OUT_FILES, args.report)
        if args.monte_carlo is not None and args.report is None:
            raise UsageError("--monte-carlo draws into the report: it needs --report")
    except (UsageError, OutputError) as error:
        args.parser.error(str(error))

    try:
        return _run(strategy, args)
    except KeyboardInterrupt:
        print("quorix run: interrupted", file=sys.stderr)
        return 130
    except SystemExit as leaving:  # sys.exit() in a hook would end the command as if it ran
        code = "" if leaving.code is None else repr(leaving.code)
        return fail(args.parser.prog, f"the strategy called sys.exit({code}) in a hook",
                    args.traceback)
    except (Exception, PanicException) as error:
        return fail(args.parser.prog, one_line(error), args.traceback)


def _run(strategy: type, args) -> int:
    from rich.console import Console

    errors = Console(stderr=True)
    backtest = Backtest(strategy, args.params, args.begin, args.end, args.pairs, cash=args.cash,
                        margin=args.margin, history_size=args.history, log_level=args.log_level,
                        data_dir=args.data, **realism_options(args))
    started = time.monotonic()
    _launch(backtest, errors)
    minutes = (backtest.end - backtest.begin) // timedelta(minutes=1) + 1
    print(f"quorix run: {minutes:,} minutes in {time.monotonic() - started:.1f} s",
          file=sys.stderr)
    result = backtest.result()
    stats = result.stats()
    print_stats(stats, Console())
    if args.report is not None:
        from ..report import write_html

        # The result knows its data folder: the report draws the prices of the run's candles.
        with new_file(args.report) as page:
            write_html(result, page, title=f"{strategy.__name__} {args.begin} – {args.end}",
                       monte_carlo=args.monte_carlo)
        print(f"quorix run: report written to {printable(str(args.report))}", file=sys.stderr)
    if args.out is not None:
        with new_folder_files(args.out, OUT_FILES) as folder:
            write_tables(result, stats, folder)
        print(f"quorix run: results written to {printable(str(args.out))}/", file=sys.stderr)
    return 0


def _launch(backtest, errors) -> None:
    # Only a terminal gets the bar: a redirected standard error would collect its redraws.
    if not errors.is_terminal:
        backtest.launche()
        return
    from rich.progress import (BarColumn, MofNCompleteColumn, Progress, TextColumn,
                               TimeElapsedColumn, TimeRemainingColumn)

    columns = (TextColumn("minutes"), BarColumn(), MofNCompleteColumn(), TimeElapsedColumn(),
               TextColumn("left"), TimeRemainingColumn())
    with Progress(*columns, console=errors, transient=True) as progress:
        task = progress.add_task("backtest", total=None)

        def advance(done: int, total: int) -> None:
            progress.update(task, completed=done, total=total)

        backtest.launche(progress=advance)


def print_stats(stats: dict, console) -> None:
    """The statistics as two tables: the whole run, then one row per pair."""
    from rich.table import Table

    from ..report import OPTION_STATS, PAIR_STATS, STATS, stat_text

    known = {stat.key: stat for stat in (*STATS, *OPTION_STATS)}
    table = Table(title="Statistics", show_header=False)
    table.add_column("statistic")
    table.add_column("value", justify="right")
    keys = [stat.key for stat in (*STATS, *OPTION_STATS) if stat.key in stats]
    keys += [key for key in stats if key not in known and key != "pairs"]
    for key in keys:
        stat = known.get(key)
        table.add_row(stat.label if stat else key, stat_text(stats[key], stat.kind if stat else ""))
    console.print(table)
    pairs = stats.get("pairs") or {}
    if pairs:
        per_pair = Table(title="Per pair")
        per_pair.add_column("Pair")
        for stat in PAIR_STATS:
            per_pair.add_column(stat.label, justify="right")
        for code, values in pairs.items():
            per_pair.add_row(code, *(stat_text(values.get(stat.key), stat.kind)
                                     for stat in PAIR_STATS))
        console.print(per_pair)


def write_tables(result, stats: dict, folder: Path) -> None:
    """fills, orders, equity and trades (and funding, for a run with that option) as Parquet
    files, and the statistics as stats.json."""
    import pyarrow.parquet as pq

    from ..report import json_value

    folder.mkdir(parents=True, exist_ok=True)
    for name in (*RESULT_TABLES, "funding") if result.has_funding else RESULT_TABLES:
        pq.write_table(getattr(result, name), folder / f"{name}.parquet")
    text = json.dumps(json_value(stats), indent=2, ensure_ascii=False, allow_nan=False)
    (folder / "stats.json").write_text(text + "\n", encoding="utf-8")
