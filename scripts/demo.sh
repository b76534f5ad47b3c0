#!/usr/bin/env bash
# Builds lithoscope into a virtual environment (made once, reused) and runs the
# demo, examples/quickstart.py. LITHOSCOPE_PYTHON, LITHOSCOPE_VENV and
# LITHOSCOPE_NUMPY as for scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
makeEnvironment demo "${LITHOSCOPE_NUMPY:-numpy}"
"$venv/bin/python" "$root/examples/quickstart.py" "$@"
