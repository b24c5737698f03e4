"""quorix.data.fetch and `quorix data fetch`: candles and funding rates downloaded through ccxt,
page by page, into the files the backtests read, from a fake exchange that answers as ccxt's do
(the network is never used)."""

from __future__ import annotations

import bisect
import re
import sys
from datetime import datetime, timezone

import ccxt
import numpy as np
import pyarrow as pa
import pytest

from quorix import Codes
from quorix.cli import main
from quorix.data import check, fetch

MINUTE_MS = 60_000
# 2024-01-01 00:00 at UTC+08:00, the engine's zone, in which begin and end are read.
START_MS = int(datetime(2023, 12, 31, 16, tzinfo=timezone.utc).timestamp() * 1000)
EIGHT_HOURS_MS = 8 * 60 * MINUTE_MS


def made_candles(minutes: int, first_ms: int = START_MS) -> list[list]:
    """ccxt's candles, [ms, open, high, low, close, volume], of prices that can be true."""
    rng = np.random.default_rng(7)
    close = 100 + np.cumsum(rng.normal(0, 0.1, minutes))
    open_ = np.concatenate([[100.0], close[:-1]])
    high = np.maximum(open_, close) + 0.05
    low = np.minimum(open_, close) - 0.05
    volume = rng.uniform(0, 5, minutes)
    return [[first_ms + i * MINUTE_MS, *map(float, row)]
            for i, row in enumerate(zip(open_, high, low, close, volume))]


class FakeExchange:
    """Answers fetch_ohlcv and fetch_funding_rate_history as a ccxt exchange does: the rows from
    `since` on, at most `limit` and at most `page` of them. `failures` maps a call's number
    (counted from 0 over both methods) to the exception that call raises. `calls` records
    (method, since, limit)."""

    id = "fake"

    def __init__(self, candles, funding=(), page=1000, failures=None, symbol="BTC/USDC:USDC"):
        self.candles, self.funding = candles, list(funding)
        self.page, self.failures, self.symbol = page, dict(failures or {}), symbol
        self.calls = []

    def _answer(self, method, symbol, since, limit):
        self.calls.append((method, since, limit))
        failure = self.failures.pop(len(self.calls) - 1, None)
        if failure is not None:
            raise failure
        if symbol != self.symbol:
            raise ccxt.BadSymbol(f"fake does not have market symbol {symbol}")
        return min(limit, self.page)

    def fetch_ohlcv(self, symbol, timeframe="1m", since=None, limit=None, params=None):
        assert timeframe == "1m"
        count = self._answer("ohlcv", symbol, since, limit)
        first = bisect.bisect_left(self.candles, since, key=lambda row: row[0])
        return [list(row) for row in self.candles[first:first + count]]

    def fetch_funding_rate_history(self, symbol=None, since=None, limit=None, params=None):
        count = self._answer("funding", symbol, since, limit)
        rows = [row for row in self.funding if row[0] >= since][:count]
        return [{"info": {}, "symbol": symbol, "fundingRate": rate, "timestamp": ms,
                 "datetime": None} for ms, rate in rows]


def at(minute: int) -> datetime:
    """The minute so many minutes after 2024-01-01 00:00 at UTC+08:00."""
    return datetime.fromtimestamp((START_MS + minute * MINUTE_MS) / 1000, timezone.utc)


def made_funding(count: int) -> list[tuple[int, float]]:
    return [(START_MS + i * EIGHT_HOURS_MS, 0.0001 * (i % 3 - 1)) for i in range(count)]


def ohlcv_sinces(exchange: FakeExchange) -> list[int]:
    """The minutes (from START_MS) each candle request started at."""
    return [(since - START_MS) // MINUTE_MS for method, since, _ in exchange.calls
            if method == "ohlcv"]


def file_rows(path) -> pa.Table:
    with pa.memory_map(str(path)) as source:
        return pa.ipc.open_file(source).read_all()


def candle_rows(folder, pair="swap/BTC_USDC_USDC.feather") -> list[list]:
    """The candle file's rows as ccxt's candles."""
    table = file_rows(folder / pair)
    assert table.column("finish").to_pylist() == [True] * table.num_rows
    times = table.column("time").cast(pa.int64()).to_numpy() // 1_000_000
    columns = [table.column(name).to_pylist() for name in ("open", "high", "low", "close",
                                                               "volume")]
    return [[int(ms), *values] for ms, *values in zip(times, *columns)]


def no_wait(waits):
    return waits.append


