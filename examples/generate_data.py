"""Writes sample one-minute candles, so that backtests can run without market data.

Prices follow a geometric Brownian motion with a yearly volatility of its own per pair; every
minute's high and low reach a little beyond its open and close, and the volume is random around a
typical traded amount. The files have the layout the engine reads:

    <out>/data/swap/BTC_USDC_USDC.feather    <out>/data/spot/PURR_USDC.feather    ...

one row per minute from --begin to --end (both included, at UTC+08:00), in the Arrow IPC file
format. The same seed and the same pyarrow version give the same files byte for byte; each pair
has a random stream of its own, so a pair's file does not depend on which other pairs are written.

With --funding, each swap also gets its funding rates, for backtests with the funding option:

    <out>/data/funding/BTC_USDC_USDC.feather    ...

one row every eight hours (00:00, 08:00 and 16:00 at UTC+08:00) from --begin to --end, with small
rates of both signs around the usual 0.01 %, from a random stream apart from the candles', so that
the candle files are the same with and without funding.

    python examples/generate_data.py                     # the sample pairs into ./data
    python examples/generate_data.py --funding           # and the swaps' funding rates
    python examples/generate_data.py --if-missing --out /tmp/x --begin 2024-01-01 --end 2024-01-02
"""

from __future__ import annotations

import argparse
import hashlib
import math
import os
import random
import sys
import time
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc

from quorix import Codes

CHINA = timezone(timedelta(hours=8))
DEFAULT_BEGIN = "2023-12-01 00:00"
DEFAULT_END = "2025-01-01 00:00"
DEFAULT_SEED = 20240101
MINUTES_PER_YEAR = 365 * 24 * 60
NANOS_PER_MINUTE = 60 * 1_000_000_000
FUNDING_EVERY = 8 * 60 * NANOS_PER_MINUTE
# Funding rates: a usual rate of 0.01 % per eight hours, spread evenly 0.03 % either side of it.
FUNDING_CENTRE = 0.0001
FUNDING_SPREAD = 0.0003
# Real candle files come in record batches of this many rows; the engine must join them.
BATCH_ROWS = 65_536

SCHEMA = pa.schema([
    pa.field("time", pa.timestamp("ns", tz="Asia/Shanghai"), nullable=False),
    pa.field("open", pa.float64(), nullable=False),
    pa.field("high", pa.float64(), nullable=False),
    pa.field("low", pa.float64(), nullable=False),
    pa.field("close", pa.float64(), nullable=False),
    pa.field("volume", pa.float64(), nullable=False),
    pa.field("finish", pa.bool_(), nullable=False),
])


@dataclass(frozen=True)
class Pair:
    """How one pair's prices move: first open, yearly volatility and USDC traded per minute."""

    code: Codes
    start: float
    volatility: float
    notional: float


# Starting prices and volatilities in the range these pairs showed at the end of 2023.
SAMPLE_PAIRS = [
    Pair(Codes.BTC_SWAP, 42_000.0, 0.55, 1_000_000.0),
    Pair(Codes.ETH_SWAP, 2_200.0, 0.65, 400_000.0),
    Pair(Codes.SOL_SWAP, 60.0, 1.00, 150_000.0),
    Pair(Codes.PURR, 0.2, 1.40, 20_000.0),
    Pair(Codes.HFUN, 5.0, 1.60, 3_000.0),
]


def synthetic_pair(code: Codes, seed: int = DEFAULT_SEED) -> Pair:
    """Made-up but plausible parameters for any pair of the catalogue (for benchmarks)."""
    rng = random.Random(_pair_seed(seed, code) ^ 0x5EED)
    return Pair(code, start=10 ** rng.uniform(-2, 4.5), volatility=rng.uniform(0.4, 1.6),
                notional=10 ** rng.uniform(3, 6))


def candle_path(out: Path, code: Codes) -> Path:
    """Where the engine looks for a pair's candles under the folder it runs in."""
    stem = code.code().replace("/", "_").replace(":", "_")
    return Path(out) / "data" / ("spot" if code.is_spot() else "swap") / f"{stem}.feather"


def funding_path(out: Path, code: Codes) -> Path:
    """Where the engine's funding option looks for a swap's funding rates."""
    stem = code.code().replace("/", "_").replace(":", "_")
    return Path(out) / "data" / "funding" / f"{stem}.feather"


