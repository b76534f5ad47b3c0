#!/usr/bin/env bash
# Builds lithoscope and lithokit into a virtual environment (made once, reused)
# and runs the demo, examples/quickstart.py, against the installed lithokit;
# arguments go to the example. LITHOSCOPE_PYTHON, LITHOSCOPE_VENV and
# LITHOSCOPE_NUMPY as for scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
makeEnvironment demo "${LITHOSCOPE_NUMPY:-numpy}"
"$venv/bin/python" "$root/examples/quickstart.py" "$@"
