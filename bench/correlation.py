"""Side-by-side timings of lithoscope.computeCorrelationFunction.

Compared, in one run on the same fields:
  * scipy.fft (workers=-1, float64) computing the same shell sums by FFT
    correlation, for indicator (0/1), 8-bit integer and float fields;
  * the module's own one-thread loop order on a float field of the same shape
    (what every field cost on one thread before the exact paths, since the
    loop's cost does not depend on the values);
  * a literal nested-loop implementation with one atomic count and one
    compare-and-swap addition per pair (bench/literalCorrelation.cpp, compiled
    here into a temporary shared library, never part of the module).

Usage: python bench/correlation.py [--heavy] [--repeat K] [--threads T]
The default run takes a few minutes; --heavy adds the slow one-thread cases
on 128^3. Without scipy the FFT rows are skipped with a line.
"""
import argparse
import ctypes
import math
import os
import subprocess
import sys
import tempfile

# NumPy's BLAS threads are not needed here and would compete for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import lithoscope  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from support.correlation import fftShellSums  # noqa: E402
from support.timing import bestTime  # noqa: E402

try:
    import scipy.fft
except ImportError:
    scipy = None


def loadLiteral(directory):
    library = os.path.join(directory, "libliteralCorrelation.so")
    subprocess.run(["g++", "-O2", "-fopenmp", "-ffp-contract=off", "-shared", "-fPIC", "-o", library,
                    os.path.join(HERE, "literalCorrelation.cpp")], check=True)
    literal = ctypes.CDLL(library).literalCorrelation
    literal.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p,
                        ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32]
    literal.restype = ctypes.c_int

    def run(field, rowCount, threads):
        output = np.zeros((rowCount, 2))
        literal(field.ctypes.data, *field.shape, output.ctypes.data, rowCount, 1, threads)
        return output
    return run


def lithoscopeRun(field, rowCount, threads):
    output = np.zeros((rowCount, 2))
    lithoscope.computeCorrelationFunction(field, output, 1, threads)
    return output


def fftRun(field, rowCount):
    """The shell table by FFT correlation, for fields longer than 2r + 1 on every axis.

    The centres keep their whole box inside the field, so a circular
    correlation of the field's own size never wraps: no padding is needed.
    """
    radius = int(math.pow(rowCount, 0.5)) + 1
    while True:
        i, j, k = np.meshgrid(*[np.arange(radius + 1)] * 3, indexing="ij")
        shells = np.unique(np.sqrt((i * i + j * j + k * k).astype(np.float64)).astype(np.float32))
        shells = shells[shells <= np.float32(radius)]
        if shells.size > rowCount:
            break
        radius += 1
    d = np.arange(-radius, radius + 1)
    dz, dy, dx = [a.ravel() for a in np.meshgrid(d, d, d, indexing="ij")]
    lengths = np.sqrt((dz * dz + dy * dy + dx * dx).astype(np.float64)).astype(np.float32)
    shell = np.searchsorted(shells, lengths)
    keep = (lengths <= np.float32(radius)) & (shell < rowCount)
    dz, dy, dx, shell = dz[keep], dy[keep], dx[keep], shell[keep]

    sums = fftShellSums(field, radius, dz, dy, dx, shell, rowCount)
    centreCount = np.prod([n - 2 * radius for n in field.shape])
    # The table divides by the count rounded to float32, as the module does.
    counts = (np.bincount(shell, minlength=rowCount) * centreCount).astype(np.float32).astype(np.float64)
    return np.column_stack([shells[:rowCount].astype(np.float64), sums / counts])


def best(function, repeat, minimumTime=0.5):
    return bestTime(function, repeat=repeat, minimumTime=minimumTime)


def field(side, seed=0):
    return np.random.default_rng(seed).random((side, side, side), dtype=np.float32)


def indicatorField(side, seed=0):
    return (np.random.default_rng(seed).random((side, side, side)) < 0.4).astype(np.float32)


def byteField(side, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (side, side, side)).astype(np.float32)


