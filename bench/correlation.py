"""Side-by-side timings of lithoscope.computeCorrelationFunction.

Compared, in one run on the same fields:
  * scipy.fft (workers=-1, float64) computing the same shell table by FFT
    correlation (lithodev.correlation), for indicator (0/1), 8-bit and 16-bit integer
    and float fields;
  * the module's own one-thread loop order on a float field of the same shape
    (what every field cost on one thread before the exact paths, since the
    loop's cost does not depend on the values);
  * a literal nested-loop implementation with one atomic count and one
    compare-and-swap addition per pair (devkit/yardsticks/literalCorrelation.cpp,
    built beside the test drivers, never part of the module);
  * the module against itself: the time per centre of steps 2 and 3 against
    step 1 (float fields), steps 2 and 3 against step 1 in absolute time
    (exact fields), and the spread of a short call's times with threadCount 0.

Every comparison is timed side by side (lithodev.timing.sideBySide): a
warm-up call, then --rounds rounds in a shuffled order; minimum and median
are reported, the ratio of the minima is checked against the target.

Usage: python bench/correlation.py [--heavy] [--large] [--rounds K] [--threads T]
The default run takes several minutes; --heavy adds the slow one-thread cases
on 128^3; --large adds 0/1 fields of 512^3 against scipy.fft (about 6 GB for
the FFT) and one call on a 1024^3 0/1 field at N = 3000 in a fresh process,
its time and peak memory (about 12 GB; the FFT of the whole field does not fit
beside it). Run --large alone on the machine, e.g. under
`flock /tmp/bigmem.lock`. Without scipy the FFT rows are skipped with a line,
without the built yardstick the literal rows.
"""
import argparse
import os
import subprocess
import sys

# NumPy's BLAS threads are not needed here and would compete for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import lithoscope  # noqa: E402
from lithodev import drivers, yardsticks  # noqa: E402
from lithodev.correlation import fftCorrelationTable, shellGeometry  # noqa: E402
from lithodev.timing import sideBySide  # noqa: E402

try:
    import scipy.fft  # noqa: F401
except ImportError:
    scipy = None


def lithoscopeRun(field, rowCount, threads, step=1):
    output = np.zeros((rowCount, 2))
    lithoscope.computeCorrelationFunction(field, output, step, threads)
    return output


def field(side, seed=0):
    return np.random.default_rng(seed).random((side, side, side), dtype=np.float32)


def indicatorField(side, seed=0):
    return (np.random.default_rng(seed).random((side, side, side)) < 0.4).astype(np.float32)


def byteField(side, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (side, side, side)).astype(np.float32)


def sixteenBitField(side, seed=0):
    return np.random.default_rng(seed).integers(0, 65536, (side, side, side)).astype(np.float32)


def maxRelative(a, b):
    return float(np.max(np.abs(a[:, 1] - b[:, 1]) / np.abs(b[:, 1])))


LARGE_CALL = """
import sys, time
import numpy as np, lithoscope
side, rowCount = int(sys.argv[1]), int(sys.argv[2])
field = np.empty((side, side, side), np.float32)
rng = np.random.default_rng(8)
for z in range(side):
    field[z] = rng.random((side, side), dtype=np.float32) < 0.4


def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM"))


with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = peak()
output = np.zeros((rowCount, 2))
start = time.perf_counter()
lithoscope.computeCorrelationFunction(field, output, 1, 0)
seconds = time.perf_counter() - start
extra = peak() - before
print(f"{seconds:.2f} {extra} {field.nbytes}")
"""


