"""The include graph of the core, read from the sources: no header includes itself through others,
no folder reaches back to itself through others, and the folders that the engine builds on never
include the engine's side.

    python include_graph.py CORE_FOLDER

Prints each fault and exits with 1 when there is one. Only the core's own includes
(#include "core/...") count.
"""

import graphlib
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"core/([^"]+)"', re.MULTILINE)

# Folders that must not include the listed ones: what they do is below the account and the
# engine, which use them.
FORBIDDEN = {
    "log": {"records", "engine"},
}


def includes(core: Path) -> dict[str, set[str]]:
    """Each source file of `core` (by its path under it) and the core files it includes."""
    graph = {}
    for path in sorted(core.rglob("*")):
        if path.suffix in {".h", ".cpp"}:
            graph[path.relative_to(core).as_posix()] = set(INCLUDE.findall(path.read_text()))
    return graph


def cycle(graph: dict[str, set[str]]) -> list[str] | None:
    try:
        graphlib.TopologicalSorter(graph).prepare()
    except graphlib.CycleError as error:
        return error.args[1]
    return None


def faults(core: Path) -> list[str]:
    graph = includes(core)
    found = []
    missing = sorted({target for targets in graph.values() for target in targets} - graph.keys())
    found += [f"included but not in the core: {target}" for target in missing]

    if files := cycle(graph):
        found.append("files include each other: " + " -> ".join(files))

    folders: dict[str, set[str]] = {}
    for source, targets in graph.items():
        folder = source.split("/")[0]
        edges = folders.setdefault(folder, set())
        for target in targets:
            target_folder = target.split("/")[0]
            if target_folder != folder:
                edges.add(target_folder)
            if target_folder in FORBIDDEN.get(folder, ()):
                found.append(f"{source} includes {target}")
    if chain := cycle(folders):
        found.append("folders include each other: " + " -> ".join(chain))

    # A walk that saw nothing would pass whatever the sources say.
    if not {"log", "records", "engine"} <= folders.keys():
        found.append(f"the core's folders were not found under {core}")
    return found


def main() -> int:
    found = faults(Path(sys.argv[1]))
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
