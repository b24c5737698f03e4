"""Writes the C++ header of the module's docstrings from cpp/python/docstrings.toml.

    python cmake/docstrings_header.py cpp/python/docstrings.toml build/.../docstrings.h

Each text becomes `inline constexpr char k{Class}[]` (the class) or `k{Class}_{member}`; a
method's and a constructor's text starts with CPython's text-signature block ("name(...)\\n--\\n\\n"),
which gives `__text_signature__` and `inspect.signature()`. Classes marked stub_only get nothing:
their texts live in the stub alone.
"""

import sys
import tomllib
from pathlib import Path


def literal(text: str) -> str:
    """A C++ string literal of `text`, one source line per line of text."""
    escaped = text.replace("\\", "\\\\").replace('"', '\\"')
    lines = escaped.split("\n")
    pieces = [f'"{line}\\n"' for line in lines[:-1]] + [f'"{lines[-1]}"']
    return "\n    ".join(pieces)


def with_signature(name: str, signature: str | None, doc: str) -> str:
    return doc if signature is None else f"{name}{signature}\n--\n\n{doc}"


def definitions(source: dict) -> list[str]:
    lines = []
    for cls, entry in source.items():
        if entry.get("stub_only", False):
            continue
        lines.append(f"inline constexpr char k{cls}[] =\n    "
                     f"{literal(with_signature(cls, entry.get('signature'), entry['doc']))};")
        for member, value in entry.get("members", {}).items():
            if isinstance(value, str):
                text = value
            else:
                text = with_signature(member, value["signature"], value["doc"])
            lines.append(f"inline constexpr char k{cls}_{member}[] =\n    {literal(text)};")
    return lines


def main() -> None:
    source_path, header_path = map(Path, sys.argv[1:3])
    with source_path.open("rb") as file:
        source = tomllib.load(file)
    header = "\n".join([
        f"// Generated from {source_path.name} by {Path(__file__).name}; do not edit.",
        "#pragma once",
        "",
        "namespace quorix::python::docs {",
        "",
        *definitions(source),
        "",
        "}  // namespace quorix::python::docs",
        "",
    ])
    header_path.parent.mkdir(parents=True, exist_ok=True)
    # Rewritten only when it changes, so that a rerun does not rebuild the binding.
    if not header_path.exists() or header_path.read_text(encoding="utf-8") != header:
        header_path.write_text(header, encoding="utf-8")


if __name__ == "__main__":
    main()
