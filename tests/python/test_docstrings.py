"""The module documents itself: every class, property and method outside the enumerations has
the text of cpp/python/docstrings.toml, every method a signature inspect reads, and the stub on
disk is what the generator writes from the same texts."""

import importlib
import importlib.util
import inspect
import pathlib
import pydoc
import tomllib
from types import GetSetDescriptorType

import pytest

import quorix.__core as core
from quorix import Backtest, Codes, LogLevel
from strategies import Recorder

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = tomllib.loads((ROOT / "cpp" / "python" / "docstrings.toml").read_text(encoding="utf-8"))


def documented_classes():
    """Every class the runtime documents: the published records and the two mappings."""
    strategy = Recorder()
    Backtest(lambda: strategy, None, "2024-01-01", "2024-01-01 00:01", [(Codes.BTC_SWAP, 0, 0, 1)])
    symbols = strategy.context.symbols
    maps = [symbols, symbols[Codes.BTC_SWAP].position.orders]
    published = [getattr(core, name) for name in core.__all__]
    return [cls for cls in published if not hasattr(cls, "members")] + [type(m) for m in maps]


def public_members(cls):
    return {name: value for name, value in vars(cls).items() if not name.startswith("_")}


@pytest.mark.parametrize("cls", documented_classes(), ids=lambda cls: cls.__name__)
def test_each_class_and_member_carries_its_text(cls):
    entry = DOCS[cls.__name__]
    assert not entry.get("stub_only", False)
    assert cls.__doc__ == entry["doc"] and cls.__doc__.strip()
    members = public_members(cls)
    texts = entry.get("members", {})
    # No text for a member that does not exist, and no member without a text.
    assert set(texts) == set(members), cls.__name__
    for name, value in members.items():
        text = texts[name]
        if isinstance(value, GetSetDescriptorType):
            assert isinstance(text, str) and value.__doc__ == text, name
        else:
            method = getattr(cls, name)
            assert method.__doc__ == text["doc"], name
            assert str(inspect.signature(method)) == as_inspect_shows(text["signature"]), name


def as_inspect_shows(signature):
    """A text signature as inspect renders it: `$self` is positional-only."""
    if signature.startswith("($self, /"):
        return "(self" + signature.removeprefix("($self")
    return signature.replace("($self", "(self, /", 1)


def test_enumerations_keep_empty_runtime_docstrings_and_have_stub_texts():
    for name in core.__all__:
        cls = getattr(core, name)
        if hasattr(cls, "members"):
            assert cls.__doc__ == ""
            assert DOCS[name]["stub_only"] and DOCS[name]["doc"].strip()


def test_the_backtest_signature_holds_the_real_defaults():
    signature = inspect.signature(Backtest)
    assert list(signature.parameters)[:5] == ["strategy", "params", "begin", "end", "symbols"]
    assert signature.parameters["log_level"].default == (LogLevel.Info, LogLevel.Info)
    defaults = {name: parameter.default for name, parameter in signature.parameters.items()
                if parameter.default is not inspect.Parameter.empty}
    strategy = Recorder()
    # Every default is accepted under its name, and gives the same account as leaving it out.
    Backtest(lambda: strategy, None, "2024-01-01", "2024-01-02", [], **defaults)
    given = strategy.context
    Backtest(lambda: strategy, None, "2024-01-01", "2024-01-02", [])
    left_out = strategy.context
    assert (given.cash.total, given.margin.total, given.history_size) == (
        left_out.cash.total, left_out.margin.total, left_out.history_size)


def test_help_shows_the_signature_and_the_text():
    text = inspect.getdoc(Backtest)
    rendered = pydoc.render_doc(Backtest.launche, renderer=pydoc.plaintext)
    assert text.startswith("A backtest of one strategy")
    assert "launche(self, /, progress=None)" in rendered and "Runs the backtest" in rendered


def test_the_stub_is_what_the_generator_writes():
    spec = importlib.util.spec_from_file_location("generate_stub", ROOT / "tools" / "generate_stub.py")
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    assert (ROOT / "src" / "quorix" / "__core.pyi").read_text() == generator.render()


PACKAGE_MODULES = ["quorix", "quorix.result", "quorix.data", "quorix.sweep", "quorix.report",
                   "quorix.robustness",
                   "quorix.strategy", "quorix.cli"]


def test_every_public_name_of_the_python_package_is_documented():
    missing = []
    for module_name in PACKAGE_MODULES:
        module = importlib.import_module(module_name)
        assert inspect.getdoc(module), module_name
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module_name:
                continue
            if not (inspect.isclass(value) or inspect.isfunction(value)):
                continue
            if not inspect.getdoc(value):
                missing.append(f"{module_name}.{name}")
            if inspect.isclass(value):
                for attribute, member in vars(value).items():
                    hook = attribute.startswith("__on_")
                    if attribute.startswith("_") and not hook:
                        continue
                    function = member.fget if isinstance(member, property) else member
                    if callable(function) and not function.__doc__:
                        missing.append(f"{module_name}.{name}.{attribute}")
    assert missing == []
