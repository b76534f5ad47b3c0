"""Side-by-side timings and peak memory of lithokit.curvatures.

On an icosphere of 10 242 vertices, a torus of 4 000 and one of 500 000
vertices (twice as many faces), in one run, after a warm-up call each,
interleaved in a shuffled order each round (lithodev.timing.sideBySide):
  * lithokit.curvatures(faces, vertices) with int64 faces and float64
    vertices as NumPy arrays (checks, boundary and principal curvatures
    included);
  * lithoscope.computeCurvatures with the same arrays in (uint32 faces, read
    in place, its fastest form; and the int64 faces themselves), which
    returns lists;
  * the same followed by np.array(rows), the arrays a user then needs;
  * libigl (angle defect, Voronoi mass matrix, cotangent Laplacian, principal
    curvatures by quadric fitting) and trimesh (angle defect) where installed.
Then, in fresh processes, the peak memory of each call beyond its inputs
(its result included), and what the result holds afterwards.

Usage: python bench/curvatureArrays.py [--rounds K] [--skip-memory]
"""

import os
import pathlib

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import lithokit  # noqa: E402
import lithoscope  # noqa: E402
from lithodev.curvature import peers  # noqa: E402
from lithodev.memory import childReport  # noqa: E402
from lithodev.meshes import icosphere, torus  # noqa: E402
from lithodev.timing import sideBySide, timingsThenMemory  # noqa: E402

MiB = 1 << 20
MESHES = {
    "icosphere 10k": lambda: icosphere(5),
    "torus 4k": lambda: torus(80, 50),
    "torus 500k": lambda: torus(1000, 500),
}


def timings(rounds):
    print(f"{os.cpu_count()} cores; min / median of {rounds} rounds, ms")
    for name, build in MESHES.items():
        faces, vertices = build()
        unsigned = faces.astype(np.uint32)
        functions = {
            "lithokit.curvatures": lambda: lithokit.curvatures(faces, vertices),
            "computeCurvatures (lists out)": lambda: lithoscope.computeCurvatures(unsigned, vertices),
            "computeCurvatures, int64 faces": lambda: lithoscope.computeCurvatures(faces, vertices),
            "computeCurvatures + np.array": lambda: np.array(lithoscope.computeCurvatures(unsigned, vertices)),
        }
        others, missing = peers(faces, vertices, principal=True) if len(vertices) < 100000 else ({}, [])
        functions.update(others)
        measured = sideBySide(functions, rounds=rounds)
        print(f"\n{name}: {len(vertices)} vertices, {len(faces)} faces")
        for label, timing in measured.items():
            print(f"  {label:32} {1e3 * timing.minimum:9.2f} / {1e3 * timing.median:9.2f}   "
                  f"{measured.ratio(label, 'lithokit.curvatures'):6.2f}x lithokit's")
        for line in missing:
            print("  " + line)


MEMORY_CHILD = """
import ctypes, json
import numpy as np
import lithokit, lithoscope
from lithodev.memory import resetPeak, resident
from lithodev.meshes import torus

faces, vertices = torus(1000, 500)
unsigned = faces.astype(np.uint32)
# Memory the mesh's construction freed goes back to the system first, so
# that the call's own allocations show.
ctypes.CDLL("libc.so.6").malloc_trim(0)
resetPeak()
before = resident("VmRSS")
result = lithokit.curvatures(faces, vertices) if {which!r} == "lithokit" else lithoscope.computeCurvatures(unsigned, vertices)
print(json.dumps({{"peak": resident("VmHWM") - before, "result": resident("VmRSS") - before}}))
"""


def memory():
    print("\ntorus 500k: memory of one call in a fresh process beyond its inputs, MiB")
    print(f"  {'':20} {'peak':>8} {'held after':>11}")
    for which in ("lithokit", "lithoscope"):
        report = childReport(MEMORY_CHILD.format(which=which), cwd=pathlib.Path(__file__).resolve().parent)
        print(f"  {which:20} {report['peak'] / MiB:>8.1f} {report['result'] / MiB:>11.1f}")


if __name__ == "__main__":
    timingsThenMemory(__doc__, timings, memory)
