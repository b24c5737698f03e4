import importlib
import subprocess
import sys
import textwrap

import quorix
import quorix.__core as core

PUBLISHED = [
    "LogLevel", "Mode", "Market", "Direction", "Side", "OrderStatus", "Interval", "Timer",
    "Coins", "Codes", "Volume", "Order", "DirectionPosition", "Position", "Candle", "FundingRate",
    "Symbol", "Context", "Backtest",
]


def test_all_lists_the_published_classes_in_order():
    assert core.__all__ == PUBLISHED
    for name in PUBLISHED:
        assert isinstance(getattr(core, name), type)


def test_nothing_else_is_published():
    public = {name for name in vars(core) if not name.startswith("_")}
    # The panic class is reachable for callers who catch it but is not one of the published names.
    assert public == set(PUBLISHED) | {"PanicException"}
    assert "OrderMap" not in vars(core) and "SymbolMap" not in vars(core)
    assert core.__doc__ == ""


def test_reimport_returns_the_same_module_and_classes():
    side = core.Side
    del sys.modules["quorix.__core"]
    again = importlib.import_module("quorix.__core")
    assert again is core
    assert again.Side is side


def test_package_reexports_the_module():
    assert quorix.__all__ == [*PUBLISHED, "OptimizeResult", "PanicException", "Result",
                              "Strategy", "SweepResult", "WalkForwardResult", "check_lookahead",
                              "optimize", "signals", "sweep", "walk_forward"]
    assert quorix.robustness.__name__ == "quorix.robustness"
    assert quorix.Codes is core.Codes
    assert quorix.PanicException is core.PanicException


def test_panic_exception_is_not_an_ordinary_error():
    assert quorix.PanicException.__bases__ == (BaseException,)
    assert not issubclass(quorix.PanicException, Exception)


def test_sub_interpreter_import_is_refused_and_the_first_stays_usable():
    # Runs in a child process: a refused sub-interpreter must leave the main one working.
    script = textwrap.dedent(
        """
        import _interpreters
        import quorix.__core as core
        interp = _interpreters.create("legacy")
        failure = _interpreters.run_string(interp, "import quorix.__core")
        _interpreters.destroy(interp)
        print(failure.type.__name__)
        print("sub-interpreters" in failure.msg)
        print(repr(core.Side.Buy))
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    )
    assert result.stdout.split() == ["ImportError", "True", "Side.Buy"]
