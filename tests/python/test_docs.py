"""The user guide (docs/*.md) and the README run: every ```python block is executed.

Each page's blocks run in order in one namespace (as `__main__`), in a fresh folder laid out like
the repository root (a copy of examples/), so that a later block sees what an earlier one
defined and wrote. A block is left out only when the line before it is an HTML comment that
starts with `<!-- skip` (a call signature, a Ray cluster); shell commands are ```sh blocks.

A ```text block right after the comment `<!-- output -->` is what the page's Python blocks since
the previous such check print, exactly (trailing spaces aside): the figures the text states are
the ones the code computes. The engine's own log lines go to the process's standard output, not
through `sys.stdout`, so they take no part in the comparison.
"""

from __future__ import annotations

import ast
import contextlib
import io
import os
import re
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PAGES = sorted(DOCS.glob("*.md"))
FENCE = re.compile(r"^(?P<indent> *)(?P<fence>```+)(?P<info>[^`]*)$")


@dataclass
class Block:
    info: str       # the fence's language, "" for none
    code: str
    line: int       # of the first line of code, counted from 1
    marker: str     # the HTML comment on the line before the fence, "" for none


def blocks(path: Path) -> list[Block]:
    """The fenced code blocks of a Markdown file, in order."""
    lines = path.read_text(encoding="utf-8").splitlines()
    found, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, fence = len(opening["indent"]), opening["fence"]
        previous = next((text.strip() for text in reversed(lines[:i]) if text.strip()), "")
        marker = previous if previous.startswith("<!--") else ""
        body, j = [], i + 1
        while j < len(lines) and lines[j].strip() != fence:
            text = lines[j]
            body.append(text[indent:] if text[:indent].strip() == "" else text.lstrip())
            j += 1
        if j == len(lines):
            raise AssertionError(f"{path.name}:{i + 1}: a code block that is never closed")
        found.append(Block(opening["info"].strip().split(" ")[0], "\n".join(body) + "\n", i + 2,
                           marker))
        i = j + 1
    return found


def is_python(block: Block) -> bool:
    return block.info in ("python", "py")


def is_skipped(block: Block) -> bool:
    return block.marker.startswith("<!-- skip")


def is_output(block: Block) -> bool:
    return block.marker == "<!-- output -->"


# The README's examples assume what `bash tools/demo.sh` leaves in the repository root (sample
# candles in data/) and the two inputs its import example names.
README_BEGIN, README_END = "2023-12-25", "2024-03-01"
README_PAIRS = ("BTC_SWAP", "PURR")


def prepare_readme(folder: Path, namespace: dict) -> None:
    sys.path.insert(0, str(folder / "examples"))
    try:
        import generate_data
    finally:
        sys.path.pop(0)
    from quorix import Codes

    pairs = [pair for pair in generate_data.SAMPLE_PAIRS if str(pair.code) in README_PAIRS]
    generate_data.generate(folder, pairs, README_BEGIN, README_END)
    # The import example's CSV and DataFrame: the sample candles of January, which agree with the
    # files on every minute, so that importing them extends nothing and changes nothing.
    import pyarrow.csv as csv
    import pyarrow.feather as feather

    for name, code in (("BTCUSDC-1m-2024.csv", Codes.BTC_SWAP), ("frame", Codes.PURR)):
        table = feather.read_table(generate_data.candle_path(folder, code)).slice(10_000, 44_640)
        if name == "frame":
            namespace["frame"] = table.to_pandas()
        else:
            csv.write_csv(table, folder / name)


@pytest.fixture
def root_copy(tmp_path, monkeypatch):
    """A folder laid out like the repository root, as the current directory. The modules a page
    imports from its examples/ are forgotten afterwards, with its changes to sys.path."""
    shutil.copytree(ROOT / "examples", tmp_path / "examples",
                    ignore=shutil.ignore_patterns("__pycache__"))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    before = set(sys.modules)
    yield tmp_path
    for name in set(sys.modules) - before:
        file = getattr(sys.modules[name], "__file__", None) or ""
        # A relative path entry ("examples") gives relative file names.
        if file.startswith(str(tmp_path)) or (file and not os.path.isabs(file)):
            del sys.modules[name]


def run_page(path: Path, folder: Path, namespace: dict) -> int:
    """Runs the page's Python blocks; returns how many ran."""
    printed = io.StringIO()
    ran = 0
    for block in blocks(path):
        shown = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path.name
        where = f"{shown}:{block.line}"
        if is_output(block):
            assert block.info == "text", f"{where}: an output block must be ```text"
            expected = [line.rstrip() for line in block.code.rstrip("\n").splitlines()]
            actual = [line.rstrip() for line in printed.getvalue().rstrip("\n").splitlines()]
            assert actual == expected, f"{where}: the page says the code prints otherwise"
            printed = io.StringIO()
            continue
        if not is_python(block) or is_skipped(block):
            continue
        # Padded so that a traceback gives the line number in the page.
        code = compile("\n" * (block.line - 1) + block.code, str(shown), "exec")
        with contextlib.redirect_stdout(printed):
            exec(code, namespace)
        ran += 1
    return ran


