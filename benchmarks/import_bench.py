"""Times what a new process pays before quorix does anything: `import quorix`, `quorix --help`,
`quorix run --help`, and importing the package with pyarrow and numpy (what a run ends up with).

Each figure is the best wall time of REPEATS new interpreters (`python -c ...`), less the best time
of an interpreter that imports nothing, so that the interpreter's own start-up is not counted.
Then one `-X importtime` run of `import quorix` lists the largest imports it makes directly and
one level further down, with their cumulative times.

    .venv/bin/python benchmarks/import_bench.py
"""

from __future__ import annotations

import subprocess
import sys
import time

REPEATS = 5
CASES = {
    "import quorix": "import quorix",
    "quorix --help": "import sys; from quorix.cli import main; sys.stdout = open('/dev/null', 'w');"
                     " main(['--help'])",
    "quorix run --help": "import sys; from quorix.cli import main;"
                         " sys.stdout = open('/dev/null', 'w'); main(['run', '--help'])",
    "import quorix, pyarrow, numpy": "import quorix, pyarrow, pyarrow.compute, numpy",
}


def best_of(code: str) -> float:
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        done = subprocess.run([sys.executable, "-c", code], capture_output=True)
        best = min(best, time.perf_counter() - start)
        if done.returncode != 0:  # --help ends with SystemExit(0)
            raise SystemExit(done.stderr.decode())
    return best


def largest_imports(code: str, count: int = 12) -> list[tuple[int, str]]:
    """The `count` largest cumulative import times (µs) of the modules that `code`'s imports
    import themselves, and those modules' own imports (indented as importtime does)."""
    done = subprocess.run([sys.executable, "-X", "importtime", "-c", code], capture_output=True,
                          text=True, check=True)
    rows = []
    for line in done.stderr.splitlines()[1:]:
        _, cumulative, name = line.split("|")
        depth = (len(name) - len(name.lstrip()) - 1) // 2  # importtime indents by two a level
        if depth in (1, 2):
            rows.append((int(cumulative), name.rstrip()[1:]))
    return sorted(rows, reverse=True)[:count]


def main() -> None:
    bare = best_of("pass")
    print(f"interpreter start-up: {bare * 1000:.0f} ms (taken off below)")
    for name, code in CASES.items():
        print(f"{name:32} {(best_of(code) - bare) * 1000:6.0f} ms")
    print("\n-X importtime of `import quorix`: its largest imports, two levels (cumulative):")
    for micros, name in largest_imports("import quorix"):
        print(f"  {micros / 1000:6.1f} ms  {name}")


if __name__ == "__main__":
    main()
