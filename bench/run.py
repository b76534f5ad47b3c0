"""lithoscope against its peers on the same inputs, measured side by side in one run.

Writes docs/benchmarks.md (tables, machine, versions) and the plot
docs/figures/benchmarks.png, and prints the tables. Needs the bench extra
(LITHOSCOPE_EXTRAS=bench bash scripts/test.sh); a peer that is not installed is reported as such.

    python bench/run.py [--rounds K] [--out DIR]

All implementations of a case are timed side by side (lithodev.timing.sideBySide):
a warm-up call each, then K rounds (at least 5) in which they take turns in a
shuffled order, so a noisy moment of the shared machine falls on all of them
alike; every row gives the minimum and the median. Ratios are peer time /
lithoscope time, of the minima: above 1, lithoscope is faster. Each peer's
result is compared with lithoscope's.
"""

import argparse
import datetime
import importlib
import math
import os
import pathlib
import platform

# The BLAS threads of NumPy are not part of any measurement here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import lithoscope  # noqa: E402
from lithodev.correlation import fftCorrelationTable, shellGeometry  # noqa: E402
from lithodev.meshes import icosphere  # noqa: E402
from lithodev.timing import sideBySide  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]

PEERS = ["numpy", "scipy", "porespy", "igl", "trimesh", "matplotlib"]
FULL_ANGLE_BIAS = 2.0 * math.pi - 6.283


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def cpuModel():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def version(module):
    if module is None:
        return "not installed"
    for attribute in ("__version__", "version"):
        value = getattr(module, attribute, None)
        if isinstance(value, str):
            return value
    try:
        from importlib import metadata

        return metadata.version({"igl": "libigl"}.get(module.__name__, module.__name__))
    except Exception:
        return "unknown"


class Case:
    """One input, several implementations of the same measurement."""

    def __init__(self, group, name, reference):
        self.group, self.name, self.reference = group, name, reference
        self.functions, self.notes, self.timings = {}, {}, {}

    def add(self, label, function, note=""):
        self.functions[label] = function
        self.notes[label] = note

    def skip(self, label, why):
        self.notes[label] = why

    def measure(self, rounds):
        self.timings = sideBySide(self.functions, rounds=rounds)
        return self


# --- porosity ---------------------------------------------------------------


def porosityCases(scipy):
    ndimage = importlib.import_module("scipy.ndimage") if scipy is not None else None
    rng = np.random.default_rng(1)
    side = 128
    image = np.where(rng.random((side,) * 3) < 0.4, 100, 0).astype(np.uint8)
    z, y, x = np.indices(image.shape)
    everyVoxel = np.stack([z.ravel(), y.ravel(), x.ravel()], axis=1).astype(np.int32)
    cases = []
    for halfSize in (2, 5):
        case = Case("porosity", f"{side}^3 uint8, every voxel a point ({everyVoxel.shape[0]:,}), half-size "
                    f"{halfSize}", "lithoscope.porosityFieldBinary")
        halfSizes = np.full(len(everyVoxel), halfSize, np.int32)
        porosity = np.empty(len(everyVoxel), np.float32)

        def ours(halfSizes=halfSizes, porosity=porosity):
            lithoscope.porosityFieldBinary(image, everyVoxel, halfSizes, porosity)
            return porosity

        case.add("lithoscope.porosityFieldBinary", ours)
        if scipy is None:
            case.skip("scipy.ndimage.uniform_filter", "scipy not installed")
        else:
            size = 2 * halfSize + 1
            values = image.astype(np.float32)
            counted = np.ones_like(values)

            # The same result: the sum over the clipped window divided by its
            # voxel count, both as box filters with zeros outside the image.
            def sameResult(values=values, counted=counted, size=size):
                total = ndimage.uniform_filter(values, size, mode="constant")
                return total / ndimage.uniform_filter(counted, size, mode="constant")

            reference = ours().reshape(image.shape)
            difference = np.max(np.abs(sameResult() - reference))
            case.add("scipy.ndimage.uniform_filter, same result (sum and count)", sameResult,
                     f"max abs diff {difference:.1e} (percent)")
            case.add("scipy.ndimage.uniform_filter, one pass (no clipping)",
                     lambda values=values, size=size: ndimage.uniform_filter(values, size, mode="constant"),
                     "differs at the border")
        cases.append(case)

    points = rng.integers(0, side, (20000, 3)).astype(np.int32)
    halfSizes = np.full(len(points), 8, np.int32)
    porosity = np.empty(len(points), np.float32)
    case = Case("porosity", f"{side}^3 uint8, 20,000 random points, half-size 8", "lithoscope.porosityFieldBinary")

    def sparse():
        lithoscope.porosityFieldBinary(image, points, halfSizes, porosity)
        return porosity

    case.add("lithoscope.porosityFieldBinary", sparse)
    if scipy is not None:
        values = image.astype(np.float32)
        counted = np.ones_like(values)

        def filteredThenPicked():
            total = ndimage.uniform_filter(values, 17, mode="constant")
            mean = total / ndimage.uniform_filter(counted, 17, mode="constant")
            return mean[points[:, 0], points[:, 1], points[:, 2]]

        difference = np.max(np.abs(filteredThenPicked() - sparse()))
        case.add("scipy.ndimage.uniform_filter of the image, then the points", filteredThenPicked,
                 f"max abs diff {difference:.1e} (percent)")
    cases.append(case)
    return cases


