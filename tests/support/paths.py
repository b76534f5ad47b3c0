"""Where the checkout's pieces are, for the benchmarks and examples."""

import pathlib

TESTS = pathlib.Path(__file__).resolve().parents[1]
ROOT = TESTS.parent
BENCH = ROOT / "bench"
SUPPORT = TESTS / "support"
