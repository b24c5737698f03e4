"""Times Result.trades and Result.stats() on a year of minutes with half a million fills, without
and with the pairs' candle files (which the buy-and-hold benchmark of stats() and the trades'
excursions read).

The result is synthetic: 525,600 equity rows (2024 at UTC+08:00, a random walk) and 500,000
fills over ten pairs (five swaps, five spot pairs), in round trips of two fills (an entry, then
an exit that leaves the side flat), the decimal columns built straight from integer mantissas.
Every timing starts from a new Result, so nothing computed by an earlier one is reused.

    .venv/bin/python benchmarks/stats_bench.py
"""

from __future__ import annotations

import tempfile
import time
from decimal import Decimal
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

from quorix import Codes, Result
from quorix.__core import _candle_path, _candle_schema

MINUTES = 525_600
FILLS = 500_000
REPEATS = 5
ZONE = "Asia/Shanghai"
TIME = pa.timestamp("ns", tz=ZONE)
START = 1_704_038_400_000_000_000  # 2024-01-01 00:00 at UTC+08:00
MINUTE = 60_000_000_000
CODES = ["BTC_SWAP", "ETH_SWAP", "SOL_SWAP", "DOGE_SWAP", "AVAX_SWAP",
         "PURR", "HFUN", "JEFF", "PIP", "CATNIP"]


def decimals(mantissas: np.ndarray, scale: int) -> pa.Array:
    """decimal128(38, scale) values mantissa * 10**-scale, written as the 16-byte integers."""
    words = np.empty((len(mantissas), 2), np.int64)
    words[:, 0] = mantissas
    words[:, 1] = np.where(mantissas < 0, -1, 0)
    return pa.Array.from_buffers(pa.decimal128(38, scale), len(mantissas),
                                 [None, pa.py_buffer(words.tobytes())])


def strings(choices: list[str], indices: np.ndarray) -> pa.Array:
    return pa.array(choices).take(pa.array(indices))


def synthetic_result(seed: int = 7) -> Result:
    rng = np.random.default_rng(seed)
    trips = FILLS // 2
    # Consecutive fills make one round trip, so a side is always flat before its next entry.
    code = np.repeat(rng.integers(0, len(CODES), trips), 2)
    spot = code >= 5
    short = np.repeat(rng.random(trips) < 0.5, 2) & ~spot
    entry = np.tile([True, False], trips)
    buy = entry != short
    minute = np.sort(rng.integers(0, MINUTES, FILLS))
    price = rng.integers(1_000_000, 10_000_000, FILLS)  # 4 decimals
    size = np.repeat(rng.integers(1, 100_000, trips), 2)  # 3 decimals
    fee = price * size * 45 // 100_000  # 0.00045 of the notional, at 12 decimals
    realized = np.where(entry, 0, np.where(short, -1, 1) * (price - np.roll(price, 1)) * size)
    coin_fee = spot & buy
    fills = pa.table({
        "time": pa.array(START + minute * MINUTE, pa.int64()).cast(TIME),
        "code": strings(CODES, code),
        "order_id": strings([f"order-{i}" for i in range(1000)], np.arange(FILLS) % 1000),
        "remark": pa.nulls(FILLS, pa.string()),
        "direction": strings(["Long", "Short"], short.astype(np.int8)),
        "side": strings(["Sell", "Buy"], buy.astype(np.int8)),
        "price": decimals(price, 4),
        "size": decimals(size, 3),
        "fee": decimals(fee, 12),
        "fee_asset": pa.array(np.where(coin_fee, np.array(CODES)[code], "USDC")),
        "liquidity": strings(["maker", "taker"], minute % 2),
        "realized_pnl": decimals(realized, 7),
        "position_size": decimals(np.where(entry, size, 0), 3),
        "position_price": decimals(np.repeat(price[::2], 2), 4),
    })
    orders = pa.table({
        "order_id": fills.column("order_id"), "code": fills.column("code"),
        "direction": fills.column("direction"), "side": fills.column("side"),
        "size": fills.column("size"), "price": fills.column("price"),
        "deal_size": fills.column("size"), "status": pa.array(["Complete"] * FILLS),
        "create_time": fills.column("time"), "update_time": fills.column("time"),
        "remark": fills.column("remark"),
    })
    equity = 10_000 + np.cumsum(rng.normal(0, 2, MINUTES))
    equity_table = pa.table({
        "time": pa.array(START + np.arange(MINUTES) * MINUTE, pa.int64()).cast(TIME),
        "equity": equity, "cash": equity / 2, "margin": equity / 2, "pnl": np.zeros(MINUTES),
    })
    return Result(fills, orders, equity_table, initial_equity=Decimal(10_000))


def write_candles(folder: Path, seed: int = 11) -> None:
    """A year of minutes of every pair, a random walk of opens, in the engine's candle files."""
    rng = np.random.default_rng(seed)
    schema = _candle_schema()
    catalogue = {str(code): code for code in Codes.members()}
    times = pa.array(START + np.arange(MINUTES) * MINUTE, pa.int64()).cast(TIME)
    for name in CODES:
        prices = pa.array(100 + np.cumsum(rng.normal(0, 0.1, MINUTES)))
        columns = {"time": times, "open": prices, "high": prices, "low": prices, "close": prices,
                   "volume": pa.array(np.ones(MINUTES)),
                   "finish": pa.array(np.ones(MINUTES, bool))}
        path = Path(_candle_path(catalogue[name], folder))
        path.parent.mkdir(parents=True, exist_ok=True)
        with ipc.new_file(str(path), schema) as writer:
            writer.write_table(pa.table(columns).cast(schema))


def best_of(run) -> float:
    times = []
    for _ in range(REPEATS):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def main() -> None:
    base = synthetic_result()

    folder = tempfile.TemporaryDirectory()
    write_candles(Path(folder.name))
    # Without candles the benchmark and the excursions are None: their cost is the reading and
    # the figures' own.
    no_candles = str(Path(folder.name) / "none")

    def fresh(data_dir: str = no_candles) -> Result:
        return Result(base.fills, base.orders, base.equity, initial_equity=base.initial_equity,
                      data_dir=data_dir)

    def trades_then_stats(data_dir: str = no_candles) -> None:
        result = fresh(data_dir)
        result.trades
        result.stats()

    rows = [
        ("trades (first use)", lambda: fresh().trades),
        ("stats() (first use)", lambda: fresh().stats()),
        ("trades, then stats()", trades_then_stats),
        ("trades, with candles", lambda: fresh(folder.name).trades),
        ("stats(), with candles", lambda: fresh(folder.name).stats()),
        ("both, with candles", lambda: trades_then_stats(folder.name)),
    ]
    print(f"{MINUTES:,} equity rows, {FILLS:,} fills, {len(base.trades):,} round trips, "
          f"{len(CODES)} pairs; best of {REPEATS}")
    for name, run in rows:
        print(f"{name:<28}{best_of(run) * 1000:8.1f} ms")
    folder.cleanup()


if __name__ == "__main__":
    main()
