"""What a run gives back: its fills, orders and equity curve, with round trips and statistics.

    result = backtest.result()
    result.stats()["sharpe"]
    result.trades                   # a pyarrow.Table of round trips
    result.to_pandas("fills")       # needs pandas

The tables are the record of the run, in exact decimals; `trades` and `stats()` summarise them in
float64 (a summary's averages and ratios are not exact anyway).
"""

from __future__ import annotations

from decimal import Decimal
from functools import cached_property
from typing import TYPE_CHECKING, Any, Literal, get_args

# The statistics of stats(), as every view of them names and shows them, and their forms.
from ._formats import html_table, iso_duration, json_value, stat_text
from ._statistics import OPTION_STATS, PAIR_STATS, STATS, Stat

# pyarrow and numpy (and the modules built on them) are imported by the methods that use them, so
# that `import quorix` stays quick for a command's --help or a process that only builds backtests.
if TYPE_CHECKING:
    from os import PathLike

    import numpy as np
    import pandas
    import pyarrow as pa

    from ._fills import FillArrays
    from ._round_trips import RoundTrips

TableName = Literal["fills", "orders", "equity", "trades", "funding"]

NO_MINUTES = ("The run has no minutes: it was not launched, its launch was refused, or it was "
              "stopped before its first minute.")
# The figures a notebook shows for a result, in this order: those a reader looks at first.
HEADLINE = ("total_return", "cagr", "sharpe", "max_drawdown", "fills", "round_trips", "fees",
            "final_equity")

COLUMNS: dict[str, tuple[str, ...]] = {
    "fills": ("time", "code", "order_id", "remark", "direction", "side", "price", "size", "fee",
              "fee_asset", "liquidity", "realized_pnl", "position_size", "position_price"),
    "orders": ("order_id", "code", "direction", "side", "size", "price", "deal_size", "status",
               "create_time", "update_time", "remark"),
    "equity": ("time", "equity", "cash", "margin", "pnl"),
    "funding": ("time", "code", "direction", "rate", "size", "price", "amount"),
}


def no_funding() -> pa.Table:
    """The funding table of a run without funding payments: no rows, the engine's columns."""
    from ..__core import _funding_table_schema

    return _funding_table_schema().empty_table()


def require_pandas() -> None:
    """Raises an ImportError that says how to install pandas, when it is missing."""
    try:
        import pandas  # noqa: F401
    except ImportError as missing:
        raise ImportError(
            "Result.to_pandas needs pandas, which is not installed: pip install pandas"
        ) from missing


def curve_stats(times: pa.ChunkedArray | pa.Array, equity: pa.ChunkedArray | pa.Array,
                initial_equity: float) -> dict[str, Any]:
    """The figures of Result.stats() that an equity curve alone gives (start, end, duration,
    initial_equity, final_equity, total_return, cagr, volatility, sharpe, sortino, max_drawdown,
    max_drawdown_duration, calmar), as Result.stats() defines them, for a curve that no single
    run made: the chained test runs of a walk-forward."""
    from ._fills import as_float, as_nanos
    from ._performance import curve_figures

    return curve_figures(as_nanos(times), as_float(equity), float(initial_equity))


def trade_stats(net_profit: np.ndarray) -> dict[str, Any]:
    """win_rate, profit_factor, average_trade, best_trade and worst_trade of closed round trips'
    net profits, as Result.stats() defines them (all None for no round trip)."""
    from ._performance import trade_figures

    return trade_figures(net_profit)


