#!/usr/bin/env bash
# Builds lithoscope into a virtual environment (made once, reused) and runs the
# test suite; arguments are passed to pytest.
# LITHOSCOPE_PYTHON (default: CPython 3.9) and LITHOSCOPE_VENV (default: .venv)
# choose the interpreter and the environment, LITHOSCOPE_NUMPY (default: numpy)
# a NumPy requirement such as numpy==1.26.*, and LITHOSCOPE_EXTRAS further
# extras to install beside "test", comma-separated (e.g. dask).
set -euo pipefail
# The C++ test drivers and yardsticks are built with the module (CMakeLists.txt).
export LITHOSCOPE_BUILD_DRIVERS=ON
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
makeEnvironment "test${LITHOSCOPE_EXTRAS:+,$LITHOSCOPE_EXTRAS}" "${LITHOSCOPE_NUMPY:-numpy}"
cd "$root"
"$venv/bin/python" -m pytest "$@"
