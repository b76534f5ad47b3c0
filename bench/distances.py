"""Side-by-side timings, peak memory and accuracy of lithokit's distance maps
and local thickness.

Compared, in one run, on two pore images per size (a Boolean model of balls
of radius 8, the pores outside them, porosity about 0.4; porespy's blobs,
porosity 0.5):
  * distance_map against scipy.ndimage.distance_transform_edt (one thread,
    float64) and the edt package (float32; the uint8 labels, its fast form)
    with the same thread count;
  * local_thickness against porespy's filters.local_thickness at its default
    settings and the localthickness package (both approximate: their error
    against the exact map is reported).

Every case is timed with lithodev's side-by-side timer: a warm-up call, then
rounds in shuffled order; minimum and median are reported, and the ratio
peer / lithokit (above 1: lithokit faster). The slow peers run at the sizes
up to --scipy-up-to, --porespy-up-to and --localthickness-up-to only: their
calls take minutes beyond (porespy about a minute a call at 256³, the
localthickness package 20 s at 256³ and minutes at 512³).
Peak extra memory of one call is measured in fresh processes.

    python bench/distances.py [--sizes 128 256 512] [--rounds K] [--scipy-up-to 256] [--porespy-up-to 128]
        [--localthickness-up-to 256] [--skip-memory]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import math  # noqa: E402
import pathlib  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402
from lithodev.memory import childReport  # noqa: E402
from lithodev.timing import sideBySide  # noqa: E402

import lithokit  # noqa: E402

MiB = 2.0**20


def threads():
    limit = os.environ.get("OMP_NUM_THREADS", "")
    return int(limit) if limit.isdigit() and int(limit) > 0 else os.cpu_count() or 1


def boolean_pores(size, radius=8.0, porosity=0.4, seed=0):
    """uint8 image, 1 in the pores (outside every ball), 0 in the balls."""
    rng = np.random.default_rng(seed)
    density = -math.log(porosity) / (4.0 / 3.0 * math.pi * radius**3)
    centres = np.ones((size,) * 3, np.uint8)
    centres[tuple(rng.integers(0, size, (rng.poisson(density * size**3), 3)).T)] = 0
    return (lithokit.distance_map(centres) > radius).astype(np.uint8)


def blobs(size, seed=0):
    import porespy

    return porespy.generators.blobs(shape=[size] * 3, porosity=0.5, blobiness=1, seed=seed).astype(np.uint8)


def images(size):
    yield "Boolean model R=8", boolean_pores(size)
    try:
        yield "blobs", blobs(size)
    except ImportError:
        print("porespy missing: blobs skipped")


def report(title, timings, reference):
    print(f"\n### {title}\n")
    print(timings.table(reference=reference))
    for name in timings:
        if name != reference:
            print(f"- {name} / {reference}: {timings.ratio(name, reference):.1f}× (minima), "
                  f"{timings.ratio(name, reference, 'median'):.1f}× (medians)")


def error_line(name, approximate, exact, phase):
    """Error of a peer's map against the exact one over the phase's voxels."""
    difference = np.abs(np.asarray(approximate, np.float64)[phase] - exact[phase])
    print(f"- {name}: mean |error| {difference.mean():.4g}, max {difference.max():.4g} voxels; "
          f"{np.mean(difference <= 1e-6 * np.maximum(exact[phase], 1)):.1%} of the voxels within 1e-6 (relative), "
          f"{np.mean(difference <= 1.0):.1%} within one voxel")


def distance_cases(image, scipy_too):
    pores = image == 1
    team = threads()
    cases = {"lithokit distance_map": lambda: lithokit.distance_map(image)}
    try:
        import edt

        # Labels of uint8: the package's fast form (bool input takes several times longer).
        cases[f"edt (parallel={team}, float32)"] = lambda: edt.edt(image, parallel=team)
    except ImportError:
        print("edt missing: skipped")
    if scipy_too:
        import scipy.ndimage

        cases["scipy distance_transform_edt"] = lambda: scipy.ndimage.distance_transform_edt(pores)
    return cases


def thickness_cases(image, porespy_too, localthickness_too):
    pores = image == 1
    cases = {"lithokit local_thickness": lambda: lithokit.local_thickness(image)}
    try:
        import localthickness

        if localthickness_too:
            cases["localthickness"] = lambda: localthickness.local_thickness(pores)
    except ImportError:
        print("localthickness missing: skipped")
    if porespy_too:
        try:
            import porespy

            porespy.settings.tqdm["disable"] = True
            cases["porespy local_thickness (default)"] = lambda: porespy.filters.local_thickness(pores)
        except ImportError:
            print("porespy missing: skipped")
    return cases


def timings(sizes, rounds, scipy_up_to, porespy_up_to, localthickness_up_to):
    for size in sizes:
        for peer, limit in [("scipy", scipy_up_to), ("porespy", porespy_up_to),
                            ("localthickness", localthickness_up_to)]:
            if size > limit:
                print(f"\n{peer} skipped at {size}³ (it runs up to {limit}³)")
        for label, image in images(size):
            print(f"\n## {label}, {size}³, porosity {image.mean():.3f}")
            result = sideBySide(distance_cases(image, size <= scipy_up_to), rounds=rounds)
            report(f"distance map, {label}, {size}³", result, "lithokit distance_map")
            exact = result["lithokit distance_map"].result
            phase = image == 1
            for name in result:
                if name.startswith("scipy"):
                    print(f"- scipy equal to the bit: {np.array_equal(result[name].result, exact)}")
                elif name.startswith("edt"):
                    error_line(name, result[name].result, exact, phase)
            result = sideBySide(thickness_cases(image, size <= porespy_up_to, size <= localthickness_up_to),
                                rounds=rounds)
            report(f"local thickness, {label}, {size}³", result, "lithokit local_thickness")
            exact = result["lithokit local_thickness"].result
            for name in result:
                if name != "lithokit local_thickness":
                    error_line(name, result[name].result, exact, phase)


PEAK_CHILD = """
import json, os, sys
import numpy as np
from lithodev.memory import resetPeak, resident
image = np.load(sys.argv[2])
pores = image == 1
name = sys.argv[1]
if name == "distance_map":
    import lithokit
    call = lambda: lithokit.distance_map(image)
