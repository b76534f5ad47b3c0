"""Side-by-side timings and peak memory of lithokit.porosity_map.

On a 256^3 two-phase image (30 % pore, some 255), for half-sizes 2, 8 and 20
and steps 1 and 4, in one run, after a warm-up call each, interleaved in a shuffled order each
round (lithodev.timing.sideBySide):
  * lithokit.porosity_map(image, r, step, percent=True);
  * lithoscope.porosityFieldBinary on ready-made points of the same grid
    (int32, C order; building them is not timed), the same bits checked;
  * the scipy.ndimage.uniform_filter pair that gives the same map at step 1
    (one filter of the clamped values with 255 set to 0, one of the counted
    voxels, then their quotient; float32, zero outside the image), sliced at
    step 4.
Then, in fresh processes, the peak extra memory of each call beyond the image
and its result, against the bound of 64 MiB beyond the map (the column
totals of the parts in flight included).

Usage: python bench/porosityMap.py [--rounds K] [--skip-memory]
"""

import os
import pathlib

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import lithokit  # noqa: E402
import lithoscope  # noqa: E402
from lithodev.memory import childReport  # noqa: E402
from lithodev.timing import sideBySide, timingsThenMemory  # noqa: E402

MiB = 1 << 20
SIDE = 256
HALF_SIZES = (2, 8, 20)
STEPS = (1, 4)


def testImage(side=SIDE, seed=3):
    """Pores (100) and grains (0) in blobs, a few voxels of 255, built a plane
    at a time so that no large temporary raises the process's peak."""
    rng = np.random.default_rng(seed)
    image = np.empty((side, side, side), np.uint8)
    for z in range(side):
        plane = rng.random((side, side), dtype=np.float32)
        image[z] = np.where(plane < 0.3, 100, 0)
        image[z][plane > 0.999] = 255
    return image


def gridPoints(shape, step):
    counts = [-(-n // step) for n in shape]
    return np.ascontiguousarray(np.indices(counts).reshape(3, -1).T * step, np.int32), counts


def scipyMap(image, halfSize, step):
    from scipy import ndimage

    counted = (image != 255).astype(np.float32)
    values = np.where(image == 255, 0, np.minimum(image, 100)).astype(np.float32)
    size = 2 * halfSize + 1
    window = ndimage.uniform_filter(values, size, mode="constant", cval=0.0)
    counts = ndimage.uniform_filter(counted, size, mode="constant", cval=0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (window / counts)[::step, ::step, ::step]


def timings(rounds):
    image = testImage()
    try:
        import scipy  # noqa: F401
        withScipy = True
    except ImportError:
        print("scipy not installed: its uniform_filter pair is skipped (pip install scipy)")
        withScipy = False
    print(f"{SIDE}^3 image, {os.cpu_count()} cores; min / median of {rounds} rounds, ms")
    print(f"{'r':>3} {'step':>4} {'porosity_map':>14} {'lithoscope':>14} {'scipy pair':>14} {'lithoscope / map':>17}")
    for step in STEPS:
        points, counts = gridPoints(image.shape, step)
        results = np.empty(len(points), np.float32)
        for halfSize in HALF_SIZES:
            halfSizes = np.full(len(points), halfSize, np.int32)
            functions = {
                "map": lambda: lithokit.porosity_map(image, halfSize, step, percent=True),
                "lithoscope": lambda: lithoscope.porosityFieldBinary(image, points, halfSizes, results),
            }
            if withScipy:
                functions["scipy"] = lambda: scipyMap(image, halfSize, step)
            measured = sideBySide(functions, rounds=rounds)
            same = np.array_equal(measured["map"].result.reshape(-1).view(np.uint32), results.view(np.uint32))
            assert same, "porosity_map differs from porosityFieldBinary"
            cells = [f"{1e3 * measured[name].minimum:6.1f} /{1e3 * measured[name].median:6.1f}"
                     if name in measured else "-" for name in ("map", "lithoscope", "scipy")]
            ratio = measured.ratio("lithoscope", "map")
            print(f"{halfSize:>3} {step:>4} {cells[0]:>14} {cells[1]:>14} {cells[2]:>14} {ratio:>16.1f}x")


MEMORY_CHILD = """
import json, sys
sys.path.insert(0, {bench!r})
import numpy as np
import lithokit, lithoscope
from lithodev.memory import resetPeak, resident
from porosityMap import gridPoints, testImage

image = testImage()
halfSize, step, which = {halfSize}, {step}, {which!r}
if which == "lithoscope":
    points, counts = gridPoints(image.shape, step)
    halfSizes = np.full(len(points), halfSize, np.int32)
    results = np.empty(len(points), np.float32)
    results[:] = 0
resetPeak()
before = resident("VmRSS")
if which == "map":
    result = lithokit.porosity_map(image, halfSize, step, percent=True)
    resultBytes = result.nbytes
else:
    lithoscope.porosityFieldBinary(image, points, halfSizes, results)
    resultBytes = 0
print(json.dumps({{"extra": resident("VmHWM") - before - resultBytes}}))
"""


def memory():
    bench = str(pathlib.Path(__file__).resolve().parent)
    print("\npeak extra memory beyond the image and the result (and lithoscope's ready-made points), MiB;")
    print("the bound beyond the map is 64 MiB, the column totals of the parts in flight included")
    print(f"{'r':>3} {'step':>4} {'porosity_map':>13} {'lithoscope':>11}")
    for step in STEPS:
        for halfSize in HALF_SIZES:
            extras = {}
            for which in ("map", "lithoscope"):
                script = MEMORY_CHILD.format(bench=bench, halfSize=halfSize, step=step, which=which)
                extras[which] = childReport(script, cwd=bench)["extra"]
            print(f"{halfSize:>3} {step:>4} {extras['map'] / MiB:>13.1f} {extras['lithoscope'] / MiB:>11.1f}")


if __name__ == "__main__":
    timingsThenMemory(__doc__, timings, memory)
