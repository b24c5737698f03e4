#!/usr/bin/env bash
# The whole test suite: sets up the environment when needed, then runs the C++ unit tests of the
# core and the Python tests of the package.
#
#   QUORIX_SANITIZE=1   also build the C++ tests with AddressSanitizer and UBSan and run them
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
venv="$root/.venv"
export PATH="$venv/bin:$PATH"

run_cpp_tests() {
  local build="$1"; shift
  cmake -S "$root" -B "$build" -G Ninja -DQUORIX_BUILD_MODULE=OFF -DQUORIX_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$venv/bin/python" "$@" >/dev/null
  cmake --build "$build"
  ctest --test-dir "$build" --output-on-failure
}

echo "== C++ unit tests"
run_cpp_tests "$root/build/cpp" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${QUORIX_SANITIZE:-0}" = 1 ]; then
  echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  run_cpp_tests "$root/build/cpp-sanitize" -DCMAKE_BUILD_TYPE=Debug -DQUORIX_SANITIZE=ON
fi

echo "== Python tests"
cd "$root"
"$venv/bin/python" -m pytest "$@"
