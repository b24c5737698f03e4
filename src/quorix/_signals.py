"""Signal strategies: positions decided once per run by a vectorised function, traded by the engine.

    def crossover(params, candles):
        close = candles[Codes.BTC_SWAP].column("close").to_numpy()
        fast, slow = moving_average(close, params["fast"]), moving_average(close, params["slow"])
        return {Codes.BTC_SWAP: np.where(fast > slow, 1.0, -1.0)[-minutes:]}

    Backtest(quorix.signals(crossover), ...)

`fn(params, candles)` is called once per run, before the first minute, with the run's params and
`{code: pyarrow.Table}` of each pair's candles (history included, up to `end`). It returns
`{code: targets}`, one target per minute of the run: the position in coins wanted at that minute
(signed for a swap: above 0 long, below 0 short; 0 or more for a spot pair), or NaN for no change.
The engine then runs the whole window with no Python call per minute: at each minute whose target
differs from the position it places orders for the difference, where a strategy's
`__on_backtest_tick__` would, so they fill at the next open through the same admission, matching,
fees, realism options, funding and liquidation as any order. See the strategy guide.
"""

from __future__ import annotations

import copyreg
from decimal import Decimal
from typing import TYPE_CHECKING, Any

from .strategy import Strategy

if TYPE_CHECKING:
    from collections.abc import Callable

    import numpy as np
    import pyarrow as pa

    from .__core import Codes

__all__ = ["signals"]

_ORDERS = ("market", "limit")


class _SignalsClass(type):
    """The type of the classes `signals` makes, so that they pickle as the call that made them."""


# One class per (fn, order, price_offset): a worker that unpickles one gets the class the caller
# holds, which is how a sweep knows a class can be sent to its processes.
_CLASSES: dict[tuple[Any, str, Decimal | None], type[Strategy]] = {}


def signals(fn: Callable[[Any, dict[Codes, pa.Table]], dict[Codes, Any]], *,
            order: str = "market", price_offset: Any = None) -> type[Strategy]:
    """A strategy class whose positions `fn` decides once per run (see the module's text).

    `order="market"` trades toward a target with market orders; `order="limit"` with limit orders
    `price_offset` (0 or more, required) below the minute's open for a purchase and above it for a
    sale. A limit that does not fill rests; the next minute whose target is not NaN cancels it
    before placing what the position then still needs."""
    if not callable(fn):
        raise TypeError(f"signals: fn must be a function fn(params, candles), not a "
                        f"{type(fn).__name__}")
    if order not in _ORDERS:
        raise ValueError(f'signals: order must be "market" or "limit", not {order!r}')
    offset = None
    if order == "market":
        if price_offset is not None:
            raise ValueError('signals: price_offset is for order="limit" only')
    else:
        offset = _price_offset(price_offset)
    key = (fn, order, offset)
    cls = _CLASSES.get(key)
    if cls is None:
        name = f"signals({getattr(fn, '__qualname__', type(fn).__name__)})"
        cls = _CLASSES[key] = _SignalsClass(name, (_Signals,), {
            "__module__": __name__, "__qualname__": name, "_fn": staticmethod(fn),
            "_order": order, "_price_offset": offset})
    return cls


def _price_offset(value: Any) -> Decimal:
    if value is None:
        raise ValueError('signals: order="limit" needs a price_offset (0 or more)')
    if isinstance(value, bool) or not isinstance(value, (int, float, str, Decimal)):
        raise TypeError(f"signals: price_offset must be a number, not a {type(value).__name__}")
    try:
        offset = Decimal(str(value))
    except ArithmeticError:
        raise ValueError(f"signals: price_offset must be a number, not {value!r}") from None
    if not offset.is_finite() or offset < 0:
        raise ValueError(f"signals: price_offset must be 0 or more, not {value!r}")
    return offset


def _reduce(cls: _SignalsClass) -> tuple[Any, ...]:
    return _remake, (cls._fn, cls._order, cls._price_offset)


def _remake(fn: Any, order: str, offset: Decimal | None) -> type[Strategy]:
    return signals(fn, order=order, price_offset=offset)


copyreg.pickle(_SignalsClass, _reduce)


