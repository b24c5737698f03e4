"""The quorix command's data actions: a file of one's own candles into the pair's candle file (or
of a swap's funding rates into its funding file), and a check of every candle file of a data
folder.

    quorix data import btc-2024.csv --pair BTC_SWAP [--fill-gaps [--max-gap N]] [--data-dir DIR]
        [--columns ROLE=COLUMN,...] [--no-header] [--delimiter C] [--tz ZONE]
        [--allow-inconsistent]
    quorix data import btc-funding.csv --pair BTC_SWAP --funding [--data-dir DIR]
    quorix data check [--data-dir DIR]
    quorix data fetch --exchange ID --pair BTC_SWAP --begin 2024-01-01 --end 2024-06-01
        [--data-dir DIR] [--funding | --no-funding] [--fill-gaps]

What they find goes to standard output (the import's summary, the check's table), so that it can
be piped; a refused import or fetch is one line on standard error. Exit status: 0 when done, 1
when the import or the fetch was refused or the check found a problem, 2 for bad usage (one line on standard error),
130 when interrupted.
"""

from __future__ import annotations

import argparse
import sys
from contextlib import nullcontext
from dataclasses import replace
from pathlib import Path

from .._errors import one_line
from ._arguments import CODES, code_hint, time_text
from ._errors import fail, printable
from ..__core import Codes, Context

# The flag of each argument of write_candles that lifts a refusal.
LIFTING_FLAGS = {"fill_gaps": "--fill-gaps", "max_gap": "--max-gap",
                 "allow_inconsistent": "--allow-inconsistent", "header": "--no-header"}
# The flags that read candles only, by their destination, and what each does: none goes with
# --funding.
CANDLE_ONLY = {"fill_gaps": "--fill-gaps fills minutes of candles",
               "header": "--no-header reads candles in the kline order",
               "allow_inconsistent": "--allow-inconsistent imports candles"}

EXAMPLES = """\
examples:
  quorix data import BTCUSDC-1m-2024.csv --pair BTC_SWAP
  quorix data import purr.parquet --pair PURR --fill-gaps --data-dir candles
  quorix data import BTCUSDT-1m-2024-01.csv --pair BTC_SWAP --no-header
  quorix data import eth.csv --pair ETH_SWAP --columns "time=Date+Time,volume=Vol." --tz +02:00
  quorix data import btc-funding.csv --pair BTC_SWAP --funding
  quorix data check --data-dir candles
"""
FETCH_EXAMPLES = """\
examples:
  quorix data fetch --exchange binance --pair BTC_SWAP --begin 2024-01-01 --end 2024-06-01
  quorix data fetch --exchange hyperliquid --pair PURR --begin 2024-05 --end 2024-06 --fill-gaps
"""


