"""Side-by-side timings and peak memory of computeCurvatures.

Measured in one run side by side (lithodev.timing.sideBySide: a warm-up
call, then --rounds rounds in a shuffled order; minimum and median), on a
torus of --torus × --torus vertices (twice as many faces):
  - lithoscope with int64 faces and float64 vertices as NumPy arrays, and
    with lists in;
  - the result-building floor: the same call with the same vertices and a
    single face, which builds a result of the same size;
  - the bare pybind11 conversion of the same lists in and a result of the
    same size out (devkit/yardsticks/conversionFloor.cpp), the yardstick of the
    list path;
  - with --baseline, another build of the module (for example main's) on the
    same inputs, loaded beside this one;
  - libigl (angle defect, Voronoi mass matrix, cotangent Laplacian) and
    trimesh (angle defect) on the same mesh, as ratios; a missing peer is
    skipped with a line.
On a smaller icosphere the literal O(V·F) computation
(devkit/yardsticks/literalCurvatures.cpp) checks the rows bit for bit and
gives its ratio. Peak memory is measured in fresh processes, one call each, from
the kernel's peak resident size: what the call holds at its peak beyond its
inputs and its result.

    python bench/curvatures.py                      # about two minutes
    python bench/curvatures.py --baseline ../main/.venv/lib/python3.9/site-packages/lithoscope*.so
"""

import argparse
import importlib.machinery
import importlib.util
import os
import pathlib
import tempfile

# NumPy's BLAS threads are not needed here and would compete for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import lithoscope  # noqa: E402
from lithodev import drivers, yardsticks  # noqa: E402
from lithodev.curvature import peers  # noqa: E402
from lithodev.memory import childReport  # noqa: E402
from lithodev.meshes import icosphere, torus  # noqa: E402
from lithodev.timing import sideBySide  # noqa: E402


