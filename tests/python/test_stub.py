import ast
import pathlib

import quorix.__core as core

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


def test_stub_describes_every_published_class_and_member():
    classes = stub_classes()
    assert set(classes) == set(core.__all__) | {"PanicException"}
    for name in core.__all__:
        cls = getattr(core, name)
        public = {attr for attr in vars(cls) if not attr.startswith("_")}
        declared = {attr for attr in classes[name] if not attr.startswith("_")}
        assert declared == public, name