# 2,000 minutes: 2024-01-01 00:00 to 2024-01-02 09:19, at UTC+08:00.
END = "2024-01-02 09:19"


@pytest.mark.parametrize("limit, page, sinces", [
    (1000, 1000, [0, 1000]),                      # two full pages, the second ending at END
    (700, 1000, [0, 700, 1400]),                  # the limit asked for is what pages hold
    (1000, 300, [0, 300, 600, 900, 1200, 1500, 1800]),  # the exchange gives fewer: still paged
])
def test_pages_are_fetched_until_end_into_the_pairs_files(tmp_path, limit, page, sinces):
    candles = made_candles(2500)
    exchange = FakeExchange(candles, made_funding(10), page=page)
    summary = fetch(exchange, "BTC_SWAP", "2024-01-01", END, tmp_path, limit=limit)

    assert ohlcv_sinces(exchange) == sinces
    assert candle_rows(tmp_path) == candles[:2000]
    funding = file_rows(tmp_path / "funding/BTC_USDC_USDC.feather")
    # The funding times of the span: every eight hours from its first minute, five of them.
    assert funding.column("time").cast(pa.int64()).to_pylist() == [
        ms * 1_000_000 for ms, _ in made_funding(5)]
    assert funding.column("rate").to_pylist() == [rate for _, rate in made_funding(5)]
    assert str(summary).split("\n")[0] == ("BTC_SWAP: 2,000 minutes and 5 funding rates "
                                          "fetched from fake")
    assert (summary.minutes, summary.funding_rates) == (2000, 5)
    assert summary.candles.rows == 2000 and summary.funding.rows == 5
    assert check(tmp_path).ok


@pytest.mark.parametrize("code, funding, kinds", [
    ("BTC_SWAP", None, {"ohlcv", "funding"}),    # a swap's funding rates come by default
    ("BTC_SWAP", False, {"ohlcv"}),
    ("PURR", None, {"ohlcv"}),                   # a spot pair has none
])
def test_funding_is_fetched_for_swaps_unless_declined(tmp_path, code, funding, kinds):
    symbol = getattr(Codes, code).code()
    exchange = FakeExchange(made_candles(100), made_funding(1), symbol=symbol)
    fetch(exchange, code, "2024-01-01", "2024-01-01 01:39", tmp_path, funding=funding)
    assert {method for method, *_ in exchange.calls} == kinds
    assert (tmp_path / "funding").exists() == ("funding" in kinds)


@pytest.mark.parametrize("failures, waits", [
    ({0: ccxt.RequestTimeout("fake GET timed out")}, [1.0]),
    ({1: ccxt.DDoSProtection("429"), 2: ccxt.RateLimitExceeded("429"),
      3: ccxt.ExchangeNotAvailable("502 Bad Gateway")}, [1.0, 2.0, 4.0]),
    ({2: ccxt.NetworkError("connection reset")}, [1.0]),   # a funding request
])
def test_network_failures_are_tried_again_after_growing_waits(tmp_path, failures, waits):
    candles = made_candles(1500)
    exchange = FakeExchange(candles, made_funding(3), failures=failures)
    waited = []
    fetch(exchange, "BTC_SWAP", "2024-01-01", "2024-01-02 00:59", tmp_path, sleep=waited.append)
    assert waited == waits
    assert candle_rows(tmp_path) == candles
    assert file_rows(tmp_path / "funding/BTC_USDC_USDC.feather").num_rows == 3


def test_a_network_failure_that_lasts_is_raised_after_the_retries(tmp_path):
    exchange = FakeExchange(made_candles(100),
                            failures={call: ccxt.RequestTimeout("timed out") for call in range(3)})
    waited = []
    with pytest.raises(ccxt.RequestTimeout, match="timed out"):
        fetch(exchange, "BTC_SWAP", "2024-01-01", "2024-01-01 01:39", tmp_path, retries=2,
              backoff=0.5, sleep=waited.append)
    assert waited == [0.5, 1.0]
    assert len(exchange.calls) == 3
    assert not (tmp_path / "swap").exists()


@pytest.mark.parametrize("refusal", [
    ccxt.BadSymbol("fake does not have market symbol BTC/USDC:USDC"),
    ccxt.AuthenticationError("fake requires apiKey"),
    ccxt.ExchangeError("fake: invalid interval"),
])
def test_an_exchanges_refusal_is_raised_at_once(tmp_path, refusal):
    exchange = FakeExchange(made_candles(100), failures={0: refusal})
    waited = []
    with pytest.raises(type(refusal), match=re.escape(str(refusal))):
        fetch(exchange, "BTC_SWAP", "2024-01-01", "2024-01-01 01:39", tmp_path,
              sleep=waited.append)
    assert (waited, len(exchange.calls)) == ([], 1)


