"""A KeyboardInterrupt stops lithokit's long native calls, which run without
the interpreter lock, at once."""

import pytest

from support.interrupts import assertStoppedAtOnce, interruptChild, smallTeam
from support.paths import TESTS

INTERRUPT_CHILD = """
import json, sys, time
import numpy as np
sys.path.insert(0, {tests!r})
import lithokit
{setup}
print("calling", flush=True)
try:
    call()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
caught = time.monotonic()
works = bool(lithokit.porosity_map(np.full((4, 4, 4), 100, np.uint8), 1, percent=True)[0, 0, 0] == 100)
print(json.dumps({{"outcome": outcome, "caught": caught, "works": works}}))
"""

INTERRUPTED = {
    "porosity_map": "image = np.zeros((2048, 2048, 1024), np.uint8)\n"
                    "call = lambda: lithokit.porosity_map(image, 20, 32, threads=1, percent=True)",
    "local_porosity": "image = np.zeros((1024, 1024, 1024), np.uint8)\n"
                      "call = lambda: lithokit.local_porosity(image, 200, count=4000, threads=1, percent=True)",
    "curvatures": "from lithodev.meshes import torus\nfaces, vertices = torus(3000, 1000)\n"
                  "call = lambda: lithokit.curvatures(faces, vertices)",
    "minkowski": "image = np.zeros((2048, 2048, 1024), np.uint8)\n"
                 "call = lambda: lithokit.minkowski(image, threads=1)",
    "minkowski_map": "image = np.zeros((256, 1024, 1024), np.uint8)\n"
                     "call = lambda: lithokit.minkowski_map(image, 40, 8, threads=1)",
}


@pytest.mark.parametrize("case", sorted(INTERRUPTED))
def test_sigint_stops_a_long_call_without_the_lock_at_once(case, tmp_path):
    script = INTERRUPT_CHILD.format(tests=str(TESTS), setup=INTERRUPTED[case])
    # curvatures runs on OpenMP's default team: two threads, whatever the machine.
    report = assertStoppedAtOnce(interruptChild(script, ready="calling", delay=0.3, timeout=30, cwd=tmp_path,
                                                env=smallTeam()))
    assert report["works"]
