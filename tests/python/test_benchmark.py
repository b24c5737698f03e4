"""The buy-and-hold benchmark of a result and the figures that compare the run with it, checked
against the same figures worked out independently with pandas over hand-made candles."""

import math
from datetime import datetime, timedelta
from decimal import Decimal

import numpy as np
import pytest

from candles import CHINA, path_of, write_candles
from quorix import Codes, Result
from result_tables import equity_table, fill, fills_table, orders_table

pd = pytest.importorskip("pandas")

FIGURES = ("benchmark_return", "alpha", "beta", "correlation", "information_ratio")
BEGIN = datetime(2024, 1, 1, tzinfo=CHINA)
DAYS = 4
MINUTES = DAYS * 1440
# A gap in BTC_SWAP's candles within the run, which keeps its last open.
GAP = [BEGIN + timedelta(days=1, hours=10, minutes=m) for m in range(45)]
# PURR's candles start six hours into the run: its share waits as cash until then.
PURR_FROM = BEGIN + timedelta(hours=6)
TRADED = [fill("00:07", "BTC_SWAP", "Long", "Buy", "100", "1", fee="0", position_size="1",
               position_price="100"),
          fill("09:00", "PURR", "Long", "Buy", "0.2", "10", fee="0", fee_asset="USDC",
               position_size="10", position_price="0.2")]


def walk(seed, count, start, step):
    rng = np.random.default_rng(seed)
    return start * np.exp(np.cumsum(rng.normal(0, step, count)))


def write_market(folder, purr=True):
    """BTC_SWAP's candles from an hour before the run to an hour after it, with GAP left out, and
    PURR's from PURR_FROM to the end, each open a random walk."""
    btc = walk(1, MINUTES + 120, 40_000, 0.002)
    write_candles(Codes.BTC_SWAP, BEGIN - timedelta(hours=1),
                  BEGIN + timedelta(minutes=MINUTES + 59), folder=folder, gaps=GAP,
                  opens_at=dict(enumerate(btc[:MINUTES + 120 - len(GAP)])))
    if purr:
        write_candles(Codes.PURR, PURR_FROM, BEGIN + timedelta(minutes=MINUTES - 1),
                      folder=folder, opens_at=dict(enumerate(walk(2, MINUTES - 360, 0.2, 0.004))))


def traded(folder, equity=None, fills=TRADED, initial=1000):
    equity = walk(3, MINUTES, 1000, 0.001) if equity is None else equity
    return Result(fills_table(fills), orders_table([]), equity_table(equity),
                  initial_equity=Decimal(initial), data_dir=folder / "data")


def held_by_pandas(folder, codes, initial):
    """The benchmark by minute, worked out again from the candle files with pandas."""
    minutes = pd.date_range(BEGIN.replace(tzinfo=None), periods=MINUTES, freq="min",
                            tz="Asia/Shanghai")
    value = pd.Series(0.0, index=minutes)
    for code in codes:
        candles = pd.read_feather(path_of(code, folder))
        opens = candles.set_index("time")["open"]
        opens = opens[(opens.index >= minutes[0]) & (opens.index <= minutes[-1])]
        # Carried forward over gaps; before the first candle the share is cash (ratio 1).
        price = opens.reindex(minutes).ffill().bfill()
        value += initial / len(codes) * price / opens.iloc[0]
    return value


def daily_by_pandas(series, initial):
    closes = series.groupby(series.index.date).last()
    return pd.concat([pd.Series([initial]), pd.Series(closes.to_numpy())]).pct_change().iloc[1:]


def test_the_figures_match_an_independent_computation(tmp_path):
    write_market(tmp_path)
    result = traded(tmp_path)
    held = held_by_pandas(tmp_path, [Codes.BTC_SWAP, Codes.PURR], 1000)
    benchmark = result.benchmark
    assert benchmark.column_names == ["time", "value"]
    assert benchmark.column("time").equals(result.equity.column("time"))
    assert np.allclose(benchmark.column("value").to_numpy(), held.to_numpy(), rtol=1e-12)
    # Across the gap BTC_SWAP keeps its last open; before PURR's first candle, its 500 in cash.
    assert held.iloc[0] == pytest.approx(1000, rel=1e-12)
    assert result.benchmark_note is None

    equity = pd.Series(result.equity.column("equity").to_numpy(), index=held.index)
    r, b = daily_by_pandas(equity, 1000), daily_by_pandas(held, 1000)
    assert len(r) == DAYS
    beta = r.cov(b) / b.var()
    expected = {
        "benchmark_return": held.iloc[-1] / 1000 - 1,
        "alpha": (r.mean() - beta * b.mean()) * 365,
        "beta": beta,
        "correlation": r.corr(b),
        "information_ratio": (r - b).mean() / (r - b).std() * math.sqrt(365),
    }
    stats = result.stats()
    assert {key: stats[key] for key in FIGURES} == pytest.approx(expected, rel=1e-9)
    assert all(type(stats[key]) is float for key in FIGURES)
    # Right after calmar, in the order the documentation lists them.
    keys = list(stats)
    assert keys[keys.index("calmar") + 1:keys.index("calmar") + 6] == list(FIGURES)


