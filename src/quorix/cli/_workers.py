"""The options of the commands whose runs go to worker processes or a Ray cluster (quorix sweep,
quorix walk-forward), as both declare and check them; each command gives its own help for what
the metric does and where the logs go."""

from __future__ import annotations

import argparse
import math
import signal
import sys
from pathlib import Path

from ..sweep import BACKENDS, METRICS, Terminated
from ._arguments import UsageError


def workers(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a number of workers: {text!r}")
    return int(text)


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


def add_worker_arguments(command: argparse.ArgumentParser, *, log_dir: str | None,
                         metric: str | None) -> None:
    """--log-dir and --metric with the command's help texts (neither when its text is None),
    then --backend, --address, --connect-timeout, --workers and --timeout."""
    if log_dir is not None:
        command.add_argument("--log-dir", type=Path, metavar="DIR", help=log_dir)
    if metric is not None:
        command.add_argument("--metric", default="sharpe", choices=METRICS, metavar="STATISTIC",
                             help=f"{metric} (default sharpe): {', '.join(METRICS)}")
    command.add_argument("--backend", default="processes", choices=BACKENDS,
                         help="worker processes here (default), tasks on Ray, or one by one here")
    command.add_argument("--address", metavar="HOST:PORT",
                         help="the Ray cluster to run on (default: a local Ray)")
    command.add_argument("--connect-timeout", type=seconds, default=30, metavar="SECONDS",
                         help="how long to wait for the Ray cluster of --address (default 30)")
    command.add_argument("--workers", type=workers, metavar="N",
                         help="worker processes, or Ray tasks at once (default: every core)")
    command.add_argument("--timeout", type=seconds, metavar="SECONDS",
                         help="end a run that takes longer, as a failed run (default: no limit; "
                         "not with --backend serial)")


def check_worker_arguments(args: argparse.Namespace) -> None:
    """Raises UsageError for worker options that do not go together, or no candle folder."""
    if args.address is not None and args.backend != "ray":
        raise UsageError("--address names a Ray cluster: it needs --backend ray")
    if args.timeout is not None and args.backend == "serial":
        raise UsageError("--timeout needs --backend processes or ray: a serial run cannot be "
                         "ended")
    if not args.data.is_dir():
        raise UsageError(f"no candle folder {args.data} (--data names the folder that holds "
                         "spot/ and swap/)")


def stopped(prog: str, interrupt: KeyboardInterrupt) -> int:
    """Says on standard error how the command was stopped; returns its status, 143 after SIGTERM
    (a Terminated), 130 after Ctrl-C."""
    if isinstance(interrupt, Terminated):
        print(f"{prog}: terminated by SIGTERM", file=sys.stderr)
        return 128 + signal.SIGTERM
    print(f"{prog}: interrupted", file=sys.stderr)
    return 130


def strategy_name(target: str) -> str:
    """The strategy's name in a page's title: the CLASS of FILE.py:CLASS, else the file's stem."""
    return target.rsplit(":", 1)[-1] if ":" in target else Path(target).stem
