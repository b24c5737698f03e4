"""Backtest results made by hand, with the tables and statistics a quorix.Result carries.

    result = made_result(minutes=600, fills={"BTC_SWAP": 40, "PURR": 12})

The equity walks from 2000 with a seeded random step per minute and has one deep drawdown in
the middle; fills alternate buy and sell at prices near each pair's level, and every two fills
make a round trip. stats() holds a value of every kind the real one gives: exact decimals,
floats, nan, None, an infinity, integers, times, durations and the per-pair dictionaries.
"""

from __future__ import annotations

import math
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import numpy as np
import pyarrow as pa

CHINA = timezone(timedelta(hours=8))
BEGIN = datetime(2024, 1, 1, tzinfo=CHINA)
TIME = pa.timestamp("ns", tz="Asia/Shanghai")
AMOUNT = pa.decimal128(28, 10)
NANOS_PER_MINUTE = 60 * 10**9
LEVELS = {"BTC_SWAP": 42_000.0, "ETH_SWAP": 2_200.0, "PURR": 0.2, "HFUN": 5.0}


class MadeResult:
    def __init__(self, fills, orders, equity, trades, initial_equity, stats, data_dir):
        self.fills, self.orders, self.equity, self.trades = fills, orders, equity, trades
        self.initial_equity = initial_equity
        self._stats = stats
        self.data_dir = data_dir
        # Made without a market: no buy-and-hold line, and nothing to say about it.
        self.benchmark = self.benchmark_note = None

    def stats(self):
        return self._stats


def _times(nanos):
    return pa.array(np.asarray(nanos, dtype=np.int64)).cast(TIME)


def _amounts(values, places=4):
    return pa.array(np.round(np.asarray(values, dtype=np.float64), places)).cast(AMOUNT)


def _texts(values):
    return np.asarray(values, dtype=object)


def made_result(minutes=600, fills=None, seed=7, dip_at=None, data_dir=None):
    """A result over `minutes` minutes from 2024-01-01 00:00 (+08:00) with `fills` fills per pair.

    dip_at: the minute where the equity drops by a fifth for a single minute (default: the middle).
    data_dir: the folder of its candle files, as a backtest's result names it.
    """
    fills = {"BTC_SWAP": 40, "PURR": 12} if fills is None else fills
    rng = np.random.default_rng(seed)
    start = int(BEGIN.timestamp()) * 10**9
    minute_nanos = start + np.arange(minutes, dtype=np.int64) * NANOS_PER_MINUTE

    equity = 2000 * np.exp(np.cumsum(rng.normal(0, 0.0005, minutes)))
    dip_at = minutes // 2 if dip_at is None else dip_at
    equity[dip_at] *= 0.8
    equity_table = pa.table({
        "time": _times(minute_nanos), "equity": equity, "cash": np.full(minutes, 1000.0),
        "margin": equity - 1000, "pnl": equity - 2000,
    })

    fill_columns = {name: [] for name in ("time", "code", "price", "size", "side", "direction")}
    for code, count in fills.items():
        rows = np.sort(rng.choice(minutes, size=count, replace=count > minutes))
        fill_columns["time"].append(minute_nanos[rows])
        fill_columns["code"] += [code] * count
        fill_columns["price"].append(LEVELS[code] * (1 + rng.normal(0, 0.01, count)))
        fill_columns["size"].append(np.round(rng.uniform(0.01, 2, count), 2))
        fill_columns["side"] += ["Buy" if i % 2 == 0 else "Sell" for i in range(count)]
        fill_columns["direction"] += ["Long" if code == "PURR" or i % 4 < 2 else "Short"
                                      for i in range(count)]
    total = sum(fills.values())
    price = np.concatenate(fill_columns["price"]) if total else np.zeros(0)
    size = np.concatenate(fill_columns["size"]) if total else np.zeros(0)
    nanos = np.concatenate(fill_columns["time"]) if total else np.zeros(0, np.int64)
    order = np.argsort(nanos, kind="stable")
    code = _texts(fill_columns["code"])[order]
    fills_table = pa.table({
        "time": _times(nanos[order]), "code": pa.array(code, pa.string()),
        "order_id": pa.array([f"{i:032x}" for i in range(total)]),
        "remark": pa.array([None] * total, pa.string()),
        "direction": pa.array(_texts(fill_columns["direction"])[order], pa.string()),
        "side": pa.array(_texts(fill_columns["side"])[order], pa.string()),
        "price": _amounts(price[order]), "size": _amounts(size[order]),
        "fee": _amounts(price[order] * size[order] * 0.00045, 8),
        "fee_asset": pa.array(["USDC"] * total),
        "liquidity": pa.array(["taker" if i % 3 else "maker" for i in range(total)]),
        "realized_pnl": _amounts(np.zeros(total)), "position_size": _amounts(size[order]),
        "position_price": _amounts(price[order]),
    })
    orders_table = fills_table.select(["time", "code", "order_id", "direction", "side", "price",
                                       "size"])

    entries = np.arange(0, total - 1, 2)
    exits = entries + 1
    profit = (price[order][exits] - price[order][entries]) * size[order][entries]
    trades_table = pa.table({
        "code": pa.array(code[entries], pa.string()),
        "direction": pa.array(["Long"] * len(entries)),
        "entry_time": _times(nanos[order][entries]), "exit_time": _times(nanos[order][exits]),
        "entry_price": _amounts(price[order][entries]), "exit_price": _amounts(price[order][exits]),
        "size": _amounts(size[order][entries]), "fees": _amounts(np.abs(profit) * 0.01, 8),
        "net_profit": _amounts(profit, 8),
        "holding_time": pa.array((nanos[order][exits] - nanos[order][entries]).astype(np.int64))
                          .cast(pa.duration("ns")),
    })

    end = BEGIN + timedelta(minutes=minutes - 1)
    pairs = {
        code: {"fills": count, "round_trips": count // 2,
               "net_profit": Decimal("12.5") if code != "PURR" else Decimal("-3.25"),
               "fees": Decimal("1.0009"), "win_rate": 0.5 if count else math.nan,
               "turnover": float(count) * 100.25}
        for code, count in fills.items()
    }
    stats = {
        "start": BEGIN, "end": end, "duration": end - BEGIN,
        "initial_equity": Decimal("2000"), "final_equity": Decimal(f"{equity[-1]:.6f}"),
        "total_return": float(equity[-1] / 2000 - 1), "cagr": 0.123456789, "volatility": 0.4321,
        "sharpe": 1.2345678901234, "sortino": math.nan, "max_drawdown": -0.2,
        "max_drawdown_duration": timedelta(hours=5, minutes=3), "calmar": None,
        "fills": total, "round_trips": len(entries), "win_rate": 0.5,
        "profit_factor": math.inf, "average_trade": Decimal("1.23456789"),
        "best_trade": Decimal("40.5"), "worst_trade": Decimal("-17.25"),
        "fees": Decimal("3.14159265"), "turnover": 123456.789, "exposure": 0.75,
        "pairs": pairs,
    }
    return MadeResult(fills_table, orders_table, equity_table, trades_table, Decimal("2000"),
                      stats, data_dir)
