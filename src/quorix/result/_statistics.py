"""The statistics a run reports, as every view of them names and shows them: the report's page,
the quorix command's table and a sweep's columns.

Kept apart from the report, which draws with numpy and pyarrow, so that a sweep knows the
statistics it ranks by without importing either.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Stat:
    key: str
    label: str
    kind: str  # how the value reads: "time", "duration", "count", "percent", "amount", "ratio"


# The statistics in the order a reader looks for them; any other key of stats() follows them
# under its own name.
STATS = [
    Stat("start", "Start", "time"),
    Stat("end", "End", "time"),
    Stat("duration", "Duration", "duration"),
    Stat("initial_equity", "Initial equity", "amount"),
    Stat("final_equity", "Final equity", "amount"),
    Stat("total_return", "Total return", "percent"),
    Stat("cagr", "Annual growth (CAGR)", "percent"),
    Stat("volatility", "Volatility (annual)", "percent"),
    Stat("sharpe", "Sharpe ratio", "ratio"),
    Stat("sortino", "Sortino ratio", "ratio"),
    Stat("max_drawdown", "Max drawdown", "percent"),
    Stat("max_drawdown_duration", "Max drawdown duration", "duration"),
    Stat("calmar", "Calmar ratio", "ratio"),
    Stat("benchmark_return", "Buy and hold return", "percent"),
    Stat("alpha", "Alpha (annual)", "percent"),
    Stat("beta", "Beta", "ratio"),
    Stat("correlation", "Correlation", "ratio"),
    Stat("information_ratio", "Information ratio", "ratio"),
    Stat("orders", "Orders", "count"),
    Stat("fills", "Fills", "count"),
    Stat("round_trips", "Round trips", "count"),
    Stat("open_trades", "Open round trips", "count"),
    Stat("win_rate", "Win rate", "percent"),
    Stat("profit_factor", "Profit factor", "ratio"),
    Stat("average_trade", "Average trade", "amount"),
    Stat("best_trade", "Best trade", "amount"),
    Stat("worst_trade", "Worst trade", "amount"),
    Stat("fees", "Fees", "amount"),
    Stat("turnover", "Turnover", "amount"),
    Stat("exposure", "Exposure", "percent"),
]
PAIR_STATS = [
    Stat("fills", "Fills", "count"),
    Stat("round_trips", "Round trips", "count"),
    Stat("net_profit", "Net profit", "amount"),
    Stat("fees", "Fees", "amount"),
    Stat("win_rate", "Win rate", "percent"),
    Stat("turnover", "Turnover", "amount"),
]
# The statistics that only a run with an option has, after the others; a sweep table has a column
# for one only when its runs have it.
OPTION_STATS = [
    Stat("funding", "Funding", "amount"),
]
