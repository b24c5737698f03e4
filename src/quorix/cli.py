"""The quorix command: runs a strategy file's backtest from a shell.

    quorix run examples/moving_average.py --begin 2024-01-01 --end 2024-03-01 \\
        --pair BTC_SWAP:0.00045:0.00015:20 --pair PURR:0.0007:0.0002 \\
        --params '{"fast": 24, "slow": 72}' --report report.html --out results/

`quorix data import` and `quorix data check` bring one's own candles in (quorix._cli_data), and
`quorix sweep` runs a strategy over a grid of parameters (quorix._cli_sweep).

The progress bar goes to standard error and the statistics to standard output, so the table can
be piped; the engine's and the strategy's log lines go to standard output as in any backtest.
Exit status: 0 when the run completed, 1 when it failed (the engine refused it, a hook raised or
called sys.exit(), the strategy file raised while loaded), 2 for bad usage (always one line on standard error), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.util
import json
import re
import sys
import time
from datetime import timedelta
from decimal import Decimal, InvalidOperation
from pathlib import Path

from quorix import Backtest, Codes, Context, LogLevel, PanicException
from quorix.__core import _HOOKS
from quorix._cli_data import add_data_commands, run_data_command
from quorix._cli_errors import fail, one_line, printable
from quorix._cli_outputs import OutputError, check_outputs, new_file, new_folder_files
from quorix._cli_realism import add_realism_arguments, realism_options

# The twelve hooks a launch looks up on the strategy object, in its order.
HOOKS = _HOOKS
LEVELS = {str(level).lower(): level for level in LogLevel.members()}
RESULT_TABLES = ("fills", "orders", "equity", "trades")
# The start of the module names under which strategy files are loaded.
STRATEGY_MODULES = "__quorix_strategy_"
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


class UsageError(Exception):
    """Bad usage found after the arguments were parsed: the strategy file, the class, the times."""


class _Parser(argparse.ArgumentParser):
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
    from quorix import Strategy

    quiet = (LogLevel.Error, LogLevel.Error)
    try:
        Backtest(Strategy, None, "2024-01-01", "2024-01-02", [], log_level=quiet, **setting)
    except (ValueError, OverflowError) as error:
        reason = one_line(error, plain=(ValueError, OverflowError))
        message = f"{text!r} does not fit the engine's {what} ({reason})"
        raise argparse.ArgumentTypeError(message) from None
    except RuntimeError:
        pass  # converted, then refused for what the run itself reports (a cash below 0)


def _pair(text: str) -> tuple:
    """CODE:TAKER:MAKER[:LEVER] as the (code, taker, maker, lever) that Backtest takes."""
    parts = text.split(":")
    if len(parts) not in (3, 4):
        raise argparse.ArgumentTypeError(f"{text!r} is not CODE:TAKER:MAKER[:LEVER]")
    name, taker, maker, lever = *parts[:3], parts[3] if len(parts) == 4 else "1"
    code = _CODES.get(name)
    if code is None:
        close = [other for other in _CODES if other.upper() == name.upper()]
        hint = f" (did you mean {close[0]}?)" if close else ""
        raise argparse.ArgumentTypeError(f"unknown pair code {name!r} in {text!r}{hint}")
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


_CODES = {str(code): code for code in Codes.members()}


def _time(text: str) -> str:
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


def _params(text: str):
    return json_argument(text, "--params")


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


def build_parser() -> argparse.ArgumentParser:
    """The `quorix` command's parser, with its commands run, data and sweep."""
    parser = _Parser(prog="quorix", description="Minute-by-minute backtests of crypto trading "
                     "strategies on an exact-decimal engine.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    run = commands.add_parser(
        "run", help="run a strategy's backtest and show its statistics",
        description="Runs the backtest of a strategy class from a Python file on the candle\n"
        "files under ./data (or --data) and prints its statistics. Times are at UTC+08:00.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("strategy", metavar="FILE.py[:CLASS]",
                     help="the file and, when it defines several, the strategy class (a class "
                     "with the twelve __on_*__ hooks, such as a quorix.Strategy subclass)")
    run.add_argument("--begin", required=True, type=_time, help="first minute, e.g. 2024-01-01")
    run.add_argument("--end", required=True, type=_time, help="last minute, e.g. 2024-03-01")
    run.add_argument("--pair", dest="pairs", action="append", required=True, type=_pair,
                     metavar="CODE:TAKER:MAKER[:LEVER]",
                     help="a pair to trade (repeatable): its Codes name, taker and maker fee "
                     "rates and leverage (default 1), e.g. BTC_SWAP:0.00045:0.00015:20")
    run.add_argument("--data", type=Path, default=Path("data"), metavar="DIR",
                     help="the folder of the candle files, holding spot/ and swap/ "
                     "(default ./data)")
    run.add_argument("--cash", type=_amount, default=Decimal(1000),
                     help="USDC for spot pairs (default 1000)")
    run.add_argument("--margin", type=_amount, default=Decimal(1000),
                     help="USDC for swaps (default 1000)")
    run.add_argument("--history", type=_count, default=5000, metavar="MINUTES",
                     help="minutes of candles before --begin handed to the strategy (default 5000)")
    run.add_argument("--params", type=_params, default={}, metavar="JSON",
                     help="the strategy's parameters, a JSON value (default {})")
    run.add_argument("--log-level", type=_log_level, default=(LogLevel.Info, LogLevel.Info),
                     metavar="LEVEL[:LEVEL]",
                     help=f"threshold of the log lines ({', '.join(LEVELS)}; default info), or "
                     "the engine's and the strategy's, e.g. warn:info")
    run.add_argument("--report", type=Path, metavar="FILE.html",
                     help="write the HTML report of the run here")
    run.add_argument("--out", type=Path, metavar="DIR",
                     help="write fills, orders, equity and trades as Parquet and stats.json here")
    run.add_argument("--traceback", action="store_true",
                     help="on failure show the whole traceback, not one line")
    add_realism_arguments(run)
    run.set_defaults(parser=run)
    add_data_commands(commands)
    from quorix._cli_sweep import add_sweep_command  # it builds on this module's argument types

    add_sweep_command(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Runs the `quorix` command on `argv` (the process's arguments when None); returns the exit
    status: 0, 1 for a failure, 2 for bad usage, 130 after Ctrl-C."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "data":
        return run_data_command(args)
    if args.command == "sweep":
        from quorix._cli_sweep import run_sweep_command

        return run_sweep_command(args)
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


def checked_strategy(args: argparse.Namespace) -> type:
    """The strategy class of the command's FILE.py[:CLASS]. A missing file or class ends the
    command as bad usage (status 2), a file that raises while it runs (sys.exit() included) as a
    failure (status 1), each with one line."""
    try:
        return load_strategy(args.strategy)
    except UsageError as error:
        args.parser.error(str(error))
    except (Exception, SystemExit) as error:
        raise SystemExit(fail(args.parser.prog,
                              f"loading {args.strategy} failed: {one_line(error)}",
                              args.traceback)) from None


def load_strategy(target: str) -> type:
    """The strategy class of FILE.py[:CLASS]: the named one, or the file's only class that has
    the twelve hooks."""
    match = re.fullmatch(r"(.+?)(?::([A-Za-z_]\w*))?", target)
    path, name = Path(match.group(1)), match.group(2)
    if not path.is_file():
        raise UsageError(f"no such file: {path}")
    module = _import_file(path)
    if name is not None:
        found = getattr(module, name, None)
        if not isinstance(found, type):
            raise UsageError(f"{path} has no class {name}{_candidates_text(module)}")
        missing = [hook for hook in HOOKS if not callable(getattr(found, hook, None))]
        if missing:
            raise UsageError(f"{name} in {path} is not a strategy: it lacks {', '.join(missing)}")
        return found
    candidates = _strategy_classes(module)
    if len(candidates) == 1:
        return candidates[0]
    if not candidates:
        raise UsageError(f"{path} defines no strategy class (a class with the twelve hooks "
                         f"{HOOKS[0]} … {HOOKS[-1]}){_partial_text(module)}")
    names = ", ".join(cls.__name__ for cls in candidates)
    raise UsageError(f"{path} defines several strategy classes ({names}): name one, as "
                     f"{path}:{candidates[0].__name__}")


def _import_file(path: Path):
    # A name of its own, which no module it imports can have: under its bare stem a file named
    # rich.py would stand in for the library rich. The name comes from the file's whole path, so
    # a sweep's worker, loading the same file, registers the module under the same name and the
    # classes pickled by reference find their module on both sides.
    where = path.resolve()
    stem = re.sub(r"\W", "_", path.stem)
    digest = hashlib.sha1(str(where).encode(errors="surrogateescape")).hexdigest()[:12]
    name = f"{STRATEGY_MODULES}{stem}_{digest}__"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    # Its folder last, so that it imports the modules beside it, but a file beside it named as a
    # library (numpy.py, rich.py) does not shadow the library for it or for quorix.
    if str(where.parent) not in sys.path:
        sys.path.append(str(where.parent))
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def _defined_classes(module) -> list[type]:
    return [value for value in vars(module).values()
            if isinstance(value, type) and value.__module__ == module.__name__]


def _strategy_classes(module) -> list[type]:
    return [cls for cls in _defined_classes(module)
            if all(callable(getattr(cls, hook, None)) for hook in HOOKS)]


def _candidates_text(module) -> str:
    names = [cls.__name__ for cls in _strategy_classes(module)]
    return f"; its strategy classes: {', '.join(names)}" if names else ""


def _partial_text(module) -> str:
    # A class with some of the hooks is most likely the strategy with a hook forgotten.
    partial = []
    for cls in _defined_classes(module):
        missing = [hook for hook in HOOKS if not callable(getattr(cls, hook, None))]
        if len(missing) < len(HOOKS):
            partial.append(f"{cls.__name__} lacks {', '.join(missing)}")
    return f"; {'; '.join(partial)}" if partial else ""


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
        from quorix.report import candle_prices, write_html

        prices = candle_prices([code for code, *_ in args.pairs], backtest.begin, backtest.end,
                               args.data)
        with new_file(args.report) as page:
            write_html(result, page, title=f"{strategy.__name__} {args.begin} – {args.end}",
                       prices=prices)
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

    from quorix.report import OPTION_STATS, PAIR_STATS, STATS, stat_text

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

    from quorix.report import json_value

    folder.mkdir(parents=True, exist_ok=True)
    for name in (*RESULT_TABLES, "funding") if result.has_funding else RESULT_TABLES:
        pq.write_table(getattr(result, name), folder / f"{name}.parquet")
    text = json.dumps(json_value(stats), indent=2, ensure_ascii=False, allow_nan=False)
    (folder / "stats.json").write_text(text + "\n", encoding="utf-8")
