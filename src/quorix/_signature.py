"""The signature of a class of the engine whose text signature inspect cannot evaluate.

A text signature may only hold plain constants as defaults; `Backtest`'s `log_level` defaults to
a tuple of `LogLevel` members. Its `__signature__` (which `inspect.signature` calls) comes here:
the class's own text signature, evaluated with the module's names, so that the one text stays
the source.
"""

from __future__ import annotations

import inspect

from . import __core


def signature_of(cls: type) -> inspect.Signature:
    text = cls.__text_signature__
    namespace: dict[str, object] = dict(vars(__core))
    # The text is the module's own, never a caller's.
    exec(f"def {cls.__name__}{text}: pass", namespace)  # noqa: S102
    return inspect.signature(namespace[cls.__name__])