def flat(value=1000.0):
    return np.full(MINUTES, value)


def rising_days():
    """An equity that gains 1 %, 2 %, 3 % and 4 % on its four days."""
    closes = 1000 * np.cumprod([1.01, 1.02, 1.03, 1.04])
    return np.repeat(closes, 1440)


@pytest.mark.parametrize("case, undefined", [
    # A flat market gives beta nothing to divide by, so no alpha or correlation either.
    ("flat market", {"alpha", "beta", "correlation"}),
    # A flat run does not move with the market: its beta and alpha are 0, its correlation
    # undefined.
    ("flat run", {"correlation"}),
    # The run is its market: nothing in excess varies.
    ("the market itself", {"information_ratio"}),
    # One day: a return, but no daily figures.
    ("one day", {"alpha", "beta", "correlation", "information_ratio"}),
])
def test_figures_without_variation_are_undefined(tmp_path, case, undefined):
    write_candles(Codes.BTC_SWAP, BEGIN, BEGIN + timedelta(minutes=MINUTES - 1), folder=tmp_path,
                  opens_at={row: 50.0 for row in range(MINUTES)} if case == "flat market"
                  else {row: 50.0 + row // 1440 for row in range(MINUTES)})
    fills = TRADED[:1]
    equity = {"flat market": rising_days(), "flat run": flat(),
              "the market itself": 1000 / 50 * (50.0 + np.arange(MINUTES) // 1440),
              "one day": rising_days()[:1440]}[case]
    stats = traded(tmp_path, equity, fills).stats()
    assert {key for key in FIGURES if stats[key] is None} == undefined
    expected = {"flat market": 0.0, "one day": 0.0}.get(case, 53 / 50 - 1)
    assert stats["benchmark_return"] == pytest.approx(expected, abs=1e-15)
    if case == "flat run":
        assert (stats["beta"], stats["alpha"]) == (0.0, 0.0)
    if case == "the market itself":
        assert stats["beta"] == pytest.approx(1, rel=1e-12)
        assert stats["correlation"] == pytest.approx(1, rel=1e-12)
        assert stats["alpha"] == pytest.approx(0, abs=1e-12)


@pytest.mark.parametrize("market, fills, note", [
    # No pair traded: nothing to hold, nothing to say.
    ("both", [], None),
    # Never a benchmark of the pairs that have prices only.
    ("BTC_SWAP only", TRADED,
     "No prices: the candle file {folder}/data/spot/PURR_USDC.feather is not there."),
    ("PURR before the run", TRADED,
     "No prices: PURR has no candle with an open within the run's minutes."),
    ("none", TRADED,
     "No prices: the candle file {folder}/data/swap/BTC_USDC_USDC.feather is not there. "
     "No prices: the candle file {folder}/data/spot/PURR_USDC.feather is not there."),
])
def test_a_run_without_the_prices_of_every_traded_pair_has_no_benchmark(tmp_path, market, fills,
                                                                         note):
    if market != "none":
        write_market(tmp_path, purr=market == "both")
    if market == "PURR before the run":
        write_candles(Codes.PURR, BEGIN - timedelta(hours=2), BEGIN - timedelta(minutes=1),
                      folder=tmp_path)
    result = traded(tmp_path, fills=fills)
    stats = result.stats()
    assert {key: stats[key] for key in FIGURES} == dict.fromkeys(FIGURES)
    assert result.benchmark is None
    assert result.benchmark_note == (None if note is None else note.format(folder=tmp_path))


def test_a_run_without_minutes_has_no_benchmark(tmp_path):
    write_market(tmp_path)
    result = traded(tmp_path, equity=[])
    assert (result.benchmark, result.benchmark_note) == (None, None)
    assert {key: result.stats()[key] for key in FIGURES} == dict.fromkeys(FIGURES)


def test_opens_that_are_not_prices_are_skipped(tmp_path):
    # The first candle's open is NaN: the pair is bought at the next one, 101.
    write_candles(Codes.BTC_SWAP, BEGIN, BEGIN + timedelta(minutes=9), folder=tmp_path,
                  nan_open_at={0}, opens_at={1: 101.0, 9: 202.0})
    result = traded(tmp_path, equity=flat()[:10], fills=TRADED[:1])
    values = result.benchmark.column("value").to_numpy()
    assert values[0] == values[1] == 1000
    assert values[-1] == pytest.approx(2000, rel=1e-12)
    assert result.stats()["benchmark_return"] == pytest.approx(1, rel=1e-12)
