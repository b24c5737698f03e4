"""The programs in examples/: the sample-data generator and the moving-average strategy."""

import math
import re
import shlex
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pytest

from quorix import Backtest, Codes

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import generate_data  # noqa: E402
import moving_average  # noqa: E402

CHINA = timezone(timedelta(hours=8))
SAMPLE_FILES = ["data/swap/BTC_USDC_USDC.feather", "data/swap/ETH_USDC_USDC.feather",
                "data/swap/SOL_USDC_USDC.feather", "data/spot/PURR_USDC.feather",
                "data/spot/HFUN_USDC.feather"]
DAY = ["--begin", "2024-01-01", "--end", "2024-01-02"]


def run_generator(out, *args):
    script = EXAMPLES / "generate_data.py"
    subprocess.run([sys.executable, str(script), "--out", str(out), *args], check=True,
                   capture_output=True, text=True)


def read(path):
    with pa.OSFile(str(path)) as source:
        return pa.ipc.open_file(source).read_all()


@pytest.fixture(scope="module")
def one_day(tmp_path_factory):
    out = tmp_path_factory.mktemp("one_day")
    run_generator(out, *DAY)
    return out


def test_generator_writes_every_sample_pair_where_the_engine_looks(one_day):
    written = sorted(str(path.relative_to(one_day)) for path in one_day.rglob("*") if path.is_file())
    assert written == sorted(SAMPLE_FILES)


@pytest.mark.parametrize("name", SAMPLE_FILES)
def test_generated_candles_are_consistent_minute_bars(one_day, name):
    table = read(one_day / name)
    assert table.schema.equals(pa.schema([
        pa.field("time", pa.timestamp("ns", tz="Asia/Shanghai"), nullable=False),
        *(pa.field(column, pa.float64(), nullable=False)
          for column in ("open", "high", "low", "close", "volume")),
        pa.field("finish", pa.bool_(), nullable=False),
    ]), check_metadata=True)
    assert table.num_rows == 24 * 60 + 1  # both ends included

    times = table.column("time").cast(pa.int64()).to_pylist()
    first = int(datetime(2024, 1, 1, tzinfo=CHINA).timestamp()) * 10**9
    assert times == list(range(first, first + 1441 * 60 * 10**9, 60 * 10**9)), "one row per minute"

    columns = {name: table.column(name).to_pylist() for name in ("open", "high", "low", "close")}
    rows = list(zip(*columns.values()))
    assert all(low <= min(open_, close) and max(open_, close) <= high
               for open_, high, low, close in rows), "high and low bound open and close"
    assert min(columns["low"]) > 0
    assert columns["open"][1:] == columns["close"][:-1], "each minute opens at the last close"
    assert len(set(columns["close"])) > 100, "prices move"
    assert pc.all(pc.greater(table.column("volume"), 0)).as_py()
    assert pc.all(table.column("finish")).as_py()


def test_prices_start_near_the_pairs_level_and_move_with_its_volatility():
    # Thirty days of minutes estimate the yearly volatility to within about half a percent.
    for pair in generate_data.SAMPLE_PAIRS:
        table = generate_data.generate_candles(
            pair, datetime(2024, 1, 1, tzinfo=CHINA), datetime(2024, 1, 31, tzinfo=CHINA))
        assert table.column("open")[0].as_py() == pytest.approx(pair.start, rel=1e-4)
        closes = table.column("close").to_pylist()
        returns = [math.log(b / a) for a, b in zip(closes, closes[1:])]
        mean = sum(returns) / len(returns)
        spread = math.sqrt(sum((r - mean) ** 2 for r in returns) / (len(returns) - 1))
        # Rounding to the price tick adds a little noise of its own.
        yearly = spread * math.sqrt(generate_data.MINUTES_PER_YEAR)
        assert yearly == pytest.approx(pair.volatility, rel=0.02), pair


def test_the_seed_decides_the_files(one_day, tmp_path):
    run_generator(tmp_path / "same", *DAY)
    run_generator(tmp_path / "other", *DAY, "--seed", "7")
    for name in SAMPLE_FILES:
        assert (tmp_path / "same" / name).read_bytes() == (one_day / name).read_bytes(), name
        assert read(tmp_path / "other" / name).column("close") != read(one_day / name).column("close")


