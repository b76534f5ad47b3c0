"""What lithokit's check that an image is segmented costs, against the
measurements it guards.

On a 300^3 label image (labels 0-3, 30 % of label 1) of uint8, int16 and
int32, the best of a few rounds of:
  * the check itself (``lithokit._checks.check_segmented``: nothing for one-byte
    types, a sample of 16384 voxels and its distinct values otherwise);
  * lithokit.porosity (one count of the phase), the radial S2 to 10 voxels and
    the porosity map of half-size 8 at step 4, each with the check inside;
and the check's share of each. Also the check of an unsegmented int16 CT-like
volume (values 0-30000), which it refuses.

Usage: python bench/segmentationCheck.py [--rounds K] [--side N]
"""

import argparse
import time

import numpy as np

import lithokit
from lithokit import _checks


def best(call, rounds):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--side", type=int, default=300)
    arguments = parser.parse_args()
    rng = np.random.default_rng(0)
    shape = (arguments.side,) * 3
    base = rng.choice(np.array([0, 1, 2, 3], np.uint8), size=shape, p=[0.4, 0.3, 0.2, 0.1])
    print(f"{'dtype':>6} {'check':>10} {'measurement':>28} {'time':>10} {'check share':>12}")
    for dtype in (np.uint8, np.int16, np.int32):
        image = base.astype(dtype)
        check = best(lambda: _checks.check_segmented(image), arguments.rounds * 4)
        for name, call in [("porosity", lambda: lithokit.porosity(image)),
                           ("radial S2 to 10", lambda: lithokit.two_point_probability(image, 1, 10.0)),
                           ("porosity map r 8 step 4", lambda: lithokit.porosity_map(image, 8, 4))]:
            seconds = best(call, arguments.rounds)
            print(f"{np.dtype(dtype).name:>6} {check * 1e3:8.3f}ms {name:>28} {seconds * 1e3:8.1f}ms "
                  f"{100 * check / seconds:11.2f}%")
    grey = rng.integers(0, 30000, size=shape).astype(np.int16)

    def refused():
        try:
            _checks.check_segmented(grey)
        except ValueError:
            return
        raise AssertionError("the grey-level volume was not refused")

    print(f"refusing an int16 grey-level volume: {best(refused, arguments.rounds * 4) * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
