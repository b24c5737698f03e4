"""Writes the candle files that the C++ tests read, with pyarrow: the writer of real candle files.

Usage: make_fixtures.py OUT_DIR

Every good file holds the same ten one-minute candles, so the tests can compare any of them with
one table of expected rows. Row i (0..9):
    time   = 2024-01-01 00:00:00 +08:00 plus i minutes, in zone "Asia/Shanghai"
    open   = 100 + i / 4        (exact in binary, so the tests compare with ==)
    high   = open + 1
    low    = open - 1
    close  = open + 0.5
    volume = 10 * (i + 1)
    finish = i % 3 != 2
The bad files each break one rule of a candle file.

The funding files (funding_*.feather) hold the same four funding rows, eight hours apart from
2024-01-01 00:00:00 +08:00, with rate (i + 1) / 1024 * (-1) ** i (exact in binary), and when they
have bounds, min = -0.0078125 and max = 0.0078125 but a null min in row 2. The output is
deterministic.
"""

import datetime
import pathlib
import sys

import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.ipc as ipc

ROWS = 10
ZONE = "Asia/Shanghai"
START = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))


def candle_columns():
    """The columns of the good candle table by name, in file order."""
    start_ns = int(START.timestamp()) * 1_000_000_000
    opens = [100 + i / 4 for i in range(ROWS)]
    return {
        "time": pa.array([start_ns + i * 60_000_000_000 for i in range(ROWS)],
                         pa.timestamp("ns", tz=ZONE)),
        "open": pa.array(opens, pa.float64()),
        "high": pa.array([o + 1 for o in opens], pa.float64()),
        "low": pa.array([o - 1 for o in opens], pa.float64()),
        "close": pa.array([o + 0.5 for o in opens], pa.float64()),
        "volume": pa.array([10.0 * (i + 1) for i in range(ROWS)], pa.float64()),
        "finish": pa.array([i % 3 != 2 for i in range(ROWS)], pa.bool_()),
    }


def write_feather(path, columns, compression="uncompressed"):
    feather.write_feather(pa.table(columns), path, compression=compression)


def write_batches(path, schema, batches):
    with ipc.new_file(path, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)