@pytest.mark.parametrize("compression", ["lz4", "none"])
def test_every_compression_holds_the_same_candles(one_day, tmp_path, compression):
    run_generator(tmp_path, *DAY, "--compression", compression)
    for name in SAMPLE_FILES:
        assert read(tmp_path / name).equals(read(one_day / name)), name


def test_if_missing_keeps_existing_files(tmp_path):
    run_generator(tmp_path, *DAY)
    kept = tmp_path / SAMPLE_FILES[0]
    kept.write_bytes(b"left alone")
    missing = tmp_path / SAMPLE_FILES[1]
    original = missing.read_bytes()
    missing.unlink()

    run_generator(tmp_path, *DAY, "--if-missing")
    assert kept.read_bytes() == b"left alone"
    assert missing.read_bytes() == original

    run_generator(tmp_path, *DAY)
    assert read(kept).num_rows == 1441


@pytest.mark.parametrize(
    "args, reason",
    [
        (["--begin", "2024-01-02", "--end", "2024-01-01"], "end before begin"),
        (["--begin", "2024-01-01", "--end", "2024-01-01 00:00:30"], "not a whole minute"),
        (["--begin", "January"], "not a time"),
    ],
)
def test_generator_refuses_bad_ranges(tmp_path, args, reason):
    with pytest.raises(subprocess.CalledProcessError):
        run_generator(tmp_path, *args)
    assert not (tmp_path / "data").exists(), reason


def simple_moving_average(values, length):
    return sum(values[-length:]) / length


def test_moving_average_strategy_trades_the_crossovers_of_hourly_prices(tmp_path, monkeypatch,
                                                                        capfd):
    fast, slow, history_hours = 3, 8, 12
    generate_data.generate(tmp_path, generate_data.SAMPLE_PAIRS[:1], "2023-12-31 12:00",
                           "2024-01-04")
    monkeypatch.chdir(tmp_path)
    strategies = []

    def make():
        strategies.append(moving_average.MovingAverageCrossover())
        return strategies[-1]

    Backtest(make, {"fast": fast, "slow": slow, "wait": 2}, "2024-01-01", "2024-01-03",
             [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
             history_size=history_hours * 60).launche()
    # Each entry is the wall-clock time, "[INFO]", then the strategy's line at simulated time.
    lines = [line.split(" [INFO] ", 1)[1] for line in capfd.readouterr().out.splitlines() if line]

    # The same crossovers, found independently from the file's opens at every full hour from the
    # first history minute to the end.
    candles = read(tmp_path / "data/swap/BTC_USDC_USDC.feather")
    begin = datetime(2024, 1, 1, tzinfo=CHINA)
    first, last = begin - timedelta(hours=history_hours), begin + timedelta(days=2)
    hours = [(moment.astimezone(CHINA), open_) for moment, open_
             in zip(candles.column("time").to_pylist(), candles.column("open").to_pylist())
             if moment.minute == 0 and first <= moment <= last]
    prices = [open_ for _, open_ in hours]
    expected, trend = [], 0
    for index in range(slow, len(hours) + 1):
        seen = prices[:index]
        now = 1 if simple_moving_average(seen, fast) > simple_moving_average(seen, slow) else -1
        hour = hours[index - 1][0]
        if hour >= begin and trend and now != trend:
            expected.append((f"{hour:%Y-%m-%d %H:%M:%S}", "golden" if now > 0 else "death"))
        trend = now

    crossover = re.compile(r"(\S+ \S+) \S+ - BTC_SWAP (golden|death) cross")
    logged = [match.groups() for match in map(crossover.match, lines) if match]
    assert expected, "two days of hourly prices cross at least once"
    assert logged == expected
    assert strategies[0].crosses[Codes.BTC_SWAP] == len(expected)

    history = prices[:history_hours]
    assert (f"BTC_SWAP: {history_hours} hours of history, fast "
            f"{simple_moving_average(history, fast):.6g}, slow "
            f"{simple_moving_average(history, slow):.6g}") in [line.split(" - ", 1)[1] for line in lines]
    equity = [line for line in lines if " - equity " in line]
    assert [line[:19] for line in equity] == ["2024-01-01 00:00:00", "2024-01-02 00:00:00",
                                             "2024-01-03 00:00:00"]
    # Orders placed at the first hour cannot have filled yet: nothing has moved.
    assert equity[0].endswith("equity 2000 (cash 1000, margin 1000)")

    # It trades: every fill is logged, and the last line sums the run up.
    strategy = strategies[0]
    fills = [line for line in lines if " - BTC_SWAP filled: " in line]
    assert strategy.fills == len(fills) > 0
    assert strategy.fees == sum(Decimal(line.rsplit(" fee ", 1)[1]) for line in fills) > 0
    context = strategy.context
    assert lines[-2].endswith(f" - final equity {context.get_equity()}, fees paid "
                              f"{strategy.fees}, fills {len(fills)}")
    assert context.get_equity() != 2000
    # Every order it placed was filled, cancelled or is still resting: none is lost.
    resting = context.symbols[Codes.BTC_SWAP].position.orders
    assert set(strategy.entries) <= set(resting.keys())


SWAP_FUNDING = ["data/funding/BTC_USDC_USDC.feather", "data/funding/ETH_USDC_USDC.feather",
                "data/funding/SOL_USDC_USDC.feather"]


def test_funding_rates_come_every_eight_hours_and_leave_the_candles_alone(one_day, tmp_path):
    run_generator(tmp_path, *DAY, "--funding")
    written = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*")
                     if path.is_file())
    assert written == sorted(SAMPLE_FILES + SWAP_FUNDING), "one file per swap, none for spot"
    for name in SAMPLE_FILES:
        assert (tmp_path / name).read_bytes() == (one_day / name).read_bytes(), name
    rates = []
    for name in SWAP_FUNDING:
        table = read(tmp_path / name)
        midnight = datetime(2024, 1, 1, tzinfo=CHINA)
        assert table.column("time").to_pylist() == [
            midnight + timedelta(hours=hours) for hours in (0, 8, 16, 24)], name
        rates += table.column("rate").to_pylist()
    assert all(-0.0002 <= rate <= 0.0004 and rate == round(rate, 6) for rate in rates)
    assert len(set(rates)) == len(rates), "each swap and time a rate of its own"
    again = tmp_path / "again"
    run_generator(again, *DAY, "--funding")
    for name in SWAP_FUNDING:
        assert (again / name).read_bytes() == (tmp_path / name).read_bytes(), name