# --- correlation ------------------------------------------------------------


def correlationCases(scipy, porespy):
    rng = np.random.default_rng(2)
    side, rows = 128, 100
    geometry = shellGeometry(rows)
    fields = {
        "0/1 indicator": (rng.random((side,) * 3) < 0.4).astype(np.float32),
        "float32 values": rng.random((side,) * 3, dtype=np.float32),
    }
    cases = []
    for kind, field in fields.items():
        case = Case("correlation", f"{side}^3 {kind}, N = {rows} shells (r <= {geometry[1][-1]:.2f})",
                    "lithoscope.computeCorrelationFunction, all cores")
        table = np.empty((rows, 2))
        single = np.empty((rows, 2))

        def allCores(field=field, table=table):
            lithoscope.computeCorrelationFunction(field, table, 1, 0)
            return table

        def oneThread(field=field, single=single):
            lithoscope.computeCorrelationFunction(field, single, 1, 1)
            return single

        case.add("lithoscope.computeCorrelationFunction, all cores", allCores)
        means, singleMeans = allCores()[:, 1].copy(), oneThread()[:, 1]
        case.add("lithoscope.computeCorrelationFunction, 1 thread", oneThread,
                 "same bits as all cores" if np.array_equal(means, singleMeans) else
                 f"max rel diff to all cores {np.max(np.abs(singleMeans / means - 1)):.0e}")
        if scipy is None:
            case.skip("scipy.fft shell table, all cores", "scipy not installed")
        else:
            viaFft = fftCorrelationTable(field, rows, geometry)
            difference = np.max(np.abs(viaFft[:, 1] / allCores()[:, 1] - 1))
            case.add("scipy.fft shell table, all cores",
                     lambda field=field: fftCorrelationTable(field, rows, geometry),
                     f"same table, max rel diff {difference:.0e}")
        if porespy is None:
            case.skip("porespy.metrics.two_point_correlation", "porespy not installed")
        elif kind == "0/1 indicator":
            indicator = field.astype(bool)
            case.add("porespy.metrics.two_point_correlation",
                     lambda indicator=indicator: porespy.metrics.two_point_correlation(indicator),
                     "FFT, its own radial bins up to side/2")
        cases.append(case)
    return cases


# --- curvatures -------------------------------------------------------------