def largeCall(side, rowCount):
    """One call on a 0/1 field in a fresh process: its time and the peak
    memory beyond the field's (the resident high-water mark, reset once the
    field is made)."""
    result = subprocess.run([sys.executable, "-c", LARGE_CALL, str(side), str(rowCount)], capture_output=True,
                            text=True)
    if result.returncode != 0:
        return f"  0/1 field {side}^3 N={rowCount}: the process ended with status {result.returncode} {result.stderr}"
    seconds, extra, fieldBytes = result.stdout.split()
    return (f"  0/1 field {side}^3 N={rowCount}, one call on all cores: {seconds} s, peak memory beyond the field "
            f"{int(extra) / 2**30:.2f} GiB = {int(extra) / int(fieldBytes):.2f}x its float32 bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--heavy", action="store_true", help="add the one-thread cases on 128^3 (minutes)")
    parser.add_argument("--large", action="store_true", help="add 512^3 and 1024^3 0/1 fields (about 12 GB)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds after a warm-up call (at least 5)")
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="'all cores' (default: cpu count)")
    args = parser.parse_args()
    allCores, rounds = args.threads, args.rounds
    literal = None if drivers.missing("literalCorrelation") else yardsticks.literalCorrelation()
    rows = []

    def compare(case, ours, other, otherName, target, note=lambda ours, other: ""):
        """Times `ours` and `other` side by side and records the ratio of their minima."""
        timings = sideBySide({"ours": ours, otherName: other}, rounds=rounds)
        mine, theirs = timings["ours"], timings[otherName]
        ratio = theirs.minimum / mine.minimum
        rows.append((case, mine, otherName, theirs, ratio, target, note(mine.result, theirs.result)))
        print(f"  {case}: min {mine.minimum:.4f} s (median {mine.median:.4f}) vs {otherName} "
              f"min {theirs.minimum:.4f} s (median {theirs.median:.4f}) -> {ratio:.1f}x", flush=True)

    print(f"all cores = {allCores} threads; every comparison: a warm-up call, then {rounds} interleaved rounds")
    if scipy is None:
        print("  scipy is not installed: the FFT comparisons are skipped")
    if literal is None:
        print(f"  literal comparisons skipped: {drivers.missing('literalCorrelation')}")

    # First, while this process holds no large arrays.
    largeLine = largeCall(1024, 3000) if args.large else None
    if largeLine:
        print(largeLine, flush=True)

    def versusFft(case, data, rowCount, target):
        if scipy is None:
            return
        # The shells and offsets depend on N alone: made once, outside the timing.
        geometry = shellGeometry(rowCount)
        compare(f"{case}, all cores vs scipy.fft workers=-1", lambda: lithoscopeRun(data, rowCount, allCores),
                lambda: fftCorrelationTable(data, rowCount, geometry), "scipy.fft", target,
                lambda ours, other: f"max rel diff {maxRelative(ours, other):.1e}")

    versusFft("0/1 field 128^3 N=100", indicatorField(128, 1), 100, 6)
    versusFft("0/1 field 256^3 N=100", indicatorField(256, 2), 100, 6)
    versusFft("0/1 field 256^3 N=1000", indicatorField(256, 3), 1000, 2)
    versusFft("0/1 field 256^3 N=3000", indicatorField(256, 6), 3000, 2)
    if args.large:
        versusFft("0/1 field 512^3 N=1000", indicatorField(512, 7), 1000, 2)
    versusFft("8-bit field 128^3 N=100", byteField(128, 4), 100, 3)
    versusFft("16-bit field 128^3 N=100", sixteenBitField(128, 10), 100, 2)
    for side in (128, 192):
        versusFft(f"float field {side}^3 N=100", field(side, seed=side), 100, 1)

    # The one-thread loop order is the yardstick of both the float field's
    # scaling and the exact path's one-thread speed.
    data = field(128, seed=128)
    compare("float field 128^3 N=100, all cores vs one-thread loop order", lambda: lithoscopeRun(data, 100, allCores),
            lambda: lithoscopeRun(data, 100, 1), "loop order", 0.6 * allCores)
    indicator = indicatorField(128, 5)
    compare("0/1 field 128^3 N=100, one thread vs one-thread loop order", lambda: lithoscopeRun(indicator, 100, 1),
            lambda: lithoscopeRun(data, 100, 1), "loop order", 100)

    if literal is not None:
        small = field(64)
        compare("64^3 N=30, all cores vs literal atomics, all cores", lambda: lithoscopeRun(small, 30, allCores),
                lambda: literal(small, 30, allCores), "literal", 1500,
                lambda ours, other: f"max rel diff {maxRelative(ours, other):.1e}")
        compare("64^3 N=30, one thread vs literal, one thread", lambda: lithoscopeRun(small, 30, 1),
                lambda: literal(small, 30, 1), "literal", 6,
                lambda ours, other: "bit-identical" if np.array_equal(ours, other) else "DIFFERENT")
        # Before its shells were interleaved, the loop order took 0.30 s here
        # (AMD EPYC, AVX2), 12.6 times less than the literal code's 3.8 s.
        data = field(64, seed=64)
        compare("64^3 N=100, one thread vs literal, one thread", lambda: lithoscopeRun(data, 100, 1),
                lambda: literal(data, 100, 1), "literal", 5 * 12.6,
                lambda ours, other: "bit-identical" if np.array_equal(ours, other) else "DIFFERENT")

    # Time per centre: steps 2 and 3 against step 1 (at most 1.5 times longer).
    data = field(128, seed=7)
    timings = sideBySide({f"step {step}": (lambda step=step: lithoscopeRun(data, 100, allCores, step))
                          for step in (1, 2, 3)}, rounds=rounds)
    centres = {step: len(range(11, 128 - 11, step)) ** 3 for step in (1, 2, 3)}
    for step in (2, 3):
        ratio = (timings["step 1"].minimum / centres[1]) / (timings[f"step {step}"].minimum / centres[step])
        rows.append((f"float field 128^3 N=100 step {step}, all cores: step 1's time per centre over this one",
                     timings[f"step {step}"], "step 1", timings["step 1"], ratio, 1 / 1.5,
                     f"{centres[step]} centres against {centres[1]}"))

    # Exact fields: fewer centres must not take longer than step 1 in absolute time.
    for name, data in (("0/1", indicatorField(128, 8)), ("8-bit", byteField(128, 9))):
        timings = sideBySide({f"step {step}": (lambda step=step: lithoscopeRun(data, 100, allCores, step))
                              for step in (1, 2, 3)}, rounds=rounds)
        for step in (2, 3):
            rows.append((f"{name} field 128^3 N=100 step {step}, all cores: step 1's time over this one",
                         timings[f"step {step}"], "step 1", timings["step 1"],
                         timings["step 1"].minimum / timings[f"step {step}"].minimum, 1, "absolute times"))

    # A short call with threadCount 0: its median within twice its minimum.
    indicator = indicatorField(128, 6)
    short = sideBySide({"threadCount 0": lambda: lithoscopeRun(indicator, 100, 0)}, rounds=max(10, rounds))
    only = short["threadCount 0"]
    rows.append(("0/1 field 128^3 N=100, threadCount 0: minimum over median", only, "itself", only,
                 only.minimum / only.median, 0.5, f"{len(only.times)} rounds"))

    for side in (96, 128) if args.heavy else (96,):
        data = field(side, seed=1)
        compare(f"{side}^3 N=100, one thread -> {allCores} threads (ideal {allCores})",
                lambda: lithoscopeRun(data, 100, allCores), lambda: lithoscopeRun(data, 100, 1), "1 thread",
                0.6 * allCores, lambda ours, other: f"max rel diff {maxRelative(ours, other):.1e}")
        compare(f"{side}^3 N=100, 2 -> {allCores} threads, blocked scheme (ideal {allCores / 2:g})",
                lambda: lithoscopeRun(data, 100, allCores), lambda: lithoscopeRun(data, 100, 2), "2 threads",
                0.6 * allCores / 2, lambda ours, other: "identical" if np.array_equal(ours, other) else "DIFFERENT")

    if literal is not None:
        large = field(160, seed=2)
        compare("160^3 N=5000, all cores vs literal, all cores", lambda: lithoscopeRun(large, 5000, allCores),
                lambda: literal(large, 5000, allCores), "literal", 20,
                lambda ours, other: f"max rel diff {maxRelative(ours, other):.1e}")
        if args.heavy:
            data = field(128, seed=3)
            compare("128^3 N=100, one thread vs literal, one thread", lambda: lithoscopeRun(data, 100, 1),
                    lambda: literal(data, 100, 1), "literal", 6,
                    lambda ours, other: "bit-identical" if np.array_equal(ours, other) else "DIFFERENT")

    print()
    if largeLine:
        print(largeLine.strip())
    print("| case | lithoscope min / median s | compared with | its min / median s | ratio of minima | target | met "
          "| note |")
    print("|---|---|---|---|---|---|---|---|")
    for case, ours, otherName, other, ratio, target, note in rows:
        met = "yes" if ratio >= target else "NO"
        print(f"| {case} | {ours.minimum:.4f} / {ours.median:.4f} | {otherName} | {other.minimum:.4f} / "
              f"{other.median:.4f} | {ratio:.1f}x | >= {target:g}x | {met} | {note} |")


if __name__ == "__main__":
    main()
