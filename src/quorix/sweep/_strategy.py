"""How a sweep's workers find the strategy class.

A worker process does not share the caller's objects: it gets the class by reference (its module
and name, which the worker imports), by value (Ray pickles a class of `__main__` whole), or loads
it itself from "path.py:Class" or "module:Class". A class that no worker could find fails here,
before any run, with the form to use instead.
"""

from __future__ import annotations

import ast
import importlib
import os
import pickle
import sys
from dataclasses import dataclass
from pathlib import Path

from .._strategy_loading import StrategyTargetError, load_strategy, loaded_file, missing_hooks

_LOADED: dict[str, type] = {}
# Above 0 while a strategy file is being loaded: a file that starts a sweep when it is loaded
# would start one more with every load.
loading = 0


@dataclass(frozen=True)
class StrategyRef:
    """The class itself (`cls`, sent to the workers by pickle), or where a worker loads it from
    (`target`: "/abs/path.py:Class" or "module:Class")."""

    cls: type | None = None
    target: str | None = None

    def load(self) -> type:
        if self.cls is not None:
            return self.cls
        if self.target not in _LOADED:
            _LOADED[self.target] = _load_target(*_split(self.target))
        return _LOADED[self.target]


def resolve(strategy, backend: str) -> StrategyRef:
    """The strategy as the backend's workers will find it; loads a text target here first, so
    that a wrong file or class is an error before the sweep starts."""
    if isinstance(strategy, str):
        where, name = _split(strategy)
        if _is_file(where):
            # Workers may run in another folder: a file is named by its absolute path.
            where = str(Path(where).resolve())
        cls = _load_target(where, name)
        if backend == "processes":
            # The name the caller gave: a class made by a call (quorix.signals) is bound to a
            # name of the file other than its own __name__.
            return StrategyRef(target=f"{where}:{name or cls.__name__}")
        if backend == "ray" and _is_file(where):
            # A remote node need not have the file: its module travels with the class.
            from ray import cloudpickle

            cloudpickle.register_pickle_by_value(sys.modules[cls.__module__])
        return StrategyRef(cls=cls)
    if not isinstance(strategy, type):
        raise TypeError(f"strategy must be a class, \"path.py:Class\" or \"module:Class\", not "
                        f"a {type(strategy).__name__}")
    loaded_from = loaded_file(strategy)
    if loaded_from is not None and backend != "serial":
        # The module of a strategy file loaded here has a name no worker can import: the
        # workers load the file as the command does.
        return resolve(f"{loaded_from}:{strategy.__name__}", backend)
    _check_hooks(strategy, strategy.__qualname__)
    if backend == "processes":
        _check_importable(strategy)
    return StrategyRef(cls=strategy)


def _split(target: str) -> tuple[str, str | None]:
    """"where:Class" as (where, "Class"); a target without a class name as (target, None)."""
    head, colon, tail = target.rpartition(":")
    return (head, tail) if colon and head and tail.isidentifier() else (target, None)


def _is_file(where: str) -> bool:
    return where.endswith(".py") or "/" in where or os.sep in where


def _load_target(where: str, name: str | None) -> type:
    global loading
    if _is_file(where):
        loading += 1
        try:
            return load_strategy(f"{where}:{name}" if name else where)
        except StrategyTargetError as error:
            raise ValueError(str(error)) from None
        finally:
            loading -= 1
    if name is None:
        raise ValueError(f"strategy {where!r} is neither \"path.py[:Class]\" nor "
                         "\"module:Class\"")
    module = importlib.import_module(where)
    found = getattr(module, name, None)
    if not isinstance(found, type):
        raise ValueError(f"module {where} has no class {name}")
    _check_hooks(found, f"{where}:{name}")
    return found


def _check_hooks(cls: type, where: str) -> None:
    missing = missing_hooks(cls)
    if missing:
        raise TypeError(f"{where} is not a strategy: it lacks {', '.join(missing)}")


def _check_importable(cls: type) -> None:
    """Worker processes start afresh and import the class by its module and name; the class of
    an interactive session, a notebook or a function's body cannot be found that way."""
    if cls.__module__ == "__main__":
        if _top_level_class_of_main_file(cls):
            return  # the workers run the main file again, as multiprocessing does
    else:
        try:
            if pickle.loads(pickle.dumps(cls)) is cls:
                return
        except Exception:  # noqa: BLE001 - any failure means the same: not by reference
            pass
    raise ValueError(
        f"the strategy class {cls.__qualname__} is defined in {_where_defined(cls)}, which the "
        f"worker processes cannot import: give it as \"path/to/file.py:{cls.__name__}\" (or "
        f"\"module:{cls.__name__}\"), or use backend=\"serial\" or \"ray\"")


def _where_defined(cls: type) -> str:
    if "<locals>" in cls.__qualname__:
        return "a function's body"
    if cls.__module__ == "__main__":
        return "__main__ (an interactive session, a notebook or a -c command)"
    return f"module {cls.__module__}"


def _top_level_class_of_main_file(cls: type) -> bool:
    # A spawned worker runs the main file under another name, so only the classes defined at its
    # top level (not under `if __name__ == "__main__":`) exist there.
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if path is None or cls.__qualname__ != cls.__name__ or not Path(path).is_file():
        return False
    try:
        tree = ast.parse(Path(path).read_text(encoding="utf-8"))
    except (SyntaxError, UnicodeDecodeError):
        return False
    return any(isinstance(node, ast.ClassDef) and node.name == cls.__name__ for node in tree.body)