def iglCurvatures(igl, faces, vertices):
    """Mean curvature, Gaussian curvature and Voronoi area by libigl's operators."""
    laplacian = igl.cotmatrix(vertices, faces)
    area = igl.massmatrix(vertices, faces, igl.MASSMATRIX_TYPE_VORONOI).diagonal()
    meanNormal = (laplacian @ vertices) / (2.0 * area[:, None])
    return np.linalg.norm(meanNormal, axis=1), igl.gaussian_curvature(vertices, faces) / area, area


def curvatureCases(igl, trimesh):
    cases = []
    for level in (6, 7):
        faces, vertices = icosphere(level, 1.0)
        facesList, verticesList = faces.tolist(), vertices.tolist()
        case = Case("curvatures", f"icosphere, {len(vertices):,} vertices / {len(faces):,} faces",
                    "lithoscope.computeCurvatures, arrays in")
        case.add("lithoscope.computeCurvatures, arrays in", lambda f=faces, v=vertices: lithoscope.computeCurvatures(f, v))
        case.add("lithoscope.computeCurvatures, lists in",
                 lambda f=facesList, v=verticesList: lithoscope.computeCurvatures(f, v))
        ours = np.array(lithoscope.computeCurvatures(faces, vertices))
        # Both of the module's angle constants corrected: 6.283 for the full
        # angle, and 3.1415926 in the corner computed third in each face.
        thirdCorners = np.bincount(faces[:, 2], minlength=len(vertices))
        mean = np.abs(ours[:, 0])
        gaussian = ours[:, 1] + (FULL_ANGLE_BIAS - thirdCorners * (math.pi - 3.1415926)) / ours[:, 2]
        if igl is None:
            case.skip("libigl: cotmatrix + Voronoi massmatrix + gaussian_curvature", "libigl not installed")
        else:
            theirs = iglCurvatures(igl, faces, vertices)
            agreement = (f"H rel diff {np.max(np.abs(theirs[0] / mean - 1)):.0e}, "
                         f"K rel diff {np.max(np.abs(theirs[1] / gaussian - 1)):.0e}")
            case.add("libigl: cotmatrix + Voronoi massmatrix + gaussian_curvature",
                     lambda f=faces, v=vertices: iglCurvatures(igl, f, v), agreement)
        if trimesh is None:
            case.skip("trimesh: vertex_defects", "trimesh not installed")
        else:
            defects = trimesh.Trimesh(vertices, faces, process=False).vertex_defects
            case.add("trimesh: vertex_defects (angle deficit only)",
                     lambda f=faces, v=vertices: trimesh.Trimesh(v, f, process=False).vertex_defects,
                     f"deficit / area vs K: rel diff {np.max(np.abs(defects / ours[:, 2] / gaussian - 1)):.0e}")
        cases.append(case)
    return cases


# --- report -----------------------------------------------------------------


def tableLines(cases):
    lines = ["| input | implementation | min (ms) | median (ms) | min / lithoscope's | result |",
             "|---|---|---:|---:|---:|---|"]
    for case in cases:
        first = True
        for label, note in case.notes.items():
            timing = case.timings.get(label)
            if timing is None:
                times, ratio = "— | —", "—"
            else:
                times = f"{timing.minimum * 1e3:.1f} | {timing.median * 1e3:.1f}"
                ratio = "1" if label == case.reference else f"{case.timings.ratio(label, case.reference):.2f}"
            lines.append(f"| {case.name if first else ''} | {label} | {times} | {ratio} | {note} |")
            first = False
    return lines


