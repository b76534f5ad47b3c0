#!/usr/bin/env bash
# Builds lithoscope into a fresh virtual environment and runs the test suite.
# LITHOSCOPE_PYTHON (default: CPython 3.9), LITHOSCOPE_VENV (default: .venv)
# and LITHOSCOPE_NUMPY (default: numpy) choose the interpreter, the
# environment and the NumPy release line.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
makeEnvironment "${LITHOSCOPE_NUMPY:-numpy}" pytest "pybind11==2.13.6"
cd "$root"
"$venv/bin/python" -m pytest tests -q -p no:cacheprovider