elif name == "local_thickness":
    import lithokit
    call = lambda: lithokit.local_thickness(image)
elif name == "edt":
    import edt
    call = lambda: edt.edt(image, parallel=os.cpu_count())
else:
    import localthickness
    call = lambda: localthickness.local_thickness(pores)
before = resident()
resetPeak()
out = call()
print(json.dumps({"extra": resident("VmHWM") - before, "output": out.nbytes}))
"""


def memory(size, localthickness_up_to):
    print(f"\n## peak extra memory of one call, Boolean model {size}³ (fresh processes)\n")
    print("| call | peak extra (MiB) | output (MiB) | beyond the output, bytes per voxel |")
    print("|---|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "image.npy"
        np.save(path, boolean_pores(size))
        voxels = size**3
        names = ["distance_map", "local_thickness", "edt"] + (["localthickness"] if size <= localthickness_up_to else [])
        for name in names:
            try:
                # Run from the scratch folder: from the checkout, `import lithokit` finds the sources.
                figures = childReport(PEAK_CHILD, name, str(path), cwd=folder)
            except Exception as error:  # a missing peer
                print(f"| {name} | skipped: {type(error).__name__} | | |")
                continue
            beyond = (figures["extra"] - figures["output"]) / voxels
            print(f"| {name} | {figures['extra'] / MiB:.0f} | {figures['output'] / MiB:.0f} | {beyond:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[128, 256, 512])
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds after a warm-up call (at least 5)")
    parser.add_argument("--scipy-up-to", type=int, default=256, help="largest size scipy runs at")
    parser.add_argument("--porespy-up-to", type=int, default=128, help="largest size porespy runs at")
    parser.add_argument("--localthickness-up-to", type=int, default=256,
                        help="largest size the localthickness package runs at")
    parser.add_argument("--skip-memory", action="store_true")
    arguments = parser.parse_args()
    print(f"{os.cpu_count()} processors, {threads()} threads, OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}; a warm-up call, then {arguments.rounds} interleaved rounds")
    with open("/proc/loadavg") as load:
        print(f"load average at the start: {' '.join(load.read().split()[:3])}")
    timings(arguments.sizes, arguments.rounds, arguments.scipy_up_to, arguments.porespy_up_to,
            arguments.localthickness_up_to)
    if not arguments.skip_memory:
        memory(max(arguments.sizes), arguments.localthickness_up_to)
    with open("/proc/loadavg") as load:
        print(f"\nload average at the end: {' '.join(load.read().split()[:3])}")


if __name__ == "__main__":
    main()