def plot(cases, path, matplotlib):
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bars = []
    for case in cases:
        for label in case.functions:
            # Peers only: lithoscope's own variants are in the tables.
            if not label.startswith("lithoscope"):
                bars.append((f"{case.group}: {case.name}\n{label}", case.timings.ratio(label, case.reference)))
    figure, axes = plt.subplots(figsize=(11, 0.42 * len(bars) + 1.5), layout="constrained")
    labels, ratios = zip(*bars)
    colors = ["tab:green" if ratio >= 1 else "tab:red" for ratio in ratios]
    axes.barh(range(len(bars)), ratios, color=colors)
    axes.set_yticks(range(len(bars)), labels, fontsize=7)
    axes.invert_yaxis()
    axes.set_xscale("log")
    axes.axvline(1.0, color="black", linewidth=0.8)
    axes.set_xlabel("time of the other implementation / time of lithoscope (log; right of 1: lithoscope faster)")
    axes.set_title("lithoscope against its peers, same inputs, one run")
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per case after a warm-up call "
                        "(at least 5)")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "docs", help="where benchmarks.md goes")
    arguments = parser.parse_args()

    modules = {name: optional(name) for name in PEERS}
    started = datetime.datetime.now()
    groups = [
        ("Local porosity", porosityCases(modules["scipy"])),
        ("Two-point correlation", correlationCases(modules["scipy"], modules["porespy"])),
        ("Mesh curvatures", curvatureCases(modules["igl"], modules["trimesh"])),
    ]
    for _, cases in groups:
        for case in cases:
            print(f"{case.group}: {case.name} …", flush=True)
            case.measure(arguments.rounds)

    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    machine = [
        f"- CPU: {cpuModel()}, {cores} logical cores ({usable} usable by this process); "
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}",
        f"- Python {platform.python_version()} on {platform.system()} {platform.release()}",
        "- " + ", ".join(f"{'libigl' if name == 'igl' else name} {version(modules[name])}" for name in PEERS),
        f"- a warm-up call, then {arguments.rounds} rounds in a shuffled order; run {started:%Y-%m-%d %H:%M}, "
        f"{(datetime.datetime.now() - started).total_seconds():.0f} s",
    ]
    lines = [
        "# Benchmarks",
        "",
        "Generated by `python bench/run.py` (the peers: `LITHOSCOPE_EXTRAS=bench bash scripts/test.sh`); do not edit by hand.",
        "Every case runs all its implementations on the same input: a warm-up call each, then rounds in",
        "which they take turns in a shuffled order; each one's minimum and median are given. The ratio is",
        "the other implementation's minimum over lithoscope's: above 1, lithoscope is faster. The last",
        "column compares each result with lithoscope's.",
        "",
        "## Machine",
        "",
        *machine,
        "",
        "![speed ratios](figures/benchmarks.png)",
    ]
    for title, cases in groups:
        lines += ["", f"## {title}", "", *tableLines(cases)]
    lines += [
        "",
        "Notes:",
        "",
        "- Porosity: `scipy.ndimage.uniform_filter` runs on one thread; the same-result form filters the",
        "  values and the voxel counts, so that windows clipped by the border divide by the voxels they",
        "  hold, as `porosityFieldBinary` does. For a few points the filter still has to visit the whole image.",
        "- Correlation: the scipy.fft shell table is the exact same table (float64 FFT, within rounding);",
        "  porespy's `two_point_correlation` bins all distances up to half the side and is shown for",
        "  orientation, on the indicator only.",
        "- Curvatures: libigl's cotangent Laplacian, Voronoi mass matrix and angle defect give the same",
        "  three quantities (with exact pi); trimesh's `vertex_defects` is the angle deficit alone.",
    ]
    arguments.out.mkdir(parents=True, exist_ok=True)
    markdown = arguments.out / "benchmarks.md"
    markdown.write_text("\n".join(lines) + "\n")
    if modules["matplotlib"] is not None:
        (arguments.out / "figures").mkdir(exist_ok=True)
        plot([case for _, cases in groups for case in cases], arguments.out / "figures" / "benchmarks.png",
             modules["matplotlib"])
    print("\n".join(machine))
    for title, cases in groups:
        print(f"\n{title}\n" + "\n".join(tableLines(cases)))
    print(f"\nwritten: {markdown}")


if __name__ == "__main__":
    main()
