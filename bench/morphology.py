"""Side-by-side timings of lithokit.minkowski on Boolean models of balls.

Compared, in one run, on the same uint8 image (balls of radius 8, phase
fraction about 0.5) at 256³ and 512³:
  * lithokit.minkowski (boundary "closed" and "window", every core): the 256
    exact configuration counts and the four functionals;
  * quantimpy.minkowski.functionals (single-threaded C on configuration
    histograms), when quantimpy imports (its wheels need NumPy 1.x);
  * skimage.measure.euler_number (connectivity 3: 26 for the phase);
  * one pass reading the image at memory bandwidth: every core ORs its share
    of the image's 64-bit words (the compiled yardstick readingPass, OpenMP),
    on a team of every processor and on the team OpenMP sizes to the idle
    processors of a busy host (a few threads reach the bandwidth); the faster
    is the yardstick of the counts' speed.

Every case is timed with lithodev's side-by-side timer: a warm-up call, then
rounds in shuffled order; minimum and median, and the ratio peer / lithokit
(above 1: lithokit faster). The peak resident memory of one lithokit call is
measured in a fresh process. Then minkowski_map at 256³, every 4th voxel,
with windows of 17 and 65 voxels: the same cost per point.

    python bench/morphology.py [--sizes 256 512] [--rounds K]
"""

import argparse
import math
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ctypes  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402
import scipy.ndimage  # noqa: E402
from lithodev import drivers  # noqa: E402
from lithodev.memory import childReport  # noqa: E402
from lithodev.timing import sideBySide  # noqa: E402

import lithokit  # noqa: E402

MEMORY_CHILD = """
import json, math, sys
import numpy as np
import lithokit
from lithodev.memory import resetPeak, resident
image = np.load(sys.argv[1])
lithokit.minkowski(image[:8, :8, :8])
before = resident()
resetPeak()
lithokit.minkowski(image)
print(json.dumps({"peak": resident("VmHWM") - before}))
"""


def boolean_balls(size, radius, fraction, seed=0):
    """uint8 image, 1 inside the union of balls centred at Poisson points."""
    rng = np.random.default_rng(seed)
    intensity = -math.log(1 - fraction) / (4.0 / 3.0 * math.pi * radius**3)
    centres = np.zeros((size,) * 3, bool)
    centres[tuple(rng.integers(0, size, (rng.poisson(intensity * size**3), 3)).T)] = True
    return (scipy.ndimage.distance_transform_edt(~centres) <= radius).astype(np.uint8)


def reading_pass(image, workers):
    """A function reading every byte of the image once on `workers` threads."""
    library = drivers.library("readingPass")
    library.readingPass.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int]
    library.readingPass.restype = ctypes.c_uint64
    words = image.reshape(-1).view(np.uint64)

    def read():
        return library.readingPass(words.ctypes.data, words.size, workers)

    return read


def peers(image):
    cases = {}
    try:
        from quantimpy import minkowski as quantimpy_minkowski

        quantimpy_minkowski.functionals(image[:4, :4, :4].astype(bool))
        pores = image.astype(bool)
        cases["quantimpy functionals"] = lambda: quantimpy_minkowski.functionals(pores)
    except Exception as error:  # wheels built for one NumPy ABI
        print(f"- quantimpy skipped: {type(error).__name__}: {error}")
    try:
        from skimage.measure import euler_number

        cases["skimage euler_number"] = lambda: euler_number(image, connectivity=3)
    except ImportError as error:
        print(f"- scikit-image skipped: {error}")
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[256, 512])
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    workers = os.cpu_count() or 1
    reason = drivers.missing("readingPass")
    if reason:
        raise SystemExit(f"the reading pass is the yardstick of this benchmark: {reason}")
    print(f"{workers} logical processors; load averages {os.getloadavg()}")
    for size in arguments.sizes:
        image = boolean_balls(size, radius=8.0, fraction=0.5)
        ours = lithokit.minkowski(image)
        print(f"\n### {size}³ uint8, phase fraction {ours.V_V:.3f}, S_V {ours.S_V:.4f}, "
              f"χ {ours.euler_characteristic:g}")
        passes = {f"reading pass, {workers} threads": reading_pass(image, workers),
                  "reading pass, idle processors": reading_pass(image, 0)}
        cases = {
            "lithokit minkowski": lambda: lithokit.minkowski(image),
            "lithokit minkowski, window": lambda: lithokit.minkowski(image, boundary="window"),
            **passes,
        }
        cases.update(peers(image))
        timings = sideBySide(cases, rounds=arguments.rounds)
        print(timings.table(reference="lithokit minkowski"))
        for peer in cases:
            if peer != "lithokit minkowski":
                print(f"- {peer} / lithokit minkowski: {timings.ratio(peer, 'lithokit minkowski'):.2f}× (minima), "
                      f"{timings.ratio(peer, 'lithokit minkowski', 'median'):.2f}× (medians)")
        fastest = min(passes, key=lambda name: timings[name].minimum)
        bandwidth = image.nbytes / timings[fastest].minimum / 1e9
        print(f"- bandwidth: {bandwidth:.1f} GB/s ({fastest}); the counts run at "
              f"{timings.ratio(fastest, 'lithokit minkowski'):.2f}× its speed (minima), "
              f"{timings.ratio(fastest, 'lithokit minkowski', 'median'):.2f}× (medians)")
        path = os.path.join(tempfile.gettempdir(), f"lithoscope-bench-morphology-{os.getpid()}.npy")
        np.save(path, image)
        try:
            peak = childReport(MEMORY_CHILD, path, cwd=tempfile.gettempdir())["peak"]
        finally:
            os.remove(path)
        print(f"- peak memory of one call beyond the image: {peak / 2**20:.1f} MiB, "
              f"{peak / image.size:.3f} bytes per voxel")
        print(f"- load averages after: {os.getloadavg()}")
        if size == 256:
            calls = {f"minkowski_map, half_size {h}, step 4": (lambda h=h: lithokit.minkowski_map(image, h, 4))
                     for h in (8, 32)}
            maps = sideBySide(calls, rounds=arguments.rounds)
            print(f"\n### local maps, {size}³\n")
            print(maps.table(reference="minkowski_map, half_size 8, step 4"))


if __name__ == "__main__":
    main()
