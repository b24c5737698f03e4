"""Strategy classes as the engine and the command find them: the twelve hooks a class must have,
and the strategy class of a file named FILE.py[:CLASS], loaded under a module name of its own.

The command line loads the file it is given here, and so do a sweep's workers, which must find
the same class under the same module name.
"""

from __future__ import annotations

import hashlib
import importlib.util
import re
import sys
from pathlib import Path

from .__core import _HOOKS

# The twelve hooks a launch looks up on the strategy object, in its order.
HOOKS = _HOOKS
# The start of the module names under which strategy files are loaded.
STRATEGY_MODULES = "__quorix_strategy_"


class StrategyTargetError(ValueError):
    """FILE.py[:CLASS] names no strategy class: no such file, no such class, a class without the
    hooks, or a file with none or several."""


def missing_hooks(cls: type) -> list[str]:
    """The hooks `cls` lacks, in the engine's order."""
    return [hook for hook in HOOKS if not callable(getattr(cls, hook, None))]


def load_strategy(target: str) -> type:
    """The strategy class of FILE.py[:CLASS]: the named one, or the file's only class that has
    the twelve hooks."""
    match = re.fullmatch(r"(.+?)(?::([A-Za-z_]\w*))?", target)
    path, name = Path(match.group(1)), match.group(2)
    if not path.is_file():
        raise StrategyTargetError(f"no such file: {path}")
    module = _import_file(path)
    if name is not None:
        found = getattr(module, name, None)
        if not isinstance(found, type):
            raise StrategyTargetError(f"{path} has no class {name}{_candidates_text(module)}")
        missing = missing_hooks(found)
        if missing:
            raise StrategyTargetError(f"{name} in {path} is not a strategy: it lacks "
                                      f"{', '.join(missing)}")
        return found
    candidates = _strategy_classes(module)
    if len(candidates) == 1:
        return candidates[0]
    if not candidates:
        raise StrategyTargetError(f"{path} defines no strategy class (a class with the twelve "
                                  f"hooks {HOOKS[0]} … {HOOKS[-1]}){_partial_text(module)}")
    names = ", ".join(cls.__name__ for cls in candidates)
    raise StrategyTargetError(f"{path} defines several strategy classes ({names}): name one, as "
                              f"{path}:{candidates[0].__name__}")


def loaded_file(cls: type) -> str | None:
    """The strategy file that load_strategy loaded `cls` from, or None."""
    if not cls.__module__.startswith(STRATEGY_MODULES) or cls.__qualname__ != cls.__name__:
        return None
    return getattr(sys.modules.get(cls.__module__), "__file__", None)


def _import_file(path: Path):
    # A name of its own, which no module it imports can have: under its bare stem a file named
    # rich.py would stand in for the library rich. The name comes from the file's whole path, so
    # a sweep's worker, loading the same file, registers the module under the same name and the
    # classes pickled by reference find their module on both sides.
    where = path.resolve()
    stem = re.sub(r"\W", "_", path.stem)
    digest = hashlib.sha1(str(where).encode(errors="surrogateescape")).hexdigest()[:12]
    name = f"{STRATEGY_MODULES}{stem}_{digest}__"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    # Its folder last, so that it imports the modules beside it, but a file beside it named as a
    # library (numpy.py, rich.py) does not shadow the library for it or for quorix.
    if str(where.parent) not in sys.path:
        sys.path.append(str(where.parent))
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def _defined_classes(module) -> list[type]:
    return [value for value in vars(module).values()
            if isinstance(value, type) and value.__module__ == module.__name__]


def _strategy_classes(module) -> list[type]:
    return [cls for cls in _defined_classes(module) if not missing_hooks(cls)]


def _candidates_text(module) -> str:
    names = [cls.__name__ for cls in _strategy_classes(module)]
    return f"; its strategy classes: {', '.join(names)}" if names else ""


def _partial_text(module) -> str:
    # A class with some of the hooks is most likely the strategy with a hook forgotten.
    partial = []
    for cls in _defined_classes(module):
        missing = missing_hooks(cls)
        if len(missing) < len(HOOKS):
            partial.append(f"{cls.__name__} lacks {', '.join(missing)}")
    return f"; {'; '.join(partial)}" if partial else ""