def add_data_commands(commands: argparse._SubParsersAction) -> None:
    data = commands.add_parser(
        "data", help="import your own candles and check a folder of candle files",
        description="Writes one-minute candles of your own into the candle files the backtests "
        "read, and checks those files.")
    actions = data.add_subparsers(dest="action", required=True, metavar="ACTION")

    importing = actions.add_parser(
        "import", help="write a file's candles into the pair's candle file",
        description="Reads one-minute candles from a CSV, Parquet, Feather or Arrow IPC file and\n"
        "writes them into DIR/spot or DIR/swap, extending the pair's file where they touch or\n"
        "overlap it and agree with it. Prints what the file now holds.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    importing.add_argument("file", type=Path, metavar="FILE",
                           help="the candles: columns time (or timestamp, open_time, Open time, "
                           "date, datetime), open, high, low, close, volume, in any case")
    importing.add_argument("--pair", required=True, type=_code, metavar="CODE",
                           help="the pair the candles are of, by its Codes name, e.g. BTC_SWAP")
    importing.add_argument("--fill-gaps", action="store_true",
                           help="fill each missing minute with the close before it and volume 0 "
                           "instead of refusing the file")
    importing.add_argument("--max-gap", type=_minutes, metavar="MINUTES",
                           help="the most minutes --fill-gaps fills in one gap (default a week, "
                           "10080): a longer gap, such as a stray row years away makes, is refused")
    importing.add_argument("--funding", action="store_true",
                           help="the file holds a swap's funding rates (columns time and rate, "
                           "optionally min and max): write them into DIR/funding, for the "
                           "backtests' funding option")
    importing.add_argument("--columns", type=_columns, metavar="ROLE=COLUMN,...",
                           help="the file's column for roles whose names are not found by "
                           "themselves, e.g. 'time=Open time,open=o'; time may join two columns, "
                           "time=Date+Time. Roles: time, open, high, low, close, volume, finish "
                           "(with --funding: time, rate, min, max)")
    importing.add_argument("--no-header", dest="header", action="store_false",
                           help="the CSV has no header row: read its columns in the kline order "
                           "open time, open, high, low, close, volume (further columns are left)")
    importing.add_argument("--delimiter", type=_delimiter, metavar="C",
                           help="the CSV's separator, one character ('\\t' for a tab; default: "
                           "the first of , ; tab | in its first line)")
    importing.add_argument("--tz", metavar="ZONE",
                           help="the zone of times that carry none, a zone name (Europe/London) "
                           "or an offset (+08:00); default UTC")
    importing.add_argument("--allow-inconsistent", action="store_true",
                           help="import rows whose prices cannot all be true of one minute (a "
                           "price of 0 or below, a high below the low, an open or close outside "
                           "the low to the high) instead of refusing the file")
    importing.add_argument("--compression", choices=("zstd", "lz4", "none"), default="zstd",
                           help="of the candle file's buffers (default zstd)")
    _add_data_dir(importing)
    importing.set_defaults(parser=importing, action_run=_import)

    checking = actions.add_parser(
        "check", help="check every candle file of the data folder",
        description="Reads every candle file under DIR/spot and DIR/swap and prints a table of\n"
        "their pairs, first and last minutes, rows and problems. Exit status 1 when any file has\n"
        "a problem.", formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_data_dir(checking)
    checking.set_defaults(parser=checking, action_run=_check)

    fetching = actions.add_parser(
        "fetch", help="download a pair's candles (and a swap's funding rates) from an exchange",
        description="Downloads the pair's one-minute candles of BEGIN to END (both included, at\n"
        "UTC+08:00) from an exchange through ccxt (pip install 'quorix[fetch]') into DIR/spot or\n"
        "DIR/swap, and a swap's funding rates into DIR/funding. Only what the pair's files lack\n"
        "is fetched, so an interrupted fetch is completed by running it again.",
        epilog=FETCH_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    fetching.add_argument("--exchange", required=True, metavar="ID",
                          help="the exchange, by its ccxt id (binance, okx, bybit, hyperliquid, "
                          "...): none is assumed")
    fetching.add_argument("--pair", required=True, type=_code, metavar="CODE",
                          help="the pair to fetch, by its Codes name, e.g. BTC_SWAP")
    fetching.add_argument("--begin", required=True, type=time_text, metavar="TIME",
                          help="the first minute, e.g. 2024-01-01 or '2024-01-01 08:00'")
    fetching.add_argument("--end", required=True, type=time_text, metavar="TIME",
                          help="the last minute, included")
    fetching.add_argument("--funding", action=argparse.BooleanOptionalAction,
                          help="fetch the swap's funding rates too (the default for a swap; "
                          "--no-funding fetches its candles only)")
    fetching.add_argument("--fill-gaps", action="store_true",
                          help="fill each minute the exchange has no candle for with the close "
                          "before it and volume 0 instead of refusing the candles")
    _add_data_dir(fetching)
    fetching.set_defaults(parser=fetching, action_run=_fetch)


def run_data_command(args: argparse.Namespace) -> int:
    try:
        return args.action_run(args)
    except KeyboardInterrupt:
        print(f"{args.parser.prog}: interrupted", file=sys.stderr)
        return 130


def _add_data_dir(parser: argparse.ArgumentParser) -> None:
    # --data as well, the name `quorix run` gives the same folder.
    parser.add_argument("--data-dir", "--data", dest="data_dir", type=Path, default=Path("data"),
                        metavar="DIR",
                        help="the folder of the candle files, holding spot/ and swap/ "
                        "(default ./data)")


def _code(text: str) -> Codes:
    code = CODES.get(text)
    if code is None:
        raise argparse.ArgumentTypeError(f"unknown pair code {text!r}{code_hint(text)}")
    return code


def _minutes(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of minutes, 1 or more, not "
                                         f"{text!r}")
    return int(text)


def _columns(text: str) -> dict[str, str]:
    """'time=Open time,open=o' as {"time": "Open time", "open": "o"}; the roles are judged by the
    import, which knows them."""
    columns = {}
    for item in text.split(","):
        role, equals, column = (part.strip() for part in item.partition("="))
        if not (role and equals and column):
            raise argparse.ArgumentTypeError(f"expected ROLE=COLUMN pairs separated by commas, "
                                             f"such as 'time=Open time,open=o', not {text!r}")
        if role in columns:
            raise argparse.ArgumentTypeError(f"{role} is given twice in {text!r}")
        columns[role] = column
    return columns


def _delimiter(text: str) -> str:
    # A tab is hard to type in a shell's argument: its escape stands for it.
    character = "\t" if text == "\\t" else text
    if len(character) != 1 or character in '"\r\n':
        raise argparse.ArgumentTypeError(f"expected one character other than a quote or a line "
                                         f"break, such as ';' or '\\t', not {text!r}")
    return character


def _import(args: argparse.Namespace) -> int:
    # Importing a file needs pyarrow and numpy; --help and every other command do not.
    from ..data import LiftableRefusal, write_candles, write_funding

    if args.funding:
        for name, what in CANDLE_ONLY.items():
            if getattr(args, name) != args.parser.get_default(name):
                args.parser.error(f"{what}: it does not go with --funding")
    if args.max_gap is not None and not args.fill_gaps:
        args.parser.error("--max-gap limits what --fill-gaps fills: it goes with --fill-gaps")
    if args.columns and not args.header:
        args.parser.error("--columns names the file's columns by its header row: it does not go "
                          "with --no-header, which reads the kline order")
    compression = None if args.compression == "none" else args.compression
    gap_limit = {} if args.max_gap is None else {"max_gap": args.max_gap}
    reading = {"columns": args.columns, "delimiter": args.delimiter, "tz": args.tz}
    try:
        if args.funding:
            summary = write_funding(args.file, args.pair, args.data_dir, compression=compression,
                                    **reading)
        else:
            summary = write_candles(args.file, args.pair, args.data_dir, fill_gaps=args.fill_gaps,
                                    compression=compression, header=args.header,
                                    allow_inconsistent=args.allow_inconsistent, **reading,
                                    **gap_limit)
    except Exception as error:  # a refused file, or one that cannot be read or written
        if isinstance(error, LiftableRefusal):
            # Lifted here by the command's flag, not by write_candles' keyword.
            error = ValueError(error.naming(LIFTING_FLAGS[error.argument]))
        # The refusals of write_candles say what is wrong by themselves; others need their kind.
        return fail(args.parser.prog, one_line(error, plain=(ValueError, OSError)))
    # Line by line: the summary's warnings are lines of their own, not characters to escape.
    print("\n".join(printable(line) for line in str(summary).split("\n")))
    return 0


def _fetch(args: argparse.Namespace) -> int:
    from rich.console import Console

    if Context.str_to_time(args.begin) > Context.str_to_time(args.end):
        args.parser.error(f"--begin {args.begin} is after --end {args.end}")
    if args.funding and not args.pair.is_swap():
        args.parser.error(f"--funding fetches a swap's funding rates: {args.pair} is a spot pair")
    try:
        import ccxt
    except ImportError:
        ccxt = None  # fetch says how to install it
    if ccxt is not None and args.exchange not in ccxt.exchanges:
        args.parser.error(f"ccxt knows no exchange {args.exchange!r}: give one of its ids, such "
                          "as binance or okx (python -c 'import ccxt; print(ccxt.exchanges)')")
    from ..data import fetch

    errors = Console(stderr=True)
    # Only a terminal gets the counts: a redirected standard error would collect their redraws.
    status = errors.status("fetching") if errors.is_terminal else nullcontext()

    def progress(what: str, rows: int) -> None:
        status.update(f"{args.pair}: {rows:,} {'minutes' if what == 'candles' else 'funding rates'}"
                      " fetched")

    try:
        with status:
            summary = fetch(args.exchange, args.pair, args.begin, args.end, args.data_dir,
                            funding=args.funding, fill_gaps=args.fill_gaps,
                            progress=progress if errors.is_terminal else None)
    except Exception as error:  # the exchange's refusal, or candles write_candles refuses
        return fail(args.parser.prog, one_line(error, plain=(ValueError, OSError, ImportError)))
    print("\n".join(printable(line) for line in str(summary).split("\n")))
    return 0


def _check(args: argparse.Namespace) -> int:
    from ..data import check

    if not args.data_dir.is_dir():
        args.parser.error(f"no candle folder {args.data_dir} (--data-dir names the folder that "
                          "holds spot/ and swap/)")
    report = check(args.data_dir)
    print(_printable_report(report))
    return 0 if report.ok else 1


def _printable_report(report):
    """The check's report with its file names and problems (which quote the files' column
    names) escaped for the terminal, each before the table is laid out, so that its columns
    stay aligned."""
    files = tuple(replace(file, path=Path(printable(str(file.path))),
                          problems=tuple(printable(problem) for problem in file.problems))
                  for file in report.files)
    return replace(report, data_dir=Path(printable(str(report.data_dir))), files=files)
