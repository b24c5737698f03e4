import ast
import pathlib

import quorix.__core as core
from strategies import Recorder

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "quorix" / "__core.pyi"


def stub_classes():
    tree = ast.parse(STUB.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    names.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    names.add(item.target.id)
            classes[node.name] = names
    return classes


def unpublished_classes():
    """The map and iterator classes, which Python reaches only through their instances."""
    strategy = Recorder()
    core.Backtest(lambda: strategy, None, "2024-01-01 00:00:00", "2024-01-01 00:01:00",
                  [(core.Codes.BTC_SWAP, 0, 0, 1)])
    symbols = strategy.context.symbols
    orders = symbols[core.Codes.BTC_SWAP].position.orders
    instances = [
        view for mapping in (symbols, orders)
        for view in (mapping, mapping.keys(), mapping.values(), mapping.items())
    ]
    return {type(instance).__name__: type(instance) for instance in instances}


def test_stub_describes_every_class_and_member():
    classes = stub_classes()
    unpublished = unpublished_classes()
    assert set(classes) == set(core.__all__) | set(unpublished) | {"PanicException"}
    described = {name: getattr(core, name) for name in core.__all__} | unpublished
    for name, cls in described.items():
        public = {attr for attr in vars(cls) if not attr.startswith("_")}
        declared = {attr for attr in classes[name] if not attr.startswith("_")}
        assert declared == public, name
