"""quorix: minute-by-minute backtests of crypto trading strategies on an exact-decimal engine.

The engine's classes live in the extension module ``quorix.__core`` and are re-exported here,
with ``Strategy`` (a base class for strategies, ``quorix.strategy``) and ``Result`` (what a run
gives back, ``quorix.result``), and ``sweep`` with ``SweepResult`` (a strategy run over a grid of
parameters on every core or a Ray cluster, ``quorix.sweep``), ``optimize`` with
``OptimizeResult`` (a search of a strategy's parameters with Optuna on the sweep's workers,
``quorix.optimize``), ``walk_forward`` with ``WalkForwardResult`` (parameters chosen on one
window and run on the next, ``quorix.walk_forward``), ``check_lookahead`` (does a strategy
decide from candles it has not seen yet? ``quorix.lookahead``), ``signals`` (a strategy class
whose positions a vectorised function decides once per run) and the overfitting figures of
``quorix.robustness``. ``PanicException`` is raised when the engine meets a broken
invariant (an arithmetic overflow, a division by zero); it derives from ``BaseException``, so
``except Exception`` does not catch it.
"""

from .__core import *  # noqa: F403
from .__core import PanicException
from .__core import __all__ as _core_names
from .result import Result
from .strategy import Strategy
from ._signals import signals
from .optimize import OptimizeResult, optimize
from .sweep import SweepResult, sweep
from .walk_forward import WalkForwardResult, walk_forward
from .lookahead import check_lookahead
from . import robustness  # noqa: F401 - quorix.robustness, published as the package's own

__all__ = [*_core_names, "OptimizeResult", "PanicException", "Result", "Strategy", "SweepResult",
           "WalkForwardResult", "check_lookahead", "optimize", "signals", "sweep",
           "walk_forward"]