def loadBuild(path):
    """Another build of the module, importable beside this one."""
    loader = importlib.machinery.ExtensionFileLoader("lithoscope", str(path))
    found = importlib.util.spec_from_file_location("lithoscope", str(path), loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def sameBits(rows, expected):
    rows, expected = np.asarray(rows, np.float64), np.asarray(expected, np.float64)
    nan = np.isnan(expected)
    return (rows.shape == expected.shape and np.array_equal(np.isnan(rows), nan)
            and np.array_equal(rows[~nan].view(np.uint64), expected[~nan].view(np.uint64)))


# One call in a fresh process: its peak resident size beyond what the process
# holds before the call (the inputs) and after it (the inputs and the result).
PEAK = """
import json, sys
import numpy as np
import lithoscope
from lithodev.memory import resetPeak, resident

mesh = np.load(sys.argv[1])
faces, vertices = mesh["faces"], mesh["vertices"]
if sys.argv[2] == "lists":
    faces, vertices = faces.tolist(), vertices.tolist()
before = resident("VmRSS")
resetPeak()
rows = lithoscope.computeCurvatures(faces, vertices)
print(json.dumps([resident("VmHWM") - resident("VmRSS"), resident("VmRSS") - before]))
"""


def peakExtra(meshFile, form):
    # A fixed mmap threshold makes malloc return every large block to the
    # system when it is freed, so that the resident size after the call no
    # longer counts the call's working memory.
    environment = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    extra, result = childReport(PEAK, str(meshFile), form, env=environment)
    return extra, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--torus", type=int, default=1000, help="vertices along each circle of the torus")
    parser.add_argument("--literal-level", type=int, default=5, help="icosphere level of the literal check")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds after a warm-up call (at least 5)")
    parser.add_argument("--baseline", type=pathlib.Path, help="another build of the module to time beside this one")
    parser.add_argument("--no-peers", action="store_true", help="skip libigl and trimesh")
    parser.add_argument("--gc", action="store_true", help="keep the garbage collector on while timing")
    arguments = parser.parse_args()

    faces, vertices = torus(arguments.torus, arguments.torus)
    mesh = f"torus {len(vertices)} V / {len(faces)} F"
    facesList, verticesList = faces.tolist(), vertices.tolist()
    oneFace = faces[:1].copy()
    notes = []
    with tempfile.TemporaryDirectory() as directory:
        directory = pathlib.Path(directory)
        reason = drivers.missing("conversionFloor", extension=True)
        floor = None if reason else yardsticks.conversionFloor()
        literalMissing = drivers.missing("literalCurvatures")
        literal = None if literalMissing else yardsticks.literalCurvatures()
        if reason:
            notes.append(f"pybind11 conversion floor skipped: {reason}")

        expected = lithoscope.computeCurvatures(facesList, verticesList)
        assert sameBits(lithoscope.computeCurvatures(faces, vertices), expected), "arrays differ from lists"
        functions = {
            "lithoscope, int64/float64 arrays in": lambda: lithoscope.computeCurvatures(faces, vertices),
            "result-building floor (one face, arrays)": lambda: lithoscope.computeCurvatures(oneFace, vertices),
            "lithoscope, lists in": lambda: lithoscope.computeCurvatures(facesList, verticesList),
        }
        if floor is not None:
            functions["pybind11 conversion floor (lists)"] = lambda: floor.convertOnly(facesList, verticesList)
        if arguments.baseline is not None:
            baseline = loadBuild(arguments.baseline)
            assert sameBits(baseline.computeCurvatures(faces, vertices), expected), "the baseline's rows differ"
            functions["baseline, int64/float64 arrays in"] = lambda: baseline.computeCurvatures(faces, vertices)
            functions["baseline, lists in"] = lambda: baseline.computeCurvatures(facesList, verticesList)
        if not arguments.no_peers:
            peerFunctions, missing = peers(faces, vertices)
            functions.update(peerFunctions)
            notes.extend(missing)
        timings = sideBySide(functions, rounds=arguments.rounds, collecting=arguments.gc)
        times = {name: timing.minimum for name, timing in timings.items()}

        arrays = times["lithoscope, int64/float64 arrays in"]
        print(f"\n{mesh}, {os.cpu_count()} CPUs, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
        print(timings.table(reference="lithoscope, int64/float64 arrays in"))
        print("ratios below: of the minima")
        lists = times["lithoscope, lists in"]
        print(f"\narrays / result-building floor: {arrays / times['result-building floor (one face, arrays)']:.2f}"
              " (target <= 1.25)")
        if floor is not None:
            print(f"lists / pybind11 conversion floor: {lists / times['pybind11 conversion floor (lists)']:.2f}")
        if arguments.baseline is not None:
            print(f"lists / baseline lists: {lists / times['baseline, lists in']:.2f} (target <= 1); "
                  f"arrays / baseline arrays: {arrays / times['baseline, int64/float64 arrays in']:.2f}")
        for name in times:
            if name.startswith(("libigl", "trimesh")):
                print(f"{name} / lithoscope arrays: {times[name] / arrays:.1f}x")

        if literal is not None:
            sphereFaces, sphereVertices = icosphere(arguments.literal_level)
            sphereLists = (sphereFaces.tolist(), sphereVertices.tolist())
            sphere = sideBySide({"literal": lambda: literal(sphereFaces, sphereVertices),
                                 "lists": lambda: lithoscope.computeCurvatures(*sphereLists)}, rounds=arguments.rounds)
            assert sameBits(sphere["lists"].result, sphere["literal"].result), "literal rows differ"
            print(f"icosphere level {arguments.literal_level} ({len(sphereVertices)} V): literal full scan "
                  f"min {sphere['literal'].minimum * 1e3:.0f} ms, median {sphere['literal'].median * 1e3:.0f} ms "
                  f"(no conversion) = {sphere.ratio('literal', 'lists'):.0f}x lithoscope with lists; "
                  "rows bit-identical")
        else:
            notes.append(f"literal check skipped: {literalMissing}")

        meshFile = directory / "torus.npz"
        np.savez(meshFile, faces=faces, vertices=vertices)
        budget = 48 * len(faces) + 64 * len(vertices)
        print(f"\npeak memory beyond inputs and result (one call in a fresh process; "
              f"budget 48 B/face + 64 B/vertex = {budget / 2**20:.0f} MiB)")
        for form in ["arrays", "lists"]:
            extra, result = peakExtra(meshFile, form)
            print(f"  {form:<7} {extra / 2**20:7.1f} MiB, {extra / budget:.2f} of the budget "
                  f"(= {extra / len(faces):.1f} B/face at {len(faces) / len(vertices):.0f} faces per vertex; "
                  f"result {result / 2**20:.0f} MiB)")

    for note in notes:
        print(note)
    collector = "on" if arguments.gc else "off"
    print(f"(a warm-up call, then {arguments.rounds} rounds in a shuffled order; garbage collector {collector} "
          "while timing)")


if __name__ == "__main__":
    main()
