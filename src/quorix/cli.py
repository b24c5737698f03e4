"""The quorix command: runs a strategy file's backtest from a shell.

    quorix run examples/moving_average.py --begin 2024-01-01 --end 2024-03-01 \\
        --pair BTC_SWAP:0.00045:0.00015:20 --pair PURR:0.0007:0.0002 \\
        --params '{"fast": 24, "slow": 72}' --report report.html --out results/

`quorix data import` and `quorix data check` bring one's own candles in (quorix._cli_data), and
`quorix sweep` runs a strategy over a grid of parameters (quorix._cli_sweep).

The progress bar goes to standard error and the statistics to standard output, so the table can
be piped; the engine's and the strategy's log lines go to standard output as in any backtest.
Exit status: 0 when the run completed, 1 when it failed (the engine refused it, a hook raised),
2 for bad usage (always one line on standard error), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import re
import sys
import time
import traceback
from datetime import timedelta
from decimal import Decimal, InvalidOperation
from pathlib import Path

from quorix import Backtest, Codes, Context, LogLevel, PanicException
from quorix._cli_data import add_data_commands, run_data_command
from quorix._cli_realism import add_realism_arguments, realism_options

HOOKS = (
    "__on_inject_context__", "__on_inject_backtest__", "__on_init__", "__on_stop__",
    "__on_history_candle__", "__on_candle__", "__on_backtest_tick__", "__on_timer__",
    "__on_position__", "__on_order__", "__on_cash__", "__on_margin__",
)
LEVELS = {str(level).lower(): level for level in LogLevel.members()}
RESULT_TABLES = ("fills", "orders", "equity", "trades")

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
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _amount(text: str) -> Decimal:
    try:
        value = Decimal(text)
    except InvalidOperation:
        raise argparse.ArgumentTypeError(f"not a decimal amount: {text!r}") from None
    if not value.is_finite():
        raise argparse.ArgumentTypeError(f"not a finite amount: {text!r}")
    return value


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
        except argparse.ArgumentTypeError:
            raise argparse.ArgumentTypeError(f"{what} rate of {text!r} is not a decimal: "
                                             f"{rate!r}") from None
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


def _params(text: str):
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise argparse.ArgumentTypeError(f"--params is not JSON: {error}") from None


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
    try:
        strategy = load_strategy(args.strategy)
        if Context.str_to_time(args.begin) > Context.str_to_time(args.end):
            raise UsageError(f"--begin {args.begin} is after --end {args.end}")
        if not args.data.is_dir():
            raise UsageError(f"no candle folder {args.data} (--data names the folder that holds "
                             "spot/ and swap/)")
    except UsageError as error:
        args.parser.error(str(error))
    except Exception as error:  # the strategy file itself failed to run
        return _fail(f"loading {args.strategy} failed: {_one_line(error)}", args.traceback)

    try:
        return _run(strategy, args)
    except KeyboardInterrupt:
        print("quorix run: interrupted", file=sys.stderr)
        return 130
    except (Exception, PanicException) as error:
        return _fail(_one_line(error), args.traceback)


def _fail(message: str, show_traceback: bool) -> int:
    if show_traceback:
        traceback.print_exc()
    print(f"quorix run: error: {message}", file=sys.stderr)
    return 1


def _one_line(error: BaseException) -> str:
    # An engine error can go on with "Caused by:" and its causes on lines of their own.
    text = " ".join(line.strip() for line in str(error).splitlines() if line.strip())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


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
    name = re.sub(r"\W", "_", path.stem)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    # Its own folder first, so that it imports the modules beside it as when run as a script.
    sys.path.insert(0, str(path.resolve().parent))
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

        args.report.parent.mkdir(parents=True, exist_ok=True)
        prices = candle_prices([code for code, *_ in args.pairs], backtest.begin, backtest.end,
                               args.data)
        write_html(result, args.report, title=f"{strategy.__name__} {args.begin} – {args.end}",
                   prices=prices)
        print(f"quorix run: report written to {args.report}", file=sys.stderr)
    if args.out is not None:
        write_tables(result, stats, args.out)
        print(f"quorix run: results written to {args.out}/", file=sys.stderr)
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
