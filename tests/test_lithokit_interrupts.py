"""A KeyboardInterrupt stops lithokit's long native calls, which run without
the interpreter lock, at once."""

import json
import signal
import subprocess
import sys
import time

import pytest

from support.paths import ROOT
from support.timing import INTERRUPT_LATENCY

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
works = bool(lithokit.porosity_map(np.full((4, 4, 4), 100, np.uint8), 1)[0, 0, 0] == 100)
print(json.dumps({{"outcome": outcome, "caught": caught, "works": works}}))
"""

INTERRUPTED = {
    "porosity_map": "image = np.zeros((2048, 2048, 1024), np.uint8)\n"
                    "call = lambda: lithokit.porosity_map(image, 20, 32, threads=1)",
    "local_porosity": "image = np.zeros((1024, 1024, 1024), np.uint8)\n"
                      "call = lambda: lithokit.local_porosity(image, 200, count=4000, threads=1)",
    "curvatures": "from lithodev.meshes import torus\nfaces, vertices = torus(3000, 1000)\n"
                  "call = lambda: lithokit.curvatures(faces, vertices)",
}


@pytest.mark.parametrize("case", sorted(INTERRUPTED))
def test_sigint_stops_a_long_call_without_the_lock_at_once(case, tmp_path):
    script = INTERRUPT_CHILD.format(tests=str(ROOT / "tests"), setup=INTERRUPTED[case])
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, cwd=tmp_path)
    try:
        assert child.stdout.readline().strip() == "calling", child.stderr.read()
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, errors
    report = json.loads(output.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted", "the call ended before the interrupt: make it longer"
    assert report["caught"] - sent < INTERRUPT_LATENCY
    assert report["works"]
