#!/usr/bin/env bash
# Builds lithoscope into a fresh virtual environment and runs the test suite.
# LITHOSCOPE_PYTHON (default: CPython 3.9), LITHOSCOPE_VENV (default: .venv)
# and LITHOSCOPE_NUMPY (default: numpy) choose the interpreter, the
# environment and the NumPy release line.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/findPython.sh"
python=${LITHOSCOPE_PYTHON:-$(findPython 3.9 || { echo "CPython 3.9 not found" >&2; exit 1; })}
venv=${LITHOSCOPE_VENV:-$root/.venv}

"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q "${LITHOSCOPE_NUMPY:-numpy}" pytest
"$venv/bin/python" -m pip install -q "$root"
cd "$root"
"$venv/bin/python" -m pytest tests -q -p no:cacheprovider
