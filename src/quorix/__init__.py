"""quorix: minute-by-minute backtests of crypto trading strategies on an exact-decimal engine.

Every public class lives in the extension module ``quorix.__core`` and is re-exported here.
``PanicException`` is raised when the engine meets a broken invariant (an arithmetic overflow,
a division by zero); it derives from ``BaseException``, so ``except Exception`` does not catch it.
"""

from .__core import *  # noqa: F403
from .__core import PanicException
from .__core import __all__ as _core_names

__all__ = [*_core_names, "PanicException"]
