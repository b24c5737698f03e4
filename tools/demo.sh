#!/usr/bin/env bash
# The project's main job on its built-in example: sets up the environment when needed, writes the
# sample candles and the swaps' funding rates into data/ when they are not there yet, then runs a
# moving-average crossover backtest over January and February 2024 on them and writes its HTML
# report into reports/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
cd "$root"
"$root/.venv/bin/python" "$root/examples/generate_data.py" --if-missing --funding
exec "$root/.venv/bin/python" "$root/examples/moving_average.py"
