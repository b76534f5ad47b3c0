"""Time allowances of the tests. Benchmarks time with lithodev.timing."""

import os

# How soon a long call must give up after SIGINT. The sanitizers slow the
# blocks between two polls several times over, so their run allows more.
INTERRUPT_LATENCY = 2.0 if os.environ.get("LITHOSCOPE_SANITIZED") else 0.5