def pages_with_examples() -> list[Path]:
    return [page for page in PAGES
            if any(is_python(block) and not is_skipped(block) for block in blocks(page))]


@pytest.mark.parametrize("page", pages_with_examples(), ids=lambda page: page.name)
def test_guide_page_examples_run(page, root_copy):
    namespace = {"__name__": "__main__"}
    assert run_page(page, root_copy, namespace) >= 1


def test_readme_examples_run(root_copy):
    namespace = {"__name__": "__main__"}
    prepare_readme(root_copy, namespace)
    ran = run_page(ROOT / "README.md", root_copy, namespace)
    assert ran >= 4, "the README's Python examples were not found"


def test_readme_excerpts_match_their_example_files():
    """A README block introduced as "From `examples/x.py`" quotes methods of that file (shortened,
    without annotations): each method it defines is there with the same parameters, and every
    attribute of `self` it uses is one the file uses."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    checked = 0
    for block in blocks(ROOT / "README.md"):
        quoted = re.search(r"From `(examples/[\w/]+\.py)`", " ".join(lines[block.line - 6:block.line - 1]))
        if not quoted:
            continue
        source = (ROOT / quoted[1]).read_text(encoding="utf-8")
        functions = {node.name: node for node in ast.walk(ast.parse(source))
                     if isinstance(node, ast.FunctionDef)}
        used = {node.attr for node in ast.walk(ast.parse(source)) if isinstance(node, ast.Attribute)}
        for node in ast.walk(ast.parse(block.code)):
            where = f"README.md:{block.line + getattr(node, 'lineno', 1) - 1}"
            if isinstance(node, ast.FunctionDef):
                assert node.name in functions, f"{where}: no {node.name} in {quoted[1]}"
                assert ([a.arg for a in node.args.args]
                        == [a.arg for a in functions[node.name].args.args]), where
                checked += 1
            elif (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                  and node.value.id == "self"):
                assert node.attr in used, f"{where}: self.{node.attr} is not in {quoted[1]}"
    assert checked >= 1


def test_every_page_is_in_the_navigation():
    """mkdocs builds a page missing from `nav` without a warning, where no reader finds it."""
    config = (ROOT / "mkdocs.yml").read_text(encoding="utf-8")
    named = set(re.findall(r"^\s*- (?:[^:\n]+: )?([\w./-]+\.md)\s*$", config, re.MULTILINE))
    assert named == {page.name for page in PAGES}


def test_python_blocks_are_marked_python():
    """A block of Python under another language would silently never run."""
    for page in [*PAGES, ROOT / "README.md"]:
        for block in blocks(page):
            if block.info in ("", "text") and not is_output(block):
                looks_like_python = re.search(r"^(from \w[\w.]* import |import \w|def \w+\(|class \w+)",
                                              block.code, re.MULTILINE)
                assert not looks_like_python, f"{page.name}:{block.line}: Python in a ```{block.info} block"


def test_the_harness_finds_blocks_markers_and_outputs(tmp_path):
    """The extraction itself: fences, their language, the marker before them, indented blocks."""
    page = tmp_path / "page.md"
    page.write_text(
        "Text\n\n```python\nx = 1\n```\n\n<!-- skip: needs a cluster -->\n```python\nboom()\n```\n"
        "\n<!-- output -->\n```text\n1\n```\n\n- item\n\n    ```sh\n    ls\n    ```\n",
        encoding="utf-8")
    found = blocks(page)
    assert [(b.info, b.code, b.line) for b in found] == [
        ("python", "x = 1\n", 4), ("python", "boom()\n", 9), ("text", "1\n", 14), ("sh", "ls\n", 20)]
    assert [is_skipped(b) for b in found] == [False, True, False, False]
    assert [is_output(b) for b in found] == [False, False, True, False]


def test_an_output_block_that_disagrees_fails(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    page = tmp_path / "page.md"
    page.write_text("```python\nprint(2 + 2)\n```\n\n<!-- output -->\n```text\n5\n```\n",
                    encoding="utf-8")
    with pytest.raises(AssertionError, match="prints otherwise"):
        run_page(page, tmp_path, {"__name__": "__main__"})
    page.write_text("```python\nprint(2 + 2)\n```\n\n<!-- output -->\n```text\n4\n```\n",
                    encoding="utf-8")
    assert run_page(page, tmp_path, {"__name__": "__main__"}) == 1


def test_the_readme_links_to_pages_that_exist():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", readme)
    local = [target for target in targets if "://" not in target]
    assert any(target.startswith("docs/") for target in local)
    assert [target for target in local if not (ROOT / target).exists()] == []