class Result:
    """The record of one run and the figures drawn from it.

    fills           one row per fill, in fill order: time, code, order_id, remark, direction,
                    side, price, size, fee, fee_asset, liquidity, realized_pnl, position_size,
                    position_price (amounts as exact decimals)
    orders          one row per order admitted in the run, in its final state, with its kind
                    (limit, market, stop, trailing_stop), a stop order's trigger, its own
                    conditions (reduce_only, post_only, time_in_force, expire_at), a trailing
                    stop's trail (trail_distance, trail_percent) and its links (parent_id: a
                    bracket exit's entry; linked_id: a one-cancels-other partner)
    equity          one row per minute: time, equity, cash, margin, pnl, as that minute's hooks
                    saw the account
    funding         one row per funding payment of a swap side (the funding option), in payment
                    order: time (the minute it was paid in), code, direction, rate, size, price
                    (the last price), amount (the change to the margin balance: negative when the
                    side paid, positive when it received); no rows without the option
    initial_equity  the equity just before the run's first minute
    has_funding     whether the run had the funding option (`funding` was given)
    data_dir        the folder of the run's candle files, where the report reads the prices it
                    draws under the fills and `trades` those of its mae and mfe; None for `data`
                    under the working directory, where a backtest without a data_dir reads them
    fill_model      the run's fill model, "open" or "range": the prices within a minute that
                    the run could trade at (the open; or anywhere from its low to its high)
    benchmark       the buy-and-hold value of the traded pairs at each minute, read from the
                    candles of `data_dir` (None without them: `benchmark_note` says why)
    unreached       for a signal strategy (quorix.signals), one row per minute and pair whose
                    target the engine could not trade toward: time, code, target, reason (the
                    account's refusal, as the engine's log line gives it); None for any other
                    strategy

    Money is in USDC (but a spot buy's fee, which is in coins: see fee_asset); times are the
    engine's minutes at UTC+08:00. A result never changes, so `trades` is computed once, at its
    first use.
    """

    def __init__(self, fills: pa.Table, orders: pa.Table, equity: pa.Table, *,
                 initial_equity: Decimal, funding: pa.Table | None = None,
                 data_dir: str | PathLike[str] | None = None,
                 fill_model: Literal["open", "range"] = "open",
                 unreached: pa.Table | None = None) -> None:
        import pyarrow as pa

        # None: the run did not model funding, and stats() has no funding figure.
        self.has_funding = funding is not None
        if funding is None:
            funding = no_funding()
        for name, table in (("fills", fills), ("orders", orders), ("equity", equity),
                            ("funding", funding)):
            if not isinstance(table, pa.Table):
                raise TypeError(f"{name} must be a pyarrow.Table, not {type(table).__name__}")
            missing = [column for column in COLUMNS[name] if column not in table.column_names]
            if missing:
                raise ValueError(f"the {name} table has no column {', '.join(missing)}")
        self.fills = fills
        self.orders = orders
        self.equity = equity
        self.funding = funding
        if fill_model not in ("open", "range"):
            raise ValueError(f"fill_model must be 'open' or 'range', not {fill_model!r}")
        self.data_dir = data_dir
        self.fill_model = fill_model
        self.unreached = unreached
        self.initial_equity = (initial_equity if isinstance(initial_equity, Decimal)
                               else Decimal(str(initial_equity)))

    @cached_property
    def _fill_arrays(self) -> FillArrays:
        from ._fills import FillArrays

        return FillArrays.from_table(self.fills)

    @cached_property
    def _round_trips(self) -> RoundTrips:
        from ._round_trips import RoundTrips

        return RoundTrips.from_fills(self._fill_arrays,
                                     self.funding if self.has_funding else None)

    @cached_property
    def _candles(self) -> tuple[dict[str, pa.Table], dict[str, str]]:
        """The traded pairs' candles (time, open, high, low) over the run's minutes, read back
        from the run's data folder, and for each pair without them the sentence that says why.
        Read once, at first use: the benchmark and the trades' excursions share them."""
        import pyarrow.compute as pc

        from .._candles import run_candles

        times = self.equity.column("time")
        if not len(times) or not self.fills.num_rows:
            return {}, {}
        codes = pc.unique(self.fills.column("code")).to_pylist()
        return run_candles(codes, times[0], times[-1], self.data_dir, ("open", "high", "low"))

    @cached_property
    def _buy_and_hold(self) -> tuple[np.ndarray | None, str | None]:
        """The benchmark's value at each minute, or None and why there is none."""
        from ._benchmark import buy_and_hold
        from ._fills import as_nanos

        candles, missing = self._candles
        if missing:
            return None, " ".join(missing.values())
        if not candles:  # no minutes, or no pair traded
            return None, None
        return buy_and_hold(as_nanos(self.equity.column("time")), candles,
                            float(self.initial_equity))

    @property
    def benchmark(self) -> pa.Table | None:
        """The buy-and-hold benchmark of the run, minute by minute: a table of `time` (the
        equity's) and `value` (USDC, float64). At the first minute the initial equity is shared
        equally among the pairs the run traded (those with fills), each share bought at that
        minute's open and held; a minute's value is the sum over the pairs of
        share * open / first open, a minute without a candle keeping the pair's last open (and
        a pair whose candles begin later holding its share as cash until its first open). The
        opens are read from the run's candle files (see `data_dir`).

        None for a run without minutes or fills, or when a traded pair's candles cannot be read
        or have no open within the run: `benchmark_note` says why.
        """
        import pyarrow as pa

        values, _ = self._buy_and_hold
        if values is None:
            return None
        return pa.table({"time": self.equity.column("time"), "value": values})

    @property
    def benchmark_note(self) -> str | None:
        """Why a run that traded has no `benchmark`: the "No prices: ..." sentence of each pair
        without candles; None when it has one, or has no fills or minutes to compare."""
        return self._buy_and_hold[1]

    @cached_property
    def trades(self) -> pa.Table:
        """The round trips, one row per trade, in the order they were opened.

        A round trip is the fills of one pair's side (long or short) from the fill that grows it
        from flat to the fill that brings its `position_size` back to zero. A side still held at
        the end of the run is an open trade.

        code, direction   the pair's text and "Long" or "Short"
        open              True for a trade still held at the end: its exit_time and holding_time
                          are null
        entry_time        the time of its first fill
        exit_time         the time of the fill that left the side flat
        holding_time      exit_time - entry_time
        fills             how many fills it took
        size              the total size entered: the sum of the sizes of the fills that grew
                          the side (for a spot buy, including the coins paid as fee)
        max_size          the largest size held after any of its fills
        entry_price       the size-weighted average price of the fills that grew the side
        exit_price        the size-weighted average price of the fills that shrank it (for an
                          open trade, its partial exits so far; null when there were none)
        fees              its fees in USDC, a spot buy's coin fee valued at its fill price
        funding           the funding its side paid (negative) or received while it was open,
                          0 for a spot trade; null for every trade of a run without the funding
                          option. A minute's funding is paid before that minute's fills, so a
                          payment in the minute a trade closes is the trade's, and one in the
                          minute it opens is not
        net_profit        the USDC the trade made: for a swap the sum of realized_pnl less the
                          fees, plus its funding; for a spot pair the sales' proceeds net of their
                          fees less the purchases' cost (the coin fee shows as coins never sold).
                          For an open trade this is what it has made so far: a spot trade still
                          holding its coins shows their cost as a loss, and nothing unrealized is
                          counted.
        return_pct        net_profit over the entry notional (the sum of price * size of the
                          fills that grew the side), as a fraction: 0.05 is 5 %; null when no
                          fill of the run grew the side
        mae, mfe          the worst and best unrealised profit of what the trade held, in USDC
                          (mae <= 0 <= mfe: the entry counts as 0). What is held after each fill,
                          position_size * (price - position_price) for a long and the reverse for
                          a short (the side's pnl as the account shows it: fees, funding and what
                          earlier exits realised are not in it), is valued at that fill's price,
                          at the next fill's price, and at each minute strictly between the two,
                          at its open, or at its low and high under fill_model="range". A minute
                          with a fill of the trade counts only at the fill's price, so no price
                          before the entry or after the exit is ever used; an open trade is valued
                          up to the run's last minute. The minutes' prices are read from the run's
                          candle files (see data_dir): for a pair whose candles cannot be read
                          they are null.

        A side already held when the run began has its first trade start at its first fill in
        the run, with a null entry_price and return_pct if no fill of the run grew it; the
        funding it paid before that fill is that trade's.
        """
        candles, _ = self._candles
        trips = self._round_trips
        worst, best = trips.excursions(self._fill_arrays, candles, self.fill_model == "range")
        return trips.to_table(self._fill_arrays.codes, self.fills.schema.field("time").type,
                              has_funding=self.has_funding, worst=worst, best=best)

    def stats(self) -> dict[str, Any]:
        """The run's figures, in a new dict each call. Amounts in USDC, fractions as fractions
        (0.05 is 5 %), times as aware datetimes at UTC+08:00; a figure that is undefined for the
        run (no trades, no volatility, no time elapsed) is None.

        start, end            the first and last minute of the equity curve
        duration              end - start (zero for a one-minute run)
        initial_equity        the equity before the first minute
        final_equity          the equity at the last minute
        total_return          final_equity / initial_equity - 1
        cagr                  the total return compounded to a year of 365 days over `duration`
                              (None when the duration is zero; -1 when the equity ran out)
        volatility            the standard deviation of the daily returns (n - 1), times
                              sqrt(365). A day's return compares its last equity (days at
                              UTC+08:00) with the day before's, the first day's with
                              initial_equity; needs two days at least
        sharpe                mean / standard deviation of the daily returns, times sqrt(365),
                              risk-free rate 0 (None with less than two days or no variation)
        sortino               mean daily return / downside deviation, times sqrt(365); the
                              downside deviation is the root mean square of min(return, 0) over
                              every day (None with less than two days or no losing day)
        max_drawdown          the deepest fall of the minute equity below its previous peak (the
                              initial equity included), as a fraction of that peak: 0.1 is 10 %
        max_drawdown_duration the longest time from a peak to the first minute back at it, or to
                              the end of the run for a fall not regained (a timedelta)
        calmar                cagr / max_drawdown (None without a drawdown or a cagr)
        benchmark_return      the buy-and-hold benchmark's (see `benchmark`) last value /
                              initial_equity - 1
        alpha, beta, correlation, information_ratio
                              the run against its benchmark, on the daily returns of the Sharpe
                              ratio: r the run's, b the benchmark's over the same days
                              beta = cov(r, b) / var(b), both n - 1
                              alpha = (mean(r) - beta * mean(b)) * 365, annualised as the
                              other figures are
                              correlation = cov(r, b) / (std(r) * std(b)), Pearson's r
                              information_ratio = mean(r - b) / std(r - b, n - 1) * sqrt(365)
                              None with less than two days, or without a benchmark (no fills,
                              or a traded pair without candles: see benchmark_note); beta,
                              alpha and correlation also without variation of b, correlation
                              without variation of r, information_ratio without variation
                              of r - b
        orders                the orders admitted in the run
        fills                 the fills
        round_trips           the closed round trips (see `trades`)
        open_trades           the round trips still open at the end
        win_rate              the share of closed round trips whose net_profit is above 0
        profit_factor         the gains of the winning closed round trips over the losses of the
                              losing ones (None when none lost)
        average_trade         the mean net_profit of the closed round trips
        best_trade            their largest net_profit
        worst_trade           their smallest net_profit
        fees                  all fees paid, a spot buy's coin fee valued at its fill price
        turnover              the sum of price * size over the fills
        exposure              the share of the run's minutes at which any side held a position
        pairs                 per pair, in the order of their first fills: {code: {fills,
                              round_trips, net_profit (of its closed round trips), fees,
                              win_rate, turnover}}, each as above
        funding               only for a run with the funding option: the funding payments'
                              net effect on the margin balance, what the sides received less what
                              they paid (negative when they paid more)

        The trade figures (win_rate to worst_trade) are None when no round trip closed.
        """
        import pyarrow.compute as pc

        from ._fills import as_float, as_nanos
        from ._performance import statistics

        equity = self.equity
        figures = statistics(
            as_nanos(equity.column("time")), as_float(equity.column("equity")),
            float(self.initial_equity), self.orders.num_rows, self._fill_arrays,
            self._round_trips, self._buy_and_hold[0])
        if self.has_funding:
            total = pc.sum(self.funding.column("amount")).as_py()
            figures["funding"] = float(total) if total is not None else 0.0
        return figures

    def daily_returns(self) -> np.ndarray:
        """The run's daily returns, the series of stats()' volatility and Sharpe ratio: each day's
        last equity (days cut at midnight UTC+08:00) against the day before's, the first day's
        against initial_equity, as float64, one per day the run has minutes in."""
        from ._fills import as_float, as_nanos
        from ._performance import daily_returns

        return daily_returns(as_nanos(self.equity.column("time")),
                             as_float(self.equity.column("equity")), float(self.initial_equity))

    def monte_carlo(self, n: int = 1000, *, method: str = "trades", seed=None,
                    block: int | None = None, paths: bool = False) -> pa.Table:
        """`n` simulations of the run, as a pyarrow.Table of one row each: `simulation` (0 to
        n - 1), `final_return`, `max_drawdown` and `sharpe` (null where undefined), and with
        paths=True `equity`, the simulation's equity path (a list of float64).

        method    "trades": the closed round trips' net profits (see `trades`) in a random order;
                  the equity path is initial_equity plus the net profits so far, one point
                  before the first trade and one after each, so every simulation ends where the
                  run's closed trades add up to (its final return is that of the run's closed
                  trades, the same in every row) and only the path, its drawdown and Sharpe
                  ratio change. "bootstrap": as many net profits drawn with replacement, so the
                  end varies too. "days": the daily returns (daily_returns()) resampled in
                  blocks of `block` consecutive days (default 5; circular, a block running past
                  the last day goes on from the first), compounded from initial_equity, one
                  point a day: a block keeps the days' runs of gains and losses together
        seed      for numpy.random.default_rng: the same seed gives the same table
        block     "days" only: the length of a block in days, 1 to the run's number of days

        max_drawdown is the deepest fall of the path below a previous peak (the initial equity
        the first), as a fraction of the peak, as in stats(); sharpe is the mean over the
        standard deviation (n - 1) of the path's step returns, annualised: by sqrt(365) for
        days, by the square root of the run's closed trades per year (their number over the
        run's duration) for trades and bootstrap. Open trades, and the equity they hold, are
        in no "trades" or "bootstrap" path.
        """
        import numpy as np
        import pyarrow as pa

        from . import _monte_carlo as mc
        from ._fills import as_nanos

        mc.check(n, method, block)
        initial = float(self.initial_equity)
        if initial <= 0:
            raise ValueError("monte_carlo needs a positive initial_equity: the returns are "
                             "relative to it")
        rng = np.random.default_rng(seed)
        if method == "days":
            returns = self.daily_returns()
            block = mc.DEFAULT_BLOCK if block is None else block
            if not len(returns):
                raise ValueError(NO_MINUTES)
            if block > len(returns):
                raise ValueError(f"block is {block} days, but the run has {len(returns)}")
            drawn = mc.day_paths(returns, initial, n, rng, block)
            found = mc.figures(drawn, initial, mc.DAYS_PER_YEAR)
        else:
            profits = self._round_trips.net_profit[self._round_trips.closed]
            if not len(profits):
                raise ValueError("the run closed no round trip: there are no trades to "
                                 f"{'shuffle' if method == 'trades' else 'resample'}")
            drawn = mc.trade_paths(profits, initial, n, rng, resample=method == "bootstrap")
            times = as_nanos(self.equity.column("time"))
            per_year = mc.trades_per_year(len(profits), int(times[-1] - times[0]))
            # Every order of the same profits adds up to the same end: taken once, it is the
            # same number in every row, where summing each order would differ in the last bits.
            final = (np.full(n, initial + float(profits.sum())) if method == "trades" else None)
            found = mc.figures(drawn, initial, per_year, final)
        columns = {"simulation": pa.array(np.arange(n), pa.int64())}
        columns.update({name: pa.array(values, pa.float64(), from_pandas=True)
                        for name, values in found.items()})
        if paths:
            offsets = pa.array(np.arange(n + 1) * drawn.shape[1], pa.int32())
            columns["equity"] = pa.ListArray.from_arrays(offsets, pa.array(drawn.ravel()))
        return pa.table(columns)

    def monte_carlo_summary(self, n: int = 1000, *, method: str = "trades", seed=None,
                            block: int | None = None) -> dict[str, Any]:
        """The figures of monte_carlo(n, method=, seed=, block=) summed up: `method`,
        `simulations`, for each of final_return, max_drawdown and sharpe its 5, 50 and 95 %
        quantiles ({"5%": ..., "50%": ..., "95%": ...}; the Sharpe ratios that are undefined left
        out, None when all are), and `probability_below_start`, the share of simulations whose
        final return is below 0."""
        from ._monte_carlo import summary

        return summary(self.monte_carlo(n, method=method, seed=seed, block=block), method)

    def to_pandas(self, table: TableName, *, exact: bool = True) -> pandas.DataFrame:
        """One of the tables, "fills", "orders", "equity", "trades" or "funding", as a pandas
        DataFrame.

        Decimal columns hold `decimal.Decimal` values; with exact=False they become float64,
        which is what most numerical work wants. Times keep their zone (Asia/Shanghai). Needs
        pandas, which quorix does not require otherwise.
        """
        names = get_args(TableName)
        if table not in names:
            raise ValueError(f"no table {table!r}: choose one of {', '.join(map(repr, names))}")
        require_pandas()
        import pyarrow as pa

        chosen: pa.Table = getattr(self, table)
        if not exact:
            schema = pa.schema([
                field.with_type(pa.float64()) if pa.types.is_decimal(field.type) else field
                for field in chosen.schema
            ])
            chosen = chosen.cast(schema)
        return chosen.to_pandas()

    def _repr_html_(self) -> str:
        """The headline statistics as a small table: what a notebook shows for a result."""
        stats = self.stats()
        labels = {stat.key: stat for stat in STATS}
        rows = [[labels[key].label, stat_text(stats.get(key), labels[key].kind)]
                for key in HEADLINE]
        if not self.equity.num_rows:
            return html_table(None, rows, NO_MINUTES)
        period = " – ".join(stat_text(stats[key]) for key in ("start", "end"))
        return html_table(None, rows, period)

    def __repr__(self) -> str:
        from ._fills import as_nanos
        from .._time import moment

        times = as_nanos(self.equity.column("time"))
        if len(times) == 0:
            span = "no minutes"
            final = self.initial_equity
        else:
            span = (f"{moment(times[0]):%Y-%m-%d %H:%M} to {moment(times[-1]):%Y-%m-%d %H:%M}, "
                    f"{len(times)} minutes")
            final = self.equity.column("equity")[-1].as_py()
        change = (f" ({float(final) / float(self.initial_equity) - 1:+.2%})"
                  if self.initial_equity > 0 else "")
        return (f"<Result {span}, {self.orders.num_rows} orders, {self.fills.num_rows} fills, "
                f"equity {float(self.initial_equity):.2f} -> {float(final):.2f}{change}>")
