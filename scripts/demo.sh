#!/usr/bin/env bash
# Builds lithoscope into a fresh virtual environment and runs the quickstart.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"
makeEnvironment numpy
"$venv/bin/python" "$root/examples/quickstart.py"