def main(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    good = candle_columns()

    # The same rows under each buffer compression that real candle files use.
    for compression in ("uncompressed", "lz4", "zstd"):
        write_feather(out / f"good_{compression}.feather", good, compression)

    # Several batches, an empty one among them: the reader must join them in file order.
    rows = pa.record_batch(good)
    write_batches(out / "multi_batch.feather", rows.schema,
                  [rows.slice(0, 3), rows.slice(3, 0), rows.slice(3, 5), rows.slice(8, 2)])
    # A file with a schema and no batch at all.
    write_batches(out / "no_batches.feather", rows.schema, [])
    # A column after "finish" that the reader drops.
    turnover = pa.array([float(i) for i in range(ROWS)], pa.float64())
    write_feather(out / "extra_column.feather", {**good, "turnover": turnover})

    # The seven names, each once, in other orders: the reader takes each column by its name.
    shuffled = ["time", "close", "high", "low", "open", "volume", "finish"]
    write_feather(out / "shuffled_columns.feather", {name: good[name] for name in shuffled})
    write_feather(out / "names_among_others.feather",
                  {"turnover": turnover, **{name: good[name] for name in reversed(shuffled)}})
    # Without the seven names, or with one of them twice, the first seven columns are read by
    # position, whatever they are called. In the second file any choice by name would take a
    # wrong column: the good rows stand in candle order under the shuffled names, and a second
    # "open" follows them.
    write_feather(out / "other_names.feather",
                  {f"c{i}": column for i, column in enumerate(good.values())})
    write_batches(out / "duplicate_name.feather",
                  pa.schema([pa.field(name, column.type) for name, column
                             in zip([*shuffled, "open"], [*good.values(), turnover])]),
                  [pa.record_batch([*good.values(), turnover], names=[*shuffled, "open"])])

    # One broken rule per file.
    time_ns = good["time"].cast(pa.int64())
    closes = good["close"].to_pylist()
    closes[4] = None
    broken = {
        "zone_utc": {"time": time_ns.cast(pa.timestamp("ns", tz="UTC"))},
        "zone_none": {"time": time_ns.cast(pa.timestamp("ns"))},
        "time_milliseconds": {"time": good["time"].cast(pa.timestamp("ms", tz=ZONE))},
        "high_float32": {"high": good["high"].cast(pa.float32())},
        "volume_int64": {"volume": good["volume"].cast(pa.int64())},
        "close_null": {"close": pa.array(closes, pa.float64())},
    }
    for name, replacement in broken.items():
        write_feather(out / f"{name}.feather", {**good, **replacement})
    write_feather(out / "six_columns.feather",
                  {name: good[name] for name in list(good)[:6]})

    # Damaged files.
    (out / "not_arrow.feather").write_text("time,open,high,low,close,volume,finish\n")
    valid = (out / "good_uncompressed.feather").read_bytes()
    (out / "truncated.feather").write_bytes(valid[: len(valid) // 2])
    # The metadata of a record batch lists its buffers as (offset, length). In the first batch of
    # the multi-batch file the time column's validity is (0, 0) and its values (0, 3 * 8). One
    # flipped bit makes that length 8: the layout still looks sound, but the buffer holds one of
    # the three values it claims, and joining the batches would copy what lies beyond it.
    several = (out / "multi_batch.feather").read_bytes()
    time_buffers = bytes(24) + (3 * 8).to_bytes(8, "little")
    assert several.count(time_buffers) == 1
    flipped = bytearray(several)
    flipped[several.index(time_buffers) + 24] ^= 0x10
    (out / "bit_flipped.feather").write_bytes(bytes(flipped))
    # The same metadata gives each column's length as (length, null count) = (ROWS, 0). One
    # flipped bit shortens the volume column to 8 rows while the batch still says ten.
    lengths = (ROWS.to_bytes(8, "little") + bytes(8)) * 7
    assert valid.count(lengths) == 1
    short = bytearray(valid)
    short[valid.index(lengths) + 5 * 16] ^= ROWS ^ 8
    (out / "short_column.feather").write_bytes(bytes(short))

    write_funding_fixtures(out)


FUNDING_ROWS = 4


def funding_columns():
    """The columns of the good funding table by name."""
    start_ns = int(START.timestamp()) * 1_000_000_000
    return {
        "time": pa.array([start_ns + i * 8 * 3600 * 1_000_000_000 for i in range(FUNDING_ROWS)],
                         pa.timestamp("ns", tz=ZONE)),
        "rate": pa.array([(i + 1) / 1024 * (-1) ** i for i in range(FUNDING_ROWS)], pa.float64()),
    }


def write_funding_fixtures(out):
    good = funding_columns()
    bounds = {"min": pa.array([-0.0078125, -0.0078125, None, -0.0078125], pa.float64()),
              "max": pa.array([0.0078125] * FUNDING_ROWS, pa.float64())}
    write_feather(out / "funding_plain.feather", good, "zstd")
    # Other columns around them, the bounds, and the columns in another order.
    write_feather(out / "funding_bounds.feather",
                  {"symbol": pa.array(["BTC"] * FUNDING_ROWS), "max": bounds["max"],
                   "rate": good["rate"], "min": bounds["min"], "time": good["time"]})
    rows = pa.record_batch(good)
    write_batches(out / "funding_batches.feather", rows.schema,
                  [rows.slice(0, 1), rows.slice(1, 0), rows.slice(1, 3)])
    time_ns = good["time"].cast(pa.int64())
    rates = good["rate"].to_pylist()
    rates[1] = None
    broken = {
        "funding_no_rate": {"time": good["time"], "value": good["rate"]},
        "funding_zone_utc": {"time": time_ns.cast(pa.timestamp("ns", tz="UTC")),
                             "rate": good["rate"]},
        "funding_rate_float32": {"time": good["time"], "rate": good["rate"].cast(pa.float32())},
        "funding_min_int64": {**good, "min": pa.array([0] * FUNDING_ROWS, pa.int64())},
        "funding_rate_null": {"time": good["time"], "rate": pa.array(rates, pa.float64())},
    }
    for name, columns in broken.items():
        write_feather(out / f"{name}.feather", columns)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
