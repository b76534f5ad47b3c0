"""Side-by-side timings and peak memory of lithoscope.porosityFieldBinary.

Compared, in one run on the same inputs:
  * a dense map (every voxel of a 160^3 image, half-size 8) against the
    scipy.ndimage.uniform_filter pair computing the same map: one filter of
    the clamped values with 255 set to 0, one of the counted-voxel mask, then
    their quotient (float32 throughout, zero outside the image);
  * the representative-volume sweep (2 000 centres x half-sizes 4, 8, ..., 64
    on 256^3) and 300 points of half-size 20 on the same image against the
    landed one-thread direct pass (devkit/yardsticks/landedPorosity.cpp,
    built beside the test drivers, never part of the module), on all cores
    and, in a child process, with OMP_NUM_THREADS=1;
  * peak extra memory, in child processes, of the dense map and of 10^6
    random points (half-sizes 0 ... 31) on a 512^3 image, against the bound
    image size + 16 bytes per point + 64 MiB.

Timings side by side (lithodev.timing.sideBySide): a warm-up call, then
--rounds rounds in a shuffled order; minimum and median, ratios of the minima.

Usage: python bench/porosity.py [--rounds K] [--skip-memory]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

from lithoscope import porosityFieldBinary
from lithodev import drivers, yardsticks
from lithodev.memory import childReport, resetPeak, resident
from lithodev.porosity import everyVoxel
from lithodev.timing import sideBySide

MiB = 1 << 20


def randomImage(size, seed=0):
    return np.random.default_rng(seed).integers(0, 256, size=(size,) * 3, dtype=np.uint8)


def denseInputs():
    image = randomImage(160)
    points = everyVoxel(image.shape)
    return image, points, np.full(len(points), 8, np.int32)


def sweepInputs(image):
    centres = np.random.default_rng(1).integers(0, image.shape[0], size=(2000, 3)).astype(np.int32)
    halfSizes = np.arange(4, 65, 4, dtype=np.int32)
    points = np.repeat(centres, len(halfSizes), axis=0)
    return points, np.tile(halfSizes, len(centres))


def fewInputs(image):
    points = np.random.default_rng(2).integers(0, image.shape[0], size=(300, 3)).astype(np.int32)
    return points, np.full(300, 20, np.int32)


def lithoscopeCall(image, points, halfSizes):
    porosity = np.empty(len(points), np.float32)
    return lambda: porosityFieldBinary(image, points, halfSizes, porosity) or porosity


def scipyPair(image, halfSize):
    from scipy import ndimage

    size = 2 * halfSize + 1

    def run():
        counted = image != 255
        values = np.where(counted, np.minimum(image, 100), 0).astype(np.float32)
        sums = ndimage.uniform_filter(values, size, output=np.float32, mode="constant", cval=0.0)
        counts = ndimage.uniform_filter(counted.astype(np.float32), size, output=np.float32, mode="constant",
                                        cval=0.0)
        return sums / counts
    return run


def dense(rounds):
    image, points, halfSizes = denseInputs()
    functions = {"lithoscope": lithoscopeCall(image, points, halfSizes)}
    try:
        import scipy  # noqa: F401
    except ImportError:
        scipy = None
    else:
        functions["scipy pair"] = scipyPair(image, 8)
    timings = sideBySide(functions, rounds=rounds)
    print(f"dense 160^3 map, h=8 ({len(points)} points)")
    print(timings.table(reference="lithoscope"))
    if scipy is None:
        print("scipy is not installed: its pair is skipped")
        return
    got = timings["lithoscope"].result.reshape(image.shape)
    print(f"scipy pair / lithoscope, minima: {timings.ratio('scipy pair', 'lithoscope'):.1f}x (target >= 8x; largest "
          f"difference of the float32 filters {np.nanmax(np.abs(got - timings['scipy pair'].result)):.2g})")


def againstLanded(rounds):
    landedCall = yardsticks.landedPorosity()
    image = randomImage(256)
    rows = []
    for name, (points, halfSizes) in [("RVE sweep 2000 x h=4..64", sweepInputs(image)),
                                      ("300 points h=20", fewInputs(image))]:
        timings = sideBySide({"lithoscope": lithoscopeCall(image, points, halfSizes),
                              "landed": landedCall(image, points, halfSizes)}, rounds=rounds)
        assert np.array_equal(timings["lithoscope"].result, timings["landed"].result, equal_nan=True)
        rows.append((name, [timings["lithoscope"].minimum, timings["lithoscope"].median],
                     [timings["landed"].minimum, timings["landed"].median]))
    return rows


def oneThreadChild(rounds):
    """The same comparisons with OMP_NUM_THREADS=1, in a child process."""
    environment = dict(os.environ, OMP_NUM_THREADS="1")
    result = subprocess.run([sys.executable, __file__, "--one-thread-child", "--rounds", str(rounds)],
                            env=environment, capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def printLanded(rows, label, targets):
    print(f"against the landed one-thread direct pass, {label} (min / median)")
    for (name, ours, landed), target in zip(rows, targets):
        print(f"  {name:<26} lithoscope {ours[0] * 1e3:9.1f} / {ours[1] * 1e3:9.1f} ms   "
              f"landed {landed[0] * 1e3:9.1f} / {landed[1] * 1e3:9.1f} ms   ratio of minima "
              f"{landed[0] / ours[0]:6.1f}x ({target})")


def peakChild(case):
    """Peak extra memory of one call, measured in this child process."""
    if case == "dense":
        image, points, halfSizes = denseInputs()
    else:
        image = randomImage(512)
        rng = np.random.default_rng(3)
        points = rng.integers(0, 512, size=(10**6, 3)).astype(np.int32)
        halfSizes = rng.integers(0, 32, size=10**6).astype(np.int32)
    porosity = np.zeros(len(points), np.float32)
    # Start the team and touch every argument before the baseline.
    porosityFieldBinary(image[:2, :2, :2], points[:1], halfSizes[:1], porosity[:1])
    resetPeak()
    before = resident()
    porosityFieldBinary(image, points, halfSizes, porosity)
    extra = resident("VmHWM") - before
    bound = image.nbytes + 16 * len(points) + 64 * MiB
    return {"extra": extra, "bound": bound}


PEAK_CHILD = """
import json, sys
from porosity import peakChild
print(json.dumps(peakChild(sys.argv[1])))
"""


def memory():
    print("peak extra memory of one call (child processes)")
    bench = os.path.dirname(os.path.abspath(__file__))
    for case, label in [("dense", "dense 160^3 map, h=8"), ("random", "10^6 random points on 512^3")]:
        figures = childReport(PEAK_CHILD, case, cwd=bench)
        verdict = "within" if figures["extra"] <= figures["bound"] else "ABOVE"
        print(f"  {label:<30} {figures['extra'] / MiB:8.1f} MiB   bound {figures['bound'] / MiB:8.1f} MiB   {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds after a warm-up call (at least 5)")
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--one-thread-child", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()

    if arguments.one_thread_child:
        print(json.dumps(againstLanded(arguments.rounds)))
        return
    print(f"{os.cpu_count()} processors, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"a warm-up call, then {arguments.rounds} interleaved rounds")
    dense(arguments.rounds)
    reason = drivers.missing("landedPorosity")
    if reason:
        print(f"landed direct pass skipped: {reason}")
    else:
        printLanded(againstLanded(arguments.rounds), "all cores", ["target >= 20x", "target >= 8x"])
        printLanded(oneThreadChild(arguments.rounds), "OMP_NUM_THREADS=1", ["", "target >= 1x"])
    if not arguments.skip_memory:
        memory()


if __name__ == "__main__":
    main()