def test_an_interrupted_fetch_leaves_a_valid_file_that_the_next_completes(tmp_path):
    candles = made_candles(2500)
    interrupted = FakeExchange(candles, failures={1: KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        fetch(interrupted, "BTC_SWAP", "2024-01-01", END, tmp_path / "resumed", funding=False)
    assert candle_rows(tmp_path / "resumed") == candles[:1000]
    assert check(tmp_path / "resumed").ok

    resuming = FakeExchange(candles)
    summary = fetch(resuming, "BTC_SWAP", "2024-01-01", END, tmp_path / "resumed",
                    funding=False)
    assert ohlcv_sinces(resuming) == [1000]     # only the minutes the file lacks
    assert summary.minutes == 1000

    fetch(FakeExchange(candles), "BTC_SWAP", "2024-01-01", END, tmp_path / "whole", funding=False)
    assert (file_rows(tmp_path / "resumed/swap/BTC_USDC_USDC.feather")
            == file_rows(tmp_path / "whole/swap/BTC_USDC_USDC.feather"))

    again = FakeExchange(candles)
    assert fetch(again, "BTC_SWAP", "2024-01-01", END, tmp_path / "resumed",
                 funding=False).minutes == 0
    assert again.calls == []


def test_an_earlier_begin_fetches_the_minutes_before_the_file_in_batches_that_touch_it(tmp_path):
    # 250,000 minutes (more than two batches of 100,000) before the 1,000 already held.
    candles = made_candles(251_000)
    held = FakeExchange(candles[250_000:])
    fetch(held, "BTC_SWAP", at(250_000), at(250_999), tmp_path, funding=False)
    assert candle_rows(tmp_path) == candles[250_000:]

    earlier = FakeExchange(candles)
    summary = fetch(earlier, "BTC_SWAP", "2024-01-01", at(250_999), tmp_path, funding=False)
    # The batch next to the file first (minutes 200,000 on), then the one before it, then the
    # first: each written touches the file.
    sinces = ohlcv_sinces(earlier)
    assert [sinces[0], sinces[50], sinces[150]] == [200_000, 100_000, 0]
    assert len(sinces) == 250
    assert summary.minutes == 250_000
    assert candle_rows(tmp_path) == candles


def test_funding_resumes_after_the_funding_file(tmp_path):
    fetch(FakeExchange(made_candles(100), made_funding(2)), "BTC_SWAP", "2024-01-01",
          "2024-01-01 08:00", tmp_path)
    later = FakeExchange(made_candles(2000), made_funding(6))
    summary = fetch(later, "BTC_SWAP", "2024-01-01", END, tmp_path)
    assert [since for method, since, _ in later.calls if method == "funding"] == [
        START_MS + EIGHT_HOURS_MS + 1]
    assert summary.funding_rates == 3
    funding = file_rows(tmp_path / "funding/BTC_USDC_USDC.feather")
    assert funding.column("rate").to_pylist() == [rate for _, rate in made_funding(5)]


def test_gaps_the_exchange_leaves_are_refused_unless_filled(tmp_path):
    candles = made_candles(100)
    holey = candles[:40] + candles[45:]
    with pytest.raises(ValueError, match=re.escape(
            "5 minutes missing in 1 gap: after 2024-01-01 00:39:00 +08:00 (5 minutes)")):
        fetch(FakeExchange(holey), "BTC_SWAP", "2024-01-01", "2024-01-01 01:39", tmp_path,
              funding=False)
    summary = fetch(FakeExchange(holey), "BTC_SWAP", "2024-01-01", "2024-01-01 01:39", tmp_path,
                    funding=False, fill_gaps=True)
    assert (summary.minutes, summary.candles.rows, summary.candles.filled) == (95, 100, 5)


@pytest.mark.parametrize("arguments, error, message", [
    (("PURR", "2024-01-01", END), ValueError,
     "funding rates are paid on perpetual swaps only: PURR is a spot pair"),
    (("BTC_SWAP", "2024-01-02", "2024-01-01"), ValueError,
     "begin (2024-01-02) is after end (2024-01-01) or the last minute that is over"),
    (("BTC_SWAP", "Monday", END), ValueError,
     "begin is not a time: 'Monday' (expected 2024-01-01, 2024-01-01 08:00 or "
     "2024-01-01 08:00:00, at UTC+08:00)"),
    (("BTC_SWAP", 20240101, END), TypeError,
     "begin must be a time text, a datetime or a date, not int"),
])
def test_wrong_arguments_are_refused_before_any_request(tmp_path, arguments, error, message):
    exchange = FakeExchange(made_candles(10))
    with pytest.raises(error, match=re.escape(message)):
        fetch(exchange, *arguments, tmp_path, funding=True)
    assert exchange.calls == []


def test_an_unknown_exchange_id_and_a_missing_ccxt_are_named(tmp_path, monkeypatch):
    with pytest.raises(ValueError, match=re.escape(
            "ccxt knows no exchange 'nowhere': give one of ccxt.exchanges, such as 'binance' "
            "or 'okx'")):
        fetch("nowhere", "BTC_SWAP", "2024-01-01", END, tmp_path)
    monkeypatch.setitem(sys.modules, "ccxt", None)
    with pytest.raises(ImportError, match=re.escape(
            "quorix data fetch needs ccxt: pip install 'quorix[fetch]'")):
        fetch("binance", "BTC_SWAP", "2024-01-01", END, tmp_path)


@pytest.fixture
def binance(monkeypatch):
    """ccxt's binance as the fake exchange: the command builds its exchange through ccxt."""
    made = []

    def exchange(config):
        assert config == {"enableRateLimit": True}
        made.append(FakeExchange(made_candles(2500), made_funding(10)))
        return made[-1]

    monkeypatch.setattr(ccxt, "binance", exchange)
    return made


def test_the_command_fetches_and_prints_what_the_files_hold(tmp_path, binance, capsys):
    status = main(["data", "fetch", "--exchange", "binance", "--pair", "BTC_SWAP", "--begin",
                   "2024-01-01", "--end", END, "--data", str(tmp_path)])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    assert out.split("\n")[:3] == [
        "BTC_SWAP: 2,000 minutes and 5 funding rates fetched from fake",
        f"BTC_SWAP: 2,000 minutes from 2024-01-01 00:00 to 2024-01-02 09:19 +08:00 in "
        f"{tmp_path}/swap/BTC_USDC_USDC.feather",
        f"BTC_SWAP: 5 funding rates from 2024-01-01 00:00 to 2024-01-02 08:00 +08:00 in "
        f"{tmp_path}/funding/BTC_USDC_USDC.feather"]
    assert candle_rows(tmp_path) == made_candles(2500)[:2000]


@pytest.mark.parametrize("arguments, status, message", [
    (["--exchange", "nowhere"], 2,
     "quorix data fetch: error: ccxt knows no exchange 'nowhere': give one of its ids, such as "
     "binance or okx (python -c 'import ccxt; print(ccxt.exchanges)') "
     "(see quorix data fetch --help)"),
    (["--exchange", "binance", "--pair", "PURR", "--funding"], 2,
     "quorix data fetch: error: --funding fetches a swap's funding rates: PURR is a spot pair "
     "(see quorix data fetch --help)"),
    (["--exchange", "binance", "--begin", "2024-02-01"], 2,
     f"quorix data fetch: error: --begin 2024-02-01 is after --end {END} "
     "(see quorix data fetch --help)"),
    (["--exchange", "binance", "--pair", "BTC"], 2,
     "quorix data fetch: error: argument --pair: unknown pair code 'BTC'"),
    (["--exchange", "binance", "--pair", "ETH_SWAP"], 1,
     "quorix data fetch: error: BadSymbol: fake does not have market symbol ETH/USDC:USDC"),
])
def test_the_commands_mistakes_and_refusals_are_one_line(tmp_path, binance, capsys, arguments,
                                                          status, message):
    given = {"--pair": "BTC_SWAP", "--begin": "2024-01-01", "--end": END, "--data": str(tmp_path)}
    given.update(zip(arguments[::2], arguments[1::2]))
    argv = ["data", "fetch", *(item for pair in given.items() for item in pair if item)]
    argv += [flag for flag in arguments if flag == "--funding"]
    try:
        result = main(argv)
    except SystemExit as leaving:
        result = leaving.code
    err = capsys.readouterr().err
    assert result == status
    assert err.strip().split("\n")[-1].startswith(message)
    assert not (tmp_path / "swap").exists()
