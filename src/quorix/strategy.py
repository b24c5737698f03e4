"""A base class for strategies: the twelve hooks, and each pair's candles up to the current minute.

    class Crossover(Strategy):
        def __on_timer__(self, timer: Timer) -> None:
            closes = self.history(Codes.BTC_SWAP).column("close")
            ...

The engine finds a strategy's hooks by name, so a plain class that defines all twelve works just
as well; the base class spares writing the empty ones and keeps what the engine hands over. A hook
left as the base's no-op is not called at all (it would do nothing): a fill or a minute then
costs no Python call for it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from .__core import _HOOKS, Interval

if TYPE_CHECKING:
    import pyarrow as pa

    from .__core import Backtest, Codes, Context, DirectionPosition, Order, Timer


class Strategy:
    """Every hook is a no-op here, except three that keep what the engine hands over:

    __on_inject_context__   sets `self.context`
    __on_inject_backtest__  sets `self.backtest`
    __on_history_candle__   keeps the pair's candle batch for `history`

    A subclass that overrides one of these three must call the base's, for example
    `super().__on_history_candle__(code, batch)`; the other nine are free to override.
    The engine builds the strategy by calling the class with no argument.
    """

    context: Context
    backtest: Backtest

    def __on_inject_context__(self, context: Context) -> None:
        """The backtest's `Context`, once, while `Backtest(...)` builds; kept as `self.context`."""
        self.context = context

    def __on_inject_backtest__(self, backtest: Backtest) -> None:
        """The `Backtest` itself, once, right after the context; kept as `self.backtest`."""
        self.backtest = backtest

    def __on_init__(self, params: object) -> None:
        """The `params` given to `Backtest`, once, right after the two injections."""

    def __on_stop__(self) -> None:
        """Once at the end of a run, after the last minute's timers."""

    def __on_history_candle__(self, code: Codes, batch: pa.RecordBatch) -> None:
        """Each pair's loaded candles, once per pair at every `launche()`, before the first minute.

        The batch holds the seven candle columns for `history_size` minutes before `begin` and
        every minute of the run up to `end`: rows after the current one are the future. Kept for
        `history`."""
        # Kept without an __init__ so that a subclass's own __init__ need not call the base's.
        vars(self).setdefault("_candle_batches", {})[code] = batch

    def __on_candle__(self, *args: object) -> None:
        """Never called by the engine; it must exist all the same."""

    def __on_backtest_tick__(self) -> None:
        """Every minute, after the prices are set, the account recomputed and the resting orders
        matched (with their hooks); then come the timers."""

    def __on_timer__(self, timer: Timer) -> None:
        """Every minute after the tick with `Timer.Minutely`; then `Timer.Hourly` at minute 0 and
        `Timer.Daily` at 00:00, at UTC+08:00."""

    def __on_position__(self, side: DirectionPosition) -> None:
        """The `DirectionPosition` a fill changed, right after the fill's `__on_order__`."""

    def __on_order__(self, order: Order) -> None:
        """An `Order` whose state changed: admitted (New) or cancelled, inside `place_order` or
        `cancel_order`; first tested without filling (Pending); filled (Complete); cancelled in
        matching by its own conditions (expiry, post-only, reduce-only, ioc, fok). The account is
        already recomputed."""

    def __on_cash__(self) -> None:
        """After a fill of a spot pair, following `__on_position__`."""

    def __on_margin__(self) -> None:
        """After a fill of a swap pair, following `__on_position__`."""

    def history(self, code: Codes, interval: Interval | None = None, *,
                partial: bool = False) -> pa.RecordBatch:
        """The pair's candles up to and including the current minute's, oldest first.

        During a run the last row is the current minute's candle (its open is the pair's
        `last_price`); the later rows of the batch the engine loaded, the rest of the run, are
        left out. The result is a zero-copy slice of that batch. After the run it is the whole
        batch.

        With an `interval`, the candles of that interval whose every minute is at or before the
        current one, oldest first, never one still forming: `time` is the interval's start (the
        time of its first minute), `open` the first minute's open, `high` the highest high, `low`
        the lowest low, `close` the last minute's close, `volume` the sum of the volumes and
        `finish` whether every minute was finished. Intervals are aligned at UTC+08:00 as the
        timers are: from midnight up to `Interval.Day` (so `Interval.Hour4` starts at 00:00,
        04:00, ...), `Interval.Day3` every three days from 1970-01-01, `Interval.Week` on Monday,
        `Interval.Month` on the first of the month. Buckets come from the times: a missing minute
        shifts none. The interval the loaded minutes begin inside of is left out, being only part
        of one. `Interval.Min` gives what `history(code)` gives.

        `partial=True` appends the candle still forming, built from its minutes before the current
        one (`finish` False); none when the current minute starts an interval or ends one.

        Each interval is aggregated once per batch; later calls slice it and grow the forming
        candle from where the previous call left it.
        """
        batch = vars(self).get("_candle_batches", {}).get(code)
        if batch is None:
            raise LookupError(
                f"no candles for {code}: they arrive when launche() loads them, through "
                f"__on_history_candle__ (an override must call super().__on_history_candle__)")
        if interval is None:
            if partial:
                raise ValueError("partial=True needs an interval: history(code, interval, "
                                 "partial=True)")
            return batch.slice(0, self.backtest.offset + 1)
        return _interval_history(self, code, batch, interval, partial)


# The hooks that do nothing here, as defined here. A backtest looks each hook of the strategy
# object up once, when it is built, and does not call one whose function is in this set: a fill
# would otherwise pay three Python calls, and every minute two, for nothing. Taken by identity at
# definition, so that a method later put on the class in place of one of these is called.
_NO_OP_HOOKS = frozenset(
    vars(Strategy)[name] for name in _HOOKS
    if name not in ("__on_inject_context__", "__on_inject_backtest__", "__on_history_candle__"))


def _interval_history(strategy: Strategy, code: Codes, batch: pa.RecordBatch, interval: Interval,
                      partial: bool) -> pa.RecordBatch:
    # Imported here: importing quorix loads neither pyarrow nor numpy.
    from ._intervals import IntervalCandles

    if not isinstance(interval, Interval):
        raise TypeError(f"interval must be an Interval member, not {type(interval).__name__}")
    cache = vars(strategy).setdefault("_interval_candles", {})
    candles = cache.get((code, interval))
    if candles is None or candles.minutes is not batch:
        # A new launch hands over a new batch: what was built from the old one is dropped.
        candles = cache[code, interval] = IntervalCandles(batch, interval)
    # After the run the offset is one past the last row: the last minute is the current one.
    return candles.up_to(min(strategy.backtest.offset, batch.num_rows - 1), partial)
