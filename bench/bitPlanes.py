"""Timings of the bit-plane pair counts (countNonzeroPairs alone, through the
test driver tests/native/bitPlanesCheck.cpp), per kernel and team size,
beside scipy.fft computing the same shell sums of the same 0/1 field in
float64 (workers=-1, no padding: every centre keeps its box inside).

Usage: python bench/bitPlanes.py [--rounds K] [--threads T] [--quick]
"""
import argparse
import math
import os

import numpy as np

from lithodev import drivers, yardsticks
from lithodev.correlation import fftShellSums, offsetLengths
from lithodev.timing import sideBySide

KERNELS = {"portable": 0, "popcount": 1, "avx2": 2, "avx512": 3}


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
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds after a warm-up call (at least 5)")
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="'all cores' (default: cpu count)")
    parser.add_argument("--quick", action="store_true", help="only the best kernel")
    args = parser.parse_args()
    reason = drivers.missing("bitPlanesCheck")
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
    driver = yardsticks.bitPlanesDriver()
    available = [name for name, code in KERNELS.items() if driver.bitPlanesLevelExecutable(code)]
    best = [name for name, code in KERNELS.items() if code == driver.bitPlanesChosenLevel()][0]
    kernels = [best] if args.quick else available
    print(f"kernels on this CPU: {', '.join(available)} (best: {best}); clock {clock / 1e9:.2f} GHz; "
          f"{args.rounds} interleaved rounds after a warm-up call")
    rows = []
    for side, rowCount, radius in [(128, 100, 11), (256, 100, 11), (256, 1000, 35)]:
        field = np.ascontiguousarray(np.random.default_rng(side).random((side,) * 3) < 0.5, dtype=np.uint8)
        offsets = ballOffsets(radius)
        words = wordsCounted(field.shape, radius, offsets)
        functions = {}
        for kernel in kernels:
            teams = sorted({1, args.threads}) if kernel == best else [args.threads]
            if kernel == "portable" and side > 128:
                teams = [args.threads]
            for team in teams:
                functions[(kernel, team)] = (lambda kernel=kernel, team=team:
                                             bitPlanesRun(driver, field, radius, offsets, kernel, team))
        if haveFft:
            functions["scipy.fft"] = lambda: fftRun(field, radius, offsets)
        timings = sideBySide(functions, rounds=args.rounds)
        reference = timings[(kernels[0], args.threads)].result
        if haveFft:
            assert np.array_equal(np.rint(timings["scipy.fft"].result).astype(np.uint64), reference), "FFT sums differ"
        fft = timings["scipy.fft"] if haveFft else None
        for name, timing in timings.items():
            if name == "scipy.fft":
                continue
            kernel, team = name
            assert np.array_equal(timing.result, reference), f"{kernel} on {team} threads differs"
            perCycle = words / (timing.minimum * team * clock)
            rows.append((f"{side}^3 N={rowCount}", kernel, team, timing, fft, words, perCycle))
            fftText = f"FFT {fft.minimum:.4f} s -> {fft.minimum / timing.minimum:.1f}x" if fft else "no FFT"
            print(f"  {side}^3 N={rowCount} {kernel:8s} {team:2d} threads: min {timing.minimum:.4f} s, "
                  f"median {timing.median:.4f} s; {fftText}; {perCycle:.2f} words/cycle/core", flush=True)
    print()
    print("| case | kernel | threads | bit planes min / median s | scipy.fft min / median s | ratio of minima "
          "| word pairs | words/cycle/core |")
    print("|---|---|---|---|---|---|---|---|")
    for case, kernel, team, timing, fft, words, perCycle in rows:
        fftText = f"{fft.minimum:.4f} / {fft.median:.4f}" if fft else "—"
        ratio = f"{fft.minimum / timing.minimum:.1f}x" if fft else "—"
        print(f"| {case} | {kernel} | {team} | {timing.minimum:.4f} / {timing.median:.4f} | {fftText} | {ratio} | "
              f"{words:.3g} | {perCycle:.2f} |")


if __name__ == "__main__":
    main()
