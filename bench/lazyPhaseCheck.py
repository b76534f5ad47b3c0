"""What the absent-phase check of a lazy porosity map and study costs.

On a 256^3 label image (labels 0-3, 30 % of label 1) as a Dask array in 128^3
chunks, under the threaded scheduler, side by side in one run
(lithodev.timing.sideBySide, interleaved rounds after a warm-up):
  * the map of half-size 8 at step 4 computed with its check (windows that
    read every voxel: whether any map value is above 0, reduced from the
    map's own blocks);
  * the map of half-size 1 at step 4 with its check (windows that skip
    voxels: whether any voxel is of the phase, reduced from the percent
    blocks the map reads);
  * each map computed without its check (removed);
  * local_porosity of half-sizes 4, 8, 16 (1000 windows each), which always
    computes the check with its totals;
and each check's share of its map (the ratio of the minima, and of the
medians).

Usage: python bench/lazyPhaseCheck.py [--rounds K] [--side N]
"""

import argparse
import os

import numpy as np

import dask
import dask.array as da
import lithokit
from lithodev.timing import sideBySide


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--side", type=int, default=256)
    arguments = parser.parse_args()
    rng = np.random.default_rng(0)
    labels = rng.choice(np.array([0, 1, 2, 3], np.uint8), size=(arguments.side,) * 3, p=[0.4, 0.3, 0.2, 0.1])
    lazy = da.from_array(labels, chunks=128)

    def checked(half_size):
        return lambda: lithokit.porosity_map(lazy, half_size, 4).compute()

    def unchecked(half_size):
        def compute():
            plain = lithokit.porosity_map(lazy, half_size, 4)
            plain.check = None
            return plain.compute()

        return compute

    def study():
        return lithokit.local_porosity(lazy, [4, 8, 16])

    maps = {"half-size 8": 8, "half-size 1": 1}
    candidates = {}
    for title, half_size in maps.items():
        candidates[f"map of {title} with the check"] = checked(half_size)
        candidates[f"map of {title} without it"] = unchecked(half_size)
    candidates["local_porosity"] = study
    with dask.config.set(scheduler="threads"):
        timings = sideBySide(candidates, rounds=arguments.rounds)
    print(f"{os.uname().nodename}, load {os.getloadavg()}")
    print(timings.table(reference="map of half-size 8 without it"))
    for title in maps:
        with_check, without = timings[f"map of {title} with the check"], timings[f"map of {title} without it"]
        assert np.array_equal(with_check.result, without.result, equal_nan=True)
        print(f"check's share of the map of {title}: min {100 * (with_check.minimum / without.minimum - 1):+.1f} %, "
              f"median {100 * (with_check.median / without.median - 1):+.1f} %")

if __name__ == "__main__":
    main()