def maxRelative(a, b):
    return float(np.max(np.abs(a[:, 1] - b[:, 1]) / np.abs(b[:, 1])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--heavy", action="store_true", help="add the one-thread cases on 128^3 (minutes)")
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs of the fast cases")
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="'all cores' (default: cpu count)")
    args = parser.parse_args()
    allCores, repeat = args.threads, args.repeat
    rows = []

    def report(case, ours, other, otherName, target, note=""):
        ratio = other / ours
        rows.append((case, ours, otherName, other, ratio, target, note))
        print(f"  {case}: {ours:.4f} s vs {otherName} {other:.4f} s -> {ratio:.1f}x", flush=True)

    with tempfile.TemporaryDirectory() as directory:
        literal = loadLiteral(directory)
        print(f"all cores = {allCores} threads; lithoscope and FFT: best of at least {repeat} runs; "
              "literal code and one-thread lithoscope: one run")

        def versusFft(case, data, rowCount, target):
            if scipy is None:
                print(f"  {case}: skipped, scipy is not installed")
                return
            oursTime, ours = best(lambda: lithoscopeRun(data, rowCount, allCores), repeat)
            fftTime, viaFft = best(lambda: fftRun(data, rowCount), repeat)
            report(f"{case}, all cores vs scipy.fft workers=-1", oursTime, fftTime, "scipy.fft", target,
                   f"max rel diff {maxRelative(ours, viaFft):.1e}")

        versusFft("0/1 field 128^3 N=100", indicatorField(128, 1), 100, 6)
        versusFft("0/1 field 256^3 N=100", indicatorField(256, 2), 100, 6)
        versusFft("0/1 field 256^3 N=1000", indicatorField(256, 3), 1000, 1)
        versusFft("8-bit field 128^3 N=100", byteField(128, 4), 100, 3)
        for side in (128, 192):
            versusFft(f"float field {side}^3 N=100", field(side, seed=side), 100, 0)

        # One run of the one-thread loop order serves as the yardstick of both
        # the float field's scaling and the exact path's one-thread speed.
        data = field(128, seed=128)
        allTime, _ = best(lambda: lithoscopeRun(data, 100, allCores), repeat)
        loopTime, _ = best(lambda: lithoscopeRun(data, 100, 1), 1, 0)
        report("float field 128^3 N=100, all cores vs one-thread loop order", allTime, loopTime, "loop order",
               0.6 * allCores)
        indicator = indicatorField(128, 5)
        oursTime, _ = best(lambda: lithoscopeRun(indicator, 100, 1), repeat)
        report("0/1 field 128^3 N=100, one thread vs one-thread loop order", oursTime, loopTime, "loop order", 100)

        small = field(64)
        oursTime, ours = best(lambda: lithoscopeRun(small, 30, allCores), repeat)
        literalTime, reference = best(lambda: literal(small, 30, allCores), 1, 0)
        report("64^3 N=30, all cores vs literal atomics, all cores", oursTime, literalTime, "literal", 1000,
               f"max rel diff {maxRelative(ours, reference):.1e}")

        oursTime, ours = best(lambda: lithoscopeRun(small, 30, 1), repeat)
        literalTime, reference = best(lambda: literal(small, 30, 1), 2, 0)
        report("64^3 N=30, one thread vs literal, one thread", oursTime, literalTime, "literal", 6,
               "bit-identical" if np.array_equal(ours, reference) else "DIFFERENT")

        scalingSides = (96, 128) if args.heavy else (96,)
        for side in scalingSides:
            data = field(side, seed=1)
            oneTime, one = best(lambda: lithoscopeRun(data, 100, 1), 1, 0)
            allTime, full = best(lambda: lithoscopeRun(data, 100, allCores), repeat)
            twoTime, two = best(lambda: lithoscopeRun(data, 100, 2), repeat)
            report(f"{side}^3 N=100, one thread -> {allCores} threads (ideal {allCores})", allTime, oneTime,
                   "1 thread", 0.6 * allCores, f"max rel diff {maxRelative(full, one):.1e}")
            report(f"{side}^3 N=100, 2 -> {allCores} threads, blocked scheme (ideal {allCores / 2:g})", allTime,
                   twoTime, "2 threads", 0.6 * allCores / 2,
                   "identical" if np.array_equal(full, two) else "DIFFERENT")

        large = field(160, seed=2)
        oursTime, ours = best(lambda: lithoscopeRun(large, 5000, allCores), repeat)
        literalTime, reference = best(lambda: literal(large, 5000, allCores), 1, 0)
        report("160^3 N=5000, all cores vs literal, all cores", oursTime, literalTime, "literal", 20,
               f"max rel diff {maxRelative(ours, reference):.1e}")

        if args.heavy:
            data = field(128, seed=3)
            oursTime, ours = best(lambda: lithoscopeRun(data, 100, 1), 1, 0)
            literalTime, reference = best(lambda: literal(data, 100, 1), 1, 0)
            report("128^3 N=100, one thread vs literal, one thread", oursTime, literalTime, "literal", 6,
                   "bit-identical" if np.array_equal(ours, reference) else "DIFFERENT")

    print()
    print("| case | lithoscope s | compared with | its s | ratio | target | met | note |")
    print("|---|---|---|---|---|---|---|---|")
    for case, ours, otherName, other, ratio, target, note in rows:
        met = "yes" if ratio >= target else "NO"
        print(f"| {case} | {ours:.4f} | {otherName} | {other:.4f} | {ratio:.1f}x | >= {target:g}x | {met} | {note} |")


if __name__ == "__main__":
    main()
