"""Voxels visited per second: porosityFieldBinary's direct pass against a plain
NumPy loop over the same points, measured side by side in one run.

    python bench/porosity.py [--size 256] [--points 3000] [--repeat 3]
"""
import argparse
import time

import numpy as np

from lithoscope import porosityFieldBinary


def numpyPorosity(image, points, halfSizes):
    result = np.empty(len(points), np.float32)
    d = image.shape
    for i, (centre, r) in enumerate(zip(points, halfSizes)):
        lo = [max(c - r, 0) for c in centre]
        hi = [min(c + r, n - 1) + 1 for c, n in zip(centre, d)]
        window = image[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]
        counted = window != 255
        count = np.count_nonzero(counted)
        total = int(np.minimum(window, 100)[counted].sum(dtype=np.uint64))
        with np.errstate(invalid="ignore"):
            result[i] = np.float32(total) / np.float32(count)
    return result


def windowVoxels(shape, points, halfSizes):
    lo = np.maximum(points - halfSizes[:, None], 0)
    hi = np.minimum(points + halfSizes[:, None], np.array(shape) - 1)
    return int(np.prod(np.clip(hi - lo + 1, 0, None).astype(np.int64), axis=1).sum())


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--points", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()

    rng = np.random.default_rng(0)
    shape = (arguments.size,) * 3
    image = rng.integers(0, 256, size=shape, dtype=np.uint8)
    points = rng.integers(0, arguments.size, size=(arguments.points, 3)).astype(np.int32)
    print(f"image {shape}, {arguments.points} points, best of {arguments.repeat}")
    print(f"{'half-size':>9} {'voxels':>12} {'lithoscope Mvox/s':>18} {'NumPy Mvox/s':>13} {'ratio':>7}")
    for halfSize in (2, 8, 24):
        halfSizes = np.full(arguments.points, halfSize, np.int32)
        voxels = windowVoxels(shape, points, halfSizes)
        porosity = np.empty(arguments.points, np.float32)
        direct = best(lambda: porosityFieldBinary(image, points, halfSizes, porosity), arguments.repeat)
        reference = numpyPorosity(image, points, halfSizes)
        assert np.array_equal(porosity, reference, equal_nan=True)
        loop = best(lambda: numpyPorosity(image, points, halfSizes), arguments.repeat)
        print(f"{halfSize:>9} {voxels:>12} {voxels / direct / 1e6:>18.1f} {voxels / loop / 1e6:>13.1f} "
              f"{loop / direct:>6.1f}x")


if __name__ == "__main__":
    main()
