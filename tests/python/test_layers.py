"""The package's layers, read from its sources: no circle of imports, the command line on top of
the libraries, and each package's private modules and names kept to itself.

The imports are read with ast, not by importing: every import of every module counts, those
inside functions and under TYPE_CHECKING included, since each says which layer a module builds
on, whenever it runs.
"""

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "src" / "quorix"
# The command line, and what runs it; nothing else may import them.
TOP = ("quorix.cli", "quorix.__main__")
# The extension module publishes its private helpers (_candle_columns, ...) to the package.
ENGINE = "quorix.__core"


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def modules() -> dict[str, Path]:
    found = {module_name(path): path for path in PACKAGE.rglob("*.py")}
    found[ENGINE] = PACKAGE / "__core.pyi"
    return found


def imports(name: str, path: Path, known: dict[str, Path]) -> list[tuple[str, str | None, int]]:
    """(module imported, name taken from it or None, line) for each import of a quorix module."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found += [(alias.name, None, node.lineno) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[:len(base) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module
            for alias in node.names:
                # `from package import module` imports the module; `from module import name`
                # takes a name from it.
                submodule = f"{source}.{alias.name}"
                found.append((submodule, None, node.lineno) if submodule in known
                             else (source, alias.name, node.lineno))
    return [(target, taken, line) for target, taken, line in found
            if target == "quorix" or target.startswith("quorix.")]


def graph() -> dict[str, list[tuple[str, str | None, int]]]:
    known = modules()
    return {name: imports(name, path, known) for name, path in known.items() if name != ENGINE}


def cycles(edges: dict[str, set[str]]) -> list[list[str]]:
    """The circles of the graph: each strongly connected set of more than one module, or a module
    that imports itself (Tarjan's algorithm, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, ())))))
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    members = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        members.append(member)
                        if member == node:
                            break
                    if len(members) > 1 or node in edges.get(node, ()):
                        found.append(sorted(members))
    return found


def in_package(module: str, package: str) -> bool:
    return module == package or module.startswith(package + ".")


def private_owner(module: str) -> str | None:
    """The package that a private module (`quorix.sweep._plan`) belongs to, None for a public
    one. Dunder modules (`__core`, `__main__`) are the package's own published parts."""
    parts = module.split(".")
    for position, part in enumerate(parts[1:], start=1):
        if part.startswith("_") and not part.startswith("__"):
            return ".".join(parts[:position])
    return None


def test_the_import_graph_has_no_cycle():
    edges = {name: {target for target, _, _ in found} for name, found in graph().items()}
    circles = cycles(edges)
    assert not circles, "circles of imports:\n" + "\n".join(map(" ".join, circles))


def test_no_library_module_imports_the_command_line():
    above = [f"{name}:{line} imports {target}"
             for name, found in graph().items() if not any(in_package(name, top) for top in TOP)
             for target, _, line in found if any(in_package(target, top) for top in TOP)]
    assert not above, "library modules that import the command line:\n" + "\n".join(above)


def test_private_modules_and_names_stay_in_their_package():
    reaching = []
    for name, found in graph().items():
        for target, taken, line in found:
            owner = private_owner(target)
            if owner is not None and not in_package(name, owner):
                reaching.append(f"{name}:{line} imports {target}, private to {owner}")
            if taken and taken.startswith("_") and not taken.startswith("__") and \
                    target != ENGINE:
                reaching.append(f"{name}:{line} takes {taken} from {target}")
    assert not reaching, "imports of another package's private parts:\n" + "\n".join(reaching)


@pytest.mark.parametrize("edges, expected", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, []),                          # a chain
    ({"a": {"b"}, "b": {"a"}}, [["a", "b"]]),                            # two import each other
    ({"a": {"a"}}, [["a"]]),                                             # one imports itself
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, [["a", "b", "c"]]),  # d only leans on it
    ({"a": {"b", "c"}, "b": {"d"}, "c": {"d"}, "d": set()}, []),         # a diamond
])
def test_cycles_finds_every_circle_and_nothing_else(edges, expected):
    assert cycles(edges) == expected
