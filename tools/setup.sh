#!/usr/bin/env bash
# Prepares this checkout: a CPython 3.13, the Debian packages the C++ side and the report tests
# need, and a virtual environment in .venv with the package built and installed. Safe to run
# again: each step is skipped when its result is already there.
#
#   QUORIX_PYTHON   an interpreter to use instead of searching for one
#   QUORIX_CACHE    where a CPython built from source is kept (default ~/.cache/quorix)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
cache="${QUORIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorix}"

log() { printf '[setup] %s\n' "$*" >&2; }

is_python313() {
  [ -n "$1" ] && "$1" -c 'import sys, ssl, zlib, ctypes; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

find_python() {
  local candidate
  for candidate in "${QUORIX_PYTHON:-}" "$(command -v python3.13 || true)" \
      "$cache/python3.13/bin/python3.13"; do
    if is_python313 "$candidate"; then echo "$candidate"; return 0; fi
  done
  # An interpreter manager may keep a 3.13 that is not on PATH.
  if command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
      if is_python313 "$candidate"; then echo "$candidate"; return 0; fi
    done
  fi
  return 1
}

apt_updated=0
apt_install() {
  local missing=()
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    log "missing packages ${missing[*]} and no apt-get to install them"; return 1
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ $apt_updated -eq 0 ]; then $sudo apt-get update -qq; apt_updated=1; fi
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

python=$(find_python || true)
if [ -z "$python" ]; then
  log "no CPython 3.13 found; building one from Debian's source package into $cache"
  bash "$root/tools/build-python.sh" "$cache/python3.13"
  python=$(find_python) || { log "the built interpreter does not run"; exit 1; }
fi
log "using $python"

apt_install g++ libgtest-dev libbenchmark-dev
# Headless Chromium opens the HTML reports in the tests (and takes screenshots of them); a font
# gives its pages readable text.
apt_install chromium fonts-dejavu-core
# The optimize tests start a throw-away PostgreSQL server for a study that several processes write.
apt_install postgresql

if ! is_python313 "$venv/bin/python"; then
  rm -rf "$venv"
  "$python" -m venv "$venv"
fi
stamp="$venv/.requirements-stamp"
requirements="$root/tools/requirements-dev.txt"
if [ ! -f "$stamp" ] || ! cmp -s "$stamp" "$requirements"; then
  log "installing the development requirements"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements"
  cp "$requirements" "$stamp"
fi

if [ -d "$root/build/wheel" ]; then
  log "building and installing quorix"
else
  log "building and installing quorix: the first build compiles the C++ engine and takes a few" \
      "minutes; later runs rebuild only what changed"
fi
# No build isolation: the build links the libarrow of the pyarrow installed here, which is the
# one the module will load at run time. A fixed build folder keeps rebuilds incremental.
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --config-settings=build-dir="$root/build/wheel" \
  --config-settings=cmake.define.QUORIX_BUILD_PROBE=ON "$root"
