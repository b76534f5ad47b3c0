"""Side-by-side timings of computeCurvatures on icospheres.

Measured in one run, interleaved, best of --repeat:
  - lithoscope with lists in and out, and with NumPy arrays in;
  - the bare pybind11 conversion of the same lists in and a result of the same
    size out (bench/conversionFloor.cpp), the floor for the list path;
  - the literal full-scan computation (bench/literalCurvatures.cpp, O(V·F),
    called on flat arrays, so without any conversion), also checked to give
    the same rows bit for bit;
  - libigl (angle defect, Voronoi mass matrix, cotangent Laplacian) and trimesh
    (angle defect) on the same mesh, for orientation.
Both C++ files are compiled here into a temporary directory.

    python bench/curvatures.py                 # a few minutes
    python bench/curvatures.py --levels 6 7 8 --literal-levels 6
"""

import argparse
import ctypes
import gc
import math
import os
import pathlib
import struct
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np

import lithoscope

HERE = pathlib.Path(__file__).resolve().parent


def icosphere(level):
    """Unit icosphere: faces (F, 3) int64 counter-clockwise from outside, vertices (V, 3)."""
    t = (1.0 + math.sqrt(5.0)) / 2.0
    vertices = np.array([[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
                         [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]])
    vertices /= np.linalg.norm(vertices, axis=1, keepdims=True)
    faces = np.array([[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
                      [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
                      [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]])
    for _ in range(level):
        edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
        unique, inverse = np.unique(edges, axis=0, return_inverse=True)
        midpoints = vertices[unique].mean(axis=1)
        midpoints /= np.linalg.norm(midpoints, axis=1, keepdims=True)
        ab, bc, ca = inverse.reshape(3, -1) + len(vertices)
        a, b, c = faces.T
        faces = np.concatenate([np.stack(corners, axis=1) for corners in
                                ([a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca])])
        vertices = np.concatenate([vertices, midpoints])
    return faces.astype(np.int64), vertices


def compile(directory):
    """Compiles the literal computation and the conversion floor side by side."""
    import pybind11

    literal = directory / "literalCurvatures.so"
    floor = directory / ("conversionFloor" + sysconfig.get_config_var("EXT_SUFFIX"))
    flags = ["g++", "-O2", "-ffp-contract=off", "-fno-fast-math", "-shared", "-fPIC", "-std=c++17"]
    jobs = [subprocess.Popen(flags + [str(HERE / "literalCurvatures.cpp"), "-o", str(literal)]),
            subprocess.Popen(flags + ["-I" + sysconfig.get_paths()["include"], "-I" + pybind11.get_include(),
                                      str(HERE / "conversionFloor.cpp"), "-o", str(floor)])]
    if any(job.wait() != 0 for job in jobs):
        sys.exit("compilation failed")
    library = ctypes.CDLL(str(literal))
    library.literalCurvatures.restype = None
    library.literalCurvatures.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32,
                                          ctypes.c_void_p]
    sys.path.insert(0, str(directory))
    import conversionFloor
    return library.literalCurvatures, conversionFloor


def literalRows(literal, faces, vertices):
    faces32 = np.ascontiguousarray(faces, dtype=np.uint32)
    vertices64 = np.ascontiguousarray(vertices, dtype=np.float64)
    rows = np.zeros((len(vertices), 3))
    literal(faces32.ctypes.data, len(faces32), vertices64.ctypes.data, len(vertices64), rows.ctypes.data)
    return rows


def sameBits(rows, expected):
    pack = lambda values: [b"nan" if math.isnan(x) else struct.pack("<d", x) for x in values]
    return all(pack(row) == pack(wanted) for row, wanted in zip(rows, expected)) and len(rows) == len(expected)


def candidates(faces, vertices, floor, withPeers):
    facesList, verticesList = faces.tolist(), vertices.tolist()
    facesUint32 = faces.astype(np.uint32)
    result = {
        "lithoscope, lists in/out": lambda: lithoscope.computeCurvatures(facesList, verticesList),
        "pybind11 conversion floor": lambda: floor.convertOnly(facesList, verticesList),
        "lithoscope, int64/float64 arrays in": lambda: lithoscope.computeCurvatures(faces, vertices),
        "lithoscope, uint32/float64 arrays in": lambda: lithoscope.computeCurvatures(facesUint32, vertices),
    }
    if withPeers:
        import igl
        import trimesh

        def iglOperators():
            igl.gaussian_curvature(vertices, faces)
            igl.massmatrix(vertices, faces, igl.MASSMATRIX_TYPE_VORONOI)
            igl.cotmatrix(vertices, faces)

        result["libigl: defect + Voronoi mass + cot Laplacian"] = iglOperators
        result["trimesh: vertex_defects"] = lambda: trimesh.Trimesh(vertices, faces, process=False).vertex_defects
    return result


def timeSideBySide(functions, repeat, collecting):
    """Best time of each, by default with the cyclic garbage collector off
    while timing (as timeit does): when a full collection falls into a call
    depends on every object the process has allocated, not on the function timed."""
    best = {name: math.inf for name in functions}
    for _ in range(repeat):
        for name, function in functions.items():
            gc.collect()
            if not collecting:
                gc.disable()
            try:
                start = time.perf_counter()
                function()
                best[name] = min(best[name], time.perf_counter() - start)
            finally:
                gc.enable()
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--levels", type=int, nargs="+", default=[5, 6, 7], help="icosphere subdivision levels")
    parser.add_argument("--literal-levels", type=int, nargs="*", default=[5, 6, 7],
                        help="levels on which the literal O(V*F) computation also runs (slow: ~V*F/1e9 s)")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--no-peers", action="store_true", help="skip libigl and trimesh")
    parser.add_argument("--gc", action="store_true", help="keep the garbage collector on while timing")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        literal, floor = compile(pathlib.Path(directory))
        table = []
        summary = []
        for level in arguments.levels:
            faces, vertices = icosphere(level)
            mesh = f"{len(vertices)} V / {len(faces)} F"
            expected = lithoscope.computeCurvatures(faces.tolist(), vertices.tolist())
            assert sameBits(lithoscope.computeCurvatures(faces, vertices), expected), "arrays differ from lists"
            functions = candidates(faces, vertices, floor, not arguments.no_peers)
            times = timeSideBySide(functions, arguments.repeat, arguments.gc)
            if level in arguments.literal_levels:
                start = time.perf_counter()
                rows = literalRows(literal, faces, vertices)
                times["literal full scan (C++, no conversion)"] = time.perf_counter() - start
                assert sameBits(rows.tolist(), expected), "literal rows differ"
            lists = times["lithoscope, lists in/out"]
            for name, seconds in times.items():
                table.append((mesh, name, seconds, seconds / lists))
            ratios = [f"lists/floor {lists / times['pybind11 conversion floor']:.2f}",
                      f"int64 arrays/lists {times['lithoscope, int64/float64 arrays in'] / lists:.2f}"]
            literalTime = times.get("literal full scan (C++, no conversion)")
            if literalTime is not None:
                floorTime = times["pybind11 conversion floor"]
                ratios.append(f"literal/lists {literalTime / lists:.0f}x, (floor + literal)/lists "
                              f"{(floorTime + literalTime) / lists:.0f}x, literal/int64 arrays "
                              f"{literalTime / times['lithoscope, int64/float64 arrays in']:.0f}x")
            summary.append(f"{mesh}: " + ", ".join(ratios))

    print(f"\n{'mesh':<22} {'implementation':<48} {'time (ms)':>11} {'/ lists':>9}")
    for mesh, name, seconds, ratio in table:
        print(f"{mesh:<22} {name:<48} {seconds * 1e3:>11.2f} {ratio:>9.2f}")
    print("\nTargets: literal/lists >= 100x; lists/floor <= 1.5; arrays/lists <= 1.")
    for line in summary:
        print(line)
    collector = "on" if arguments.gc else "off"
    print(f"(best of {arguments.repeat}, interleaved, garbage collector {collector} while timing; literal run once; "
          f"rows of literal, lists and arrays bit-identical; {os.cpu_count()} CPUs)")


if __name__ == "__main__":
    main()
