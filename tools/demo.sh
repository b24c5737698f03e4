#!/usr/bin/env bash
# The project's main job on its built-in example: sets up the environment when needed, then runs
# the example in examples/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
exec "$root/.venv/bin/python" "$root/examples/catalogue_tour.py"
