"""Timings of the bit-plane pair counts (countNonzeroPairs alone, through the
test driver tests/native/bitPlanesCheck.cpp compiled here), per kernel and
team size, beside scipy.fft computing the same shell sums of the same 0/1
field in float64 (workers=-1, no padding: every centre keeps its box inside).

Usage: python bench/bitPlanes.py [--repeat K] [--threads T] [--quick]
"""
import argparse
import ctypes
import math
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import numpy as np  # noqa: E402

from support import native  # noqa: E402
from support.correlation import fftShellSums, offsetLengths  # noqa: E402
from support.paths import ROOT  # noqa: E402
from support.timing import bestTime  # noqa: E402

KERNELS = {"portable": 0, "popcount": 1, "avx2": 2, "avx512": 3}
i64, u64 = ctypes.c_int64, ctypes.c_uint64


def loadDriver(directory):
    sources = [ROOT / "tests" / "native" / "bitPlanesCheck.cpp", *sorted((ROOT / "src").glob("correlationBitPlanes*.cpp")),
               ROOT / "src" / "cpuFeatures.cpp", ROOT / "src" / "workControl.cpp"]
    # -O3 as the module is built.
    library = native.compileLibrary(sources, directory, "bitPlanesBench", openmp=True,
                                    flags=["-O3", "-I" + str(ROOT / "src")])
    library.bitPlanesCount.argtypes = [ctypes.c_void_p, i64, i64, i64, u64, i64, i64, i64, ctypes.c_void_p, i64, i64,
                                       ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    return library


def ballOffsets(radius):
    """Offsets whose float32 length is at most the radius, each with its shell."""
    d = np.arange(-radius, radius + 1)
    dz, dy, dx = [a.ravel() for a in np.meshgrid(d, d, d, indexing="ij")]
    lengths = offsetLengths(dz * dz + dy * dy + dx * dx)
    keep = lengths <= np.float32(radius)
    shells = np.unique(lengths[keep], return_inverse=True)[1]
    return np.stack([dz[keep], dy[keep], dx[keep], shells], axis=1).astype(np.int32)


def bitPlanesRun(driver, field, radius, offsets, kernel, team):
    shells = int(offsets[:, 3].max()) + 1
    pairs = np.zeros(shells, dtype=np.uint64)
    status = driver.bitPlanesCount(field.ctypes.data, *field.shape, 1, radius, radius, radius, offsets.ctypes.data,
                                   len(offsets), shells, KERNELS[kernel], team, pairs.ctypes.data)
    assert status == 0
    return pairs


def fftRun(field, radius, offsets):
    """Shell sums of centre × partner by float64 FFT correlation."""
    dz, dy, dx, shell = offsets.T
    return fftShellSums(field, radius, dz, dy, dx, shell, int(shell.max()) + 1)


def wordsCounted(shape, radius, offsets):
    """Word pairs the pass counters visit: every offset over every centre plane."""
    nz, ny, nx = (n - 2 * radius for n in shape)
    return len(offsets) * nz * math.ceil(nx / 64) * (math.ceil(ny / 8) * 8)


def clockHz():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("cpu MHz"):
                    return float(line.split(":")[1]) * 1e6
    except OSError:
        pass
    return 2.0e9


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="best of this many runs")
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="'all cores' (default: cpu count)")
    parser.add_argument("--quick", action="store_true", help="only the best kernel")
    args = parser.parse_args()
    reason = native.compilerMissing()
    if reason:
        print(f"skipped: {reason}")
        return
    try:
        import scipy.fft  # noqa: F401
        haveFft = True
    except ImportError:
        print("scipy is not installed: the FFT column is skipped")
        haveFft = False
    clock = clockHz()
    rows = []
    with tempfile.TemporaryDirectory() as directory:
        driver = loadDriver(pathlib.Path(directory))
        available = [name for name, code in KERNELS.items() if driver.bitPlanesLevelExecutable(code)]
        best = [name for name, code in KERNELS.items() if code == driver.bitPlanesChosenLevel()][0]
        kernels = [best] if args.quick else available
        print(f"kernels on this CPU: {', '.join(available)} (best: {best}); clock {clock / 1e9:.2f} GHz; "
              f"best of {args.repeat}")
        cases = [(128, 100, 11), (256, 100, 11), (256, 1000, 35)]
        for side, rowCount, radius in cases:
            field = np.ascontiguousarray(np.random.default_rng(side).random((side,) * 3) < 0.5, dtype=np.uint8)
            offsets = ballOffsets(radius)
            words = wordsCounted(field.shape, radius, offsets)
            fftTime = math.nan
            if haveFft:
                fftTime, sums = bestTime(lambda: fftRun(field, radius, offsets), repeat=args.repeat)
            reference = None
            for kernel in kernels:
                teams = sorted({1, args.threads}) if kernel == best else [args.threads]
                if kernel == "portable" and side > 128:
                    teams = [args.threads]
                for team in teams:
                    elapsed, pairs = bestTime(lambda: bitPlanesRun(driver, field, radius, offsets, kernel, team),
                                              repeat=args.repeat if team > 1 or side == 128 else 1)
                    if reference is None:
                        reference = pairs
                        if haveFft:
                            assert np.array_equal(np.rint(sums).astype(np.uint64), pairs), "FFT sums differ"
                    assert np.array_equal(pairs, reference), f"{kernel} on {team} threads differs"
                    perCycle = words / (elapsed * team * clock)
                    rows.append((f"{side}^3 N={rowCount}", kernel, team, elapsed, fftTime, words, perCycle))
                    print(f"  {side}^3 N={rowCount} {kernel:8s} {team:2d} threads: {elapsed:.4f} s, "
                          f"FFT {fftTime:.4f} s -> {fftTime / elapsed:.1f}x; {perCycle:.2f} words/cycle/core",
                          flush=True)
    print()
    print("| case | kernel | threads | bit planes s | scipy.fft s | ratio | word pairs | words/cycle/core |")
    print("|---|---|---|---|---|---|---|---|")
    for case, kernel, team, elapsed, fftTime, words, perCycle in rows:
        print(f"| {case} | {kernel} | {team} | {elapsed:.4f} | {fftTime:.4f} | {fftTime / elapsed:.1f}x | "
              f"{words:.3g} | {perCycle:.2f} |")


if __name__ == "__main__":
    main()