def parse_time(text: str) -> datetime:
    """'2024-01-01' or '2024-01-01 08:30' at UTC+08:00 (an explicit offset is kept)."""
    moment = datetime.fromisoformat(text)
    return moment if moment.tzinfo else moment.replace(tzinfo=CHINA)


def _pair_seed(seed: int, code: Codes) -> int:
    digest = hashlib.blake2b(f"{seed}:{code.code()}".encode(), digest_size=8).digest()
    return int.from_bytes(digest) >> 1  # the generator takes a non-negative 63-bit seed


def _normals(count: int, uniforms: pa.Array, first: int) -> tuple[pa.Array, pa.Array]:
    """Two independent standard normal arrays from four uniform slices (Box-Muller)."""
    u1 = uniforms.slice(first * count, count)
    u2 = uniforms.slice((first + 1) * count, count)
    radius = pc.sqrt(pc.multiply(pc.ln(pc.subtract(1.0, u1)), -2.0))  # 1 - u lies in (0, 1]
    angle = pc.multiply(u2, 2 * math.pi)
    return pc.multiply(radius, pc.cos(angle)), pc.multiply(radius, pc.sin(angle))


def generate_candles(pair: Pair, begin: datetime, end: datetime,
                     seed: int = DEFAULT_SEED) -> pa.Table:
    """One row per minute from begin to end, both included."""
    first = int(begin.timestamp()) * 1_000_000_000
    last = int(end.timestamp()) * 1_000_000_000
    if last < first or (last - first) % NANOS_PER_MINUTE:
        raise ValueError(f"{begin} to {end} is not a whole number of minutes")
    rows = (last - first) // NANOS_PER_MINUTE + 1

    uniforms = pc.random(4 * rows, initializer=_pair_seed(seed, pair.code))
    step, volume_noise = _normals(rows, uniforms, 0)
    reach_up, reach_down = _normals(rows, uniforms, 2)

    sigma = pair.volatility / math.sqrt(MINUTES_PER_YEAR)
    log_returns = pc.add(pc.multiply(step, sigma), -sigma * sigma / 2)  # zero drift in price
    close = pc.multiply(pc.exp(pc.cumulative_sum(log_returns)), pair.start)
    open_ = pa.concat_arrays([pa.array([pair.start]), close.slice(0, rows - 1)])
    # The path inside a minute strays past both ends by about half a minute's move.
    high = pc.multiply(pc.max_element_wise(open_, close),
                       pc.exp(pc.multiply(pc.abs(reach_up), sigma / 2)))
    low = pc.multiply(pc.min_element_wise(open_, close),
                      pc.exp(pc.multiply(pc.abs(reach_down), -sigma / 2)))
    # Prices on a tick of five significant digits at the start, as exchanges quote them.
    # Rounding never reorders two values, so low <= open, close <= high still holds.
    digits = 4 - math.floor(math.log10(pair.start))
    open_, high, low, close = (pc.round(prices, ndigits=digits)
                               for prices in (open_, high, low, close))

    # Volume in coins: lognormal around the typical amount, larger in minutes that move more.
    activity = pc.multiply(pc.exp(pc.multiply(volume_noise, 0.7)), pc.add(pc.abs(step), 0.5))
    volume = pc.round(pc.divide(pc.multiply(activity, pair.notional), close), ndigits=4)
    # A volume that rounds to nothing is still a trade of the smallest size.
    volume = pc.max_element_wise(volume, 0.0001)

    times = pa.array(range(first, last + 1, NANOS_PER_MINUTE), pa.int64())
    times = times.cast(SCHEMA.field("time").type)
    finish = pa.repeat(True, rows)
    return pa.Table.from_arrays([times, open_, high, low, close, volume, finish], schema=SCHEMA)


FUNDING_SCHEMA = pa.schema([
    pa.field("time", pa.timestamp("ns", tz="Asia/Shanghai"), nullable=False),
    pa.field("rate", pa.float64(), nullable=False),
])