class _Signals(Strategy):
    """Collects every pair's candles, calls the class's `_fn` once they are all there, checks its
    targets and hands them to the engine. Its other hooks are the base's no-ops, which the engine
    does not call: the run has no Python call per minute."""

    _fn: Callable[..., Any]
    _order: str
    _price_offset: Decimal | None

    def __on_init__(self, params: object) -> None:
        self._params = params

    def __on_history_candle__(self, code: Codes, batch: pa.RecordBatch) -> None:
        super().__on_history_candle__(code, batch)
        arrived = vars(self).setdefault("_arrived", set())
        arrived.add(code)
        if len(arrived) < len(self.context.symbols):
            return
        arrived.clear()
        batches = vars(self)["_candle_batches"]
        minutes = batch.num_rows - self.backtest.offset
        self.backtest._set_targets(self._targets(batches, minutes), self._price_offset)

    def _targets(self, batches: dict[Codes, pa.RecordBatch], minutes: int) -> dict[Codes, Any]:
        import pyarrow as pa

        candles = {code: pa.Table.from_batches([batch]) for code, batch in batches.items()}
        answer = type(self)._fn(getattr(self, "_params", None), candles)
        if not isinstance(answer, dict):
            raise TypeError(f"signals: fn must return a dict {{code: targets}}, not a "
                            f"{type(answer).__name__}")
        return {code: _column(code, targets, minutes, batches[code].num_rows)
                for code, targets in _known(answer, batches)}


def unreached_table(times: list, codes: list, targets: list, reasons: list) -> pa.Table:
    """The result's `unreached` table: one row per minute and pair whose target the engine could
    not trade toward. Called by the engine when it builds a signal strategy's result."""
    import pyarrow as pa

    return pa.table({
        "time": pa.array(times, pa.timestamp("ns", tz="Asia/Shanghai")),
        "code": pa.array([str(code) for code in codes], pa.string()),
        # Exact, as the engine's amounts are; the type is pyarrow's fit for the values.
        "target": pa.array(targets) if targets else pa.array([], pa.decimal128(1, 0)),
        "reason": pa.array(reasons, pa.string()),
    })


def _known(answer: dict, batches: dict) -> list[tuple[Codes, Any]]:
    for code in answer:
        if code not in batches:
            raise ValueError(f"signals: fn returned targets for {code!r}, which is not a pair of "
                             f"the backtest")
    return list(answer.items())


def _column(code: Codes, targets: Any, minutes: int, rows: int) -> np.ndarray:
    """The targets of `code` as a contiguous float64 array of one value per minute, checked. A
    column as long as the pair's whole table (history included), as a computation over its
    columns gives, is taken as well: the values of the history rows are dropped."""
    import numpy as np
    import pyarrow as pa

    if isinstance(targets, (pa.Array, pa.ChunkedArray)):
        if not (pa.types.is_integer(targets.type) or pa.types.is_floating(targets.type)):
            raise TypeError(f"signals: the targets of {code} must be numbers (NaN for no change), "
                            f"not {targets.type}")
        # A null is "no change", as NaN is.
        targets = targets.cast(pa.float64()).to_numpy(zero_copy_only=False)
    elif isinstance(targets, (list, tuple)):
        if any(isinstance(v, bool) or not isinstance(v, (int, float, Decimal)) for v in targets):
            bad = next(v for v in targets
                       if isinstance(v, bool) or not isinstance(v, (int, float, Decimal)))
            raise TypeError(f"signals: the targets of {code} must be numbers (NaN for no change), "
                            f"not a {type(bad).__name__}")
        targets = np.array([float(v) for v in targets], dtype=np.float64)
    elif isinstance(targets, np.ndarray):
        if targets.dtype.kind not in "iuf":
            raise TypeError(f"signals: the targets of {code} must be numbers (NaN for no change), "
                            f"not dtype {targets.dtype}")
    else:
        raise TypeError(f"signals: the targets of {code} must be a numpy array, a pyarrow array or "
                        f"a list, not a {type(targets).__name__}")
    column = np.ascontiguousarray(targets, dtype=np.float64)
    if column.ndim != 1:
        raise ValueError(f"signals: the targets of {code} must be one-dimensional, not of shape "
                         f"{column.shape}")
    if len(column) == rows:
        column = column[rows - minutes:]
    elif len(column) != minutes:
        raise ValueError(f"signals: the targets of {code} have {len(column)} values, but the run "
                         f"has {minutes} minutes (its candle table {rows} rows): one target per "
                         f"minute from begin to end, or one per row of the table")
    infinite = np.flatnonzero(np.isinf(column))
    if len(infinite):
        raise ValueError(f"signals: the target of {code} at minute {infinite[0]} is "
                         f"{column[infinite[0]]}: a target is a number of coins, or NaN for no "
                         f"change")
    # The engine takes a float as the exact decimal of its shortest text, which a whole number
    # of 2**53 or more has not.
    huge = np.flatnonzero(np.abs(column) >= 2.0**53)
    if len(huge):
        raise ValueError(f"signals: the target of {code} at minute {huge[0]} is "
                         f"{column[huge[0]]}: a target must be below 2**53 coins in size")
    if code.is_spot():
        negative = np.flatnonzero(column < 0)
        if len(negative):
            raise ValueError(f"signals: the target of {code} at minute {negative[0]} is "
                             f"{column[negative[0]]}, below 0: a spot pair is held long only")
    return column
