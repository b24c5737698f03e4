"""The quorix command: runs a strategy file's backtest from a shell.

    quorix run examples/moving_average.py --begin 2024-01-01 --end 2024-03-01 \\
        --pair BTC_SWAP:0.00045:0.00015:20 --pair PURR:0.0007:0.0002 \\
        --params '{"fast": 24, "slow": 72}' --report report.html --out results/

`quorix run` is quorix.cli._run; `quorix data import` and `quorix data check` bring one's own
candles in (quorix.cli._data), `quorix sweep` runs a strategy over a grid of parameters
(quorix.cli._sweep), `quorix optimize` searches them with Optuna (quorix.cli._optimize),
`quorix walk-forward` chooses them on one window and runs them on the next
(quorix.cli._walk_forward), and `quorix check-lookahead` checks that a strategy decides nothing
from later candles (quorix.cli._lookahead).

The progress bar goes to standard error and the statistics to standard output, so the table can
be piped; the engine's and the strategy's log lines go to standard output as in any backtest.
Exit status: 0 when the run completed, 1 when it failed (the engine refused it, a hook raised or
called sys.exit(), the strategy file raised while loaded), 2 for bad usage (always one line on standard error), 130 when interrupted.
"""

from __future__ import annotations

import argparse

from .._strategy_loading import load_strategy
from ._arguments import Parser
from ._data import add_data_commands, run_data_command
from ._optimize import add_optimize_command, run_optimize_command
from ._lookahead import add_lookahead_command, run_lookahead_command
from ._run import add_run_command, run_command
from ._sweep import add_sweep_command, run_sweep_command
from ._walk_forward import add_walk_forward_command, run_walk_forward_command

__all__ = ["build_parser", "load_strategy", "main"]

_COMMANDS = {"run": run_command, "data": run_data_command, "sweep": run_sweep_command,
             "optimize": run_optimize_command, "walk-forward": run_walk_forward_command,
             "check-lookahead": run_lookahead_command}


def build_parser() -> argparse.ArgumentParser:
    """The `quorix` command's parser, with its commands run, data, sweep, optimize,
    walk-forward and check-lookahead."""
    parser = Parser(prog="quorix", description="Minute-by-minute backtests of crypto trading "
                    "strategies on an exact-decimal engine.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    add_run_command(commands)
    add_data_commands(commands)
    add_sweep_command(commands)
    add_optimize_command(commands)
    add_walk_forward_command(commands)
    add_lookahead_command(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Runs the `quorix` command on `argv` (the process's arguments when None); returns the exit
    status: 0, 1 for a failure, 2 for bad usage, 130 after Ctrl-C."""
    args = build_parser().parse_args(argv)
    return _COMMANDS[args.command](args)
