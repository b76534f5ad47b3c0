"""Side-by-side timings of lithokit's cluster function C2 and its lattice
directions on one Boolean model of spheres (grains, fraction about 0.4, so
that one cluster spans the box beside many small ones).

Compared, in one run:
  * cluster_probability, radial to max_distance 6 and along axis 0 to half
    the box, against the FFT form a scipy user writes: the clusters of
    scipy.ndimage.label, and for each, over its bounding box padded by the
    largest lag, the float64 autocorrelation (scipy.fft, all workers) of its
    indicator, added up per offset (its counts are checked to be lithokit's);
  * two_point_probability and cluster_probability along the body diagonal
    (1, 1, 1) beside the same along axis 0 (no peer measures directions).

Every case is timed with lithodev's side-by-side timer (a warm-up call, then
rounds in shuffled order; minimum and median, ratio peer / lithokit), and
the peak memory of one call of each in a fresh process.

    python bench/twoPointClusters.py [--size N] [--rounds K]
"""

import argparse
import math
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.fft  # noqa: E402
import scipy.ndimage  # noqa: E402
from lithodev.memory import childReport, resetPeak, resident  # noqa: E402
from lithodev.timing import sideBySide  # noqa: E402

import lithokit  # noqa: E402


def grains(size, radius=5.0, fraction=0.4, seed=0):
    """uint8 image, 1 in the grains (inside some sphere)."""
    rng = np.random.default_rng(seed)
    density = -math.log(1 - fraction) / (4.0 / 3.0 * math.pi * radius**3)
    centres = np.zeros((size,) * 3, bool)
    centres[tuple(rng.integers(0, size, (rng.poisson(density * size**3), 3)).T)] = True
    return (scipy.ndimage.distance_transform_edt(~centres) <= radius).astype(np.uint8)


def fft_cluster_pairs(image, reach):
    """Same-cluster pairs per offset (|dₐ| ≤ reach), one padded FFT per cluster."""
    labels, _ = scipy.ndimage.label(image == 1)
    table = np.zeros((2 * reach + 1,) * 3)
    for k, box in enumerate(scipy.ndimage.find_objects(labels), start=1):
        indicator = (labels[box] == k).astype(np.float64)
        shape = [n + reach for n in indicator.shape]
        spectrum = scipy.fft.rfftn(indicator, shape, workers=-1)
        auto = scipy.fft.irfftn(spectrum * spectrum.conj(), shape, workers=-1)
        # Padded by the reach, the circular lags up to it are the plain ones.
        table += auto[np.ix_(*[np.arange(-reach, reach + 1) % n for n in shape])]
    return np.rint(table).astype(np.int64)


def shells(table, reach, max_distance):
    """The radial rows of an offset table (exact float32 lengths), as lithokit bins them."""
    d = np.arange(-reach, reach + 1)
    sums = d[:, None, None] ** 2 + d[None, :, None] ** 2 + d[None, None, :] ** 2
    lengths = np.sqrt(sums.astype(np.float64)).astype(np.float32).astype(np.float64)
    kept = lengths <= max_distance
    rows, at = np.unique(lengths[kept], return_inverse=True)
    return rows, np.bincount(at, weights=table[kept], minlength=len(rows)).astype(np.int64)


CALLS = {
    "lithokit C2 radial": lambda image, size: lithokit.cluster_probability(image, 1, 6),
    "FFT per cluster, radial": lambda image, size: shells(fft_cluster_pairs(image, 6), 6, 6),
    "lithokit C2 along axis 0": lambda image, size: lithokit.cluster_probability(image, 1, size // 2 - 1, axis=0),
    "lithokit C2 along (1, 1, 1)": lambda image, size: lithokit.cluster_probability(
        image, 1, (size // 2 - 1) * math.sqrt(3), axis=(1, 1, 1)),
    "lithokit S2 along axis 0": lambda image, size: lithokit.two_point_probability(image, 1, size // 2 - 1, axis=0),
    "lithokit S2 along (1, 1, 1)": lambda image, size: lithokit.two_point_probability(
        image, 1, (size // 2 - 1) * math.sqrt(3), axis=(1, 1, 1)),
}

# The child reads the image from a file: making it (a distance transform)
# would set a peak above most calls'.
CHILD = """
import json, sys
import numpy as np
sys.path.insert(0, {bench!r})
import twoPointClusters as bench
image = np.load({path!r})
before = bench.resident()
bench.resetPeak()
bench.CALLS[{name!r}](image, {size})
print(json.dumps({{"peak": bench.resident("VmHWM") - before}}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    size = arguments.size
    image = grains(size)
    print(f"image {image.shape} uint8, grain fraction {image.mean():.3f}; load {os.getloadavg()}")
    ours = lithokit.cluster_probability(image, 1, 6)
    rows, pairs = shells(fft_cluster_pairs(image, 6), 6, 6)
    assert np.array_equal(rows, ours.distance) and np.array_equal(pairs, ours.phase_pairs)
    timings = sideBySide({name: (lambda call=call: call(image, size)) for name, call in CALLS.items()},
                         rounds=arguments.rounds)
    print(timings.table(reference="lithokit C2 radial"))
    peer, reference = "FFT per cluster, radial", "lithokit C2 radial"
    print(f"- {peer} / {reference}: {timings.ratio(peer, reference):.1f}× (minima), "
          f"{timings.ratio(peer, reference, 'median'):.1f}× (medians)")
    bench = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "grains.npy")
        np.save(path, image)
        for name in CALLS:
            peak = childReport(CHILD.format(bench=bench, path=path, size=size, name=name))["peak"]
            print(f"- peak memory of one call, {name}: {peak / 2**20:.1f} MiB")
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    sys.exit(main())
