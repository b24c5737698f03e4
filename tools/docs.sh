#!/usr/bin/env bash
# Builds the user guide (docs/, mkdocs.yml) into site/ with MkDocs and mkdocstrings, offline
# (ruff only lays out the API reference's long signatures).
# Warnings fail the build (--strict): a broken link, a missing page or anchor, a reference to an
# object that does not exist. The examples of the pages run in tests/python/test_docs.py.
#
#   bash tools/docs.sh     sets up the environment when needed, then open site/index.html
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
# The API reference imports the package, so the guide needs the same environment as the tests.
bash "$root/tools/setup.sh"
if ! "$venv/bin/python" -c 'import mkdocs, mkdocstrings, mkdocstrings_handlers.python, ruff' 2>/dev/null; then
  echo "[docs] installing the docs extra (mkdocs, mkdocstrings[python], ruff)" >&2
  # The requirements of pyproject.toml's docs extra, without rebuilding the package itself.
  mapfile -t requirements < <("$venv/bin/python" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as file:
    print("\n".join(tomllib.load(file)["project"]["optional-dependencies"]["docs"]))
' "$root/pyproject.toml")
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${requirements[@]}"
fi
cd "$root"
# No network: the default theme ships its assets, search builds its index locally, and the API
# reference reads the package's sources and stub from src/.
"$venv/bin/python" -m mkdocs build --strict --clean --site-dir "$root/site"