def test_the_demo_strategy_runs_with_the_funding_option(tmp_path, monkeypatch):
    # Rates of both signs over four days of eight-hourly funding.
    generate_data.generate(tmp_path, generate_data.SAMPLE_PAIRS[:1], "2023-12-31 12:00",
                           "2024-01-04", funding=True)
    rates = read(tmp_path / SWAP_FUNDING[0]).column("rate").to_pylist()
    assert min(rates) < 0 < max(rates)
    monkeypatch.chdir(tmp_path)
    backtest = Backtest(moving_average.MovingAverageCrossover, {"fast": 3, "slow": 8, "wait": 2},
                        "2024-01-01", "2024-01-03",
                        [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
                        history_size=12 * 60, funding=True)
    backtest.launche()
    result = backtest.result()
    assert result.fills.num_rows > 0
    # Paid only at funding times, and only while a side was held.
    times = {moment.hour for moment in result.funding.column("time").to_pylist()}
    assert result.funding.num_rows > 0 and times <= {0, 8, 16}


def test_the_readmes_demo_line_with_every_realism_option_runs(tmp_path):
    readme = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    block = next(text for text in re.findall(r"```sh\n(.*?)```", readme, flags=re.S)
                 if "--volume-limit" in text)
    words = shlex.split(block.replace("\\\n", " "))
    assert words[0] == ".venv/bin/quorix"
    flags = set(words)
    assert {"--slippage", "--fill-model", "--liquidation", "--funding", "--volume-limit"} <= flags
    # The sample data the demo writes, for the two pairs and the span the line needs.
    pairs = [pair for pair in generate_data.SAMPLE_PAIRS if pair.code in (Codes.BTC_SWAP, Codes.PURR)]
    generate_data.generate(tmp_path, pairs, "2023-12-24", "2024-03-01 00:00", funding=True)
    (tmp_path / "examples").symlink_to(EXAMPLES)
    done = subprocess.run([sys.executable, "-m", "quorix", *words[1:]], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    rows = {line.split("│")[1].strip(): line.split("│")[2].strip()
            for line in done.stdout.splitlines() if line.count("│") == 3}
    assert int(rows["Fills"].replace(",", "")) > 0 and rows["Funding"] not in ("", "0")
