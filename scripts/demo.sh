#!/usr/bin/env bash
# Builds lithoscope into a fresh virtual environment and runs the quickstart.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/findPython.sh"
python=${LITHOSCOPE_PYTHON:-$(findPython 3.9 || { echo "CPython 3.9 not found" >&2; exit 1; })}
venv=${LITHOSCOPE_VENV:-$root/.venv}

"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q numpy
"$venv/bin/python" -m pip install -q "$root"
"$venv/bin/python" "$root/examples/quickstart.py"