def generate_funding(pair: Pair, begin: datetime, end: datetime,
                     seed: int = DEFAULT_SEED) -> pa.Table:
    """One row per funding time (every eight hours from midnight at UTC+08:00) from begin to end,
    both included, with a rate rounded to a millionth."""
    first = int(begin.timestamp()) * 1_000_000_000
    last = int(end.timestamp()) * 1_000_000_000
    # Midnight at UTC+08:00 is 16:00 UTC: the funding times are the multiples of eight hours
    # since the Unix epoch.
    start = -(-first // FUNDING_EVERY) * FUNDING_EVERY
    times = pa.array(range(start, last + 1, FUNDING_EVERY), pa.int64())
    # A stream of its own: the candles' stream, and so their files, stay as they are.
    uniforms = pc.random(len(times), initializer=_pair_seed(seed, pair.code) ^ 0xF0ED)
    rates = pc.round(pc.add(pc.multiply(pc.subtract(uniforms, 0.5), 2 * FUNDING_SPREAD),
                            FUNDING_CENTRE), ndigits=6)
    return pa.Table.from_arrays([times.cast(FUNDING_SCHEMA.field("time").type), rates],
                                schema=FUNDING_SCHEMA)


def write_candles(table: pa.Table, path: Path, compression: str = "zstd") -> None:
    """Writes the Arrow IPC file (candles, or funding rates) through a temporary name, so a stopped
    run leaves no half file."""
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    options = pa.ipc.IpcWriteOptions(compression=None if compression == "none" else compression)
    with pa.OSFile(str(partial), "wb") as sink:
        with pa.ipc.new_file(sink, table.schema, options=options) as writer:
            writer.write_table(table, max_chunksize=BATCH_ROWS)
    os.replace(partial, path)


def generate(out: Path, pairs: list[Pair] = SAMPLE_PAIRS, begin: datetime | str = DEFAULT_BEGIN,
             end: datetime | str = DEFAULT_END, seed: int = DEFAULT_SEED, compression: str = "zstd",
             if_missing: bool = False, report=None, funding: bool = False) -> list[Path]:
    """Writes one file per pair under out/data and returns the paths written; with `funding`,
    also one funding file per swap.

    report, when given, is called with one line of text per file written.
    """
    begin = parse_time(begin) if isinstance(begin, str) else begin
    end = parse_time(end) if isinstance(end, str) else end
    written = []
    for pair in pairs:
        path = candle_path(out, pair.code)
        if if_missing and path.exists():
            continue
        started = time.perf_counter()
        table = generate_candles(pair, begin, end, seed)
        write_candles(table, path, compression)
        written.append(path)
        if report:
            report(f"{path}: {table.num_rows} minutes in {time.perf_counter() - started:.2f} s")
    for pair in pairs if funding else []:
        path = funding_path(out, pair.code)
        if pair.code.is_spot() or (if_missing and path.exists()):
            continue
        table = generate_funding(pair, begin, end, seed)
        write_candles(table, path, compression)
        written.append(path)
        if report:
            report(f"{path}: {table.num_rows} funding rates")
    return written


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=Path.cwd(),
                        help="folder that receives data/spot and data/swap (default: here)")
    parser.add_argument("--begin", default=DEFAULT_BEGIN,
                        help=f"first minute, at UTC+08:00 (default {DEFAULT_BEGIN})")
    parser.add_argument("--end", default=DEFAULT_END,
                        help=f"last minute, included (default {DEFAULT_END})")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help=f"random seed (default {DEFAULT_SEED})")
    parser.add_argument("--compression", choices=["zstd", "lz4", "none"], default="zstd")
    parser.add_argument("--if-missing", action="store_true",
                        help="keep the files that already exist")
    parser.add_argument("--funding", action="store_true",
                        help="also write each swap's funding rates into data/funding")
    args = parser.parse_args(argv)
    try:
        begin, end = parse_time(args.begin), parse_time(args.end)
    except ValueError as error:
        parser.error(str(error))
    if end < begin or (end - begin) % timedelta(minutes=1) or begin.second or begin.microsecond:
        parser.error("--begin and --end must be whole minutes, --begin not after --end")
    written = generate(args.out, SAMPLE_PAIRS, begin, end, args.seed, args.compression,
                       args.if_missing, report=print, funding=args.funding)
    expected = len(SAMPLE_PAIRS)
    if args.funding:
        expected += sum(pair.code.is_swap() for pair in SAMPLE_PAIRS)
    if len(written) < expected:
        files = "files" if args.funding else "candle files"
        print(f"{expected - len(written)} {files} already in {args.out / 'data'}, kept")


if __name__ == "__main__":
    sys.exit(main())
