"""The scripts of tools/: each sets up what it needs on a fresh checkout."""

import shutil
import subprocess
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def test_the_docs_build_sets_itself_up(tmp_path):
    # A checkout without .venv, whose setup.sh (a stand-in here) must be run by docs.sh itself
    # before it builds the guide with the environment it made.
    (tmp_path / "tools").mkdir()
    shutil.copy(TOOLS / "docs.sh", tmp_path / "tools" / "docs.sh")
    (tmp_path / "tools" / "setup.sh").write_text(
        'root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)\n'
        'mkdir -p "$root/.venv/bin"\n'
        'printf \'#!/bin/sh\\necho "$@" >> "%s/ran"\\n\' "$root" > "$root/.venv/bin/python"\n'
        'chmod +x "$root/.venv/bin/python"\n'
        'echo setup >> "$root/ran"\n')
    done = subprocess.run(["bash", str(tmp_path / "tools" / "docs.sh")], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    ran = (tmp_path / "ran").read_text().splitlines()
    assert ran[0] == "setup", "the environment is set up before anything else"
    assert any(line.startswith("-m mkdocs build --strict") for line in ran[1:]), ran
