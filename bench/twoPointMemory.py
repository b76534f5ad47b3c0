"""Peak extra memory of lithokit's two-point statistics on a large uint8 image.

Each case runs in a fresh interpreter that builds the image (and mask), resets
the kernel's peak-RSS mark (/proc/self/clear_refs), makes one call and reports
the peak resident set above what it held before the call, next to the budget
of two bits per voxel plus 64 MiB. Needs about 3 GB at 1024³ (two 1 GiB arrays):
run it as `flock /tmp/bigmem.lock python bench/twoPointMemory.py` on a shared
machine.

    python bench/twoPointMemory.py [--size N]
"""

import argparse
import pathlib
import textwrap
import time

from lithodev.memory import childReport

CASE = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import lithokit
    from lithodev.memory import resetPeak, resident

    size, mask_kind, call = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    rng = np.random.default_rng(0)
    image = np.empty((size,) * 3, np.uint8)
    mask = None if mask_kind == "none" else np.empty(image.shape, bool)
    for z in range(size):
        image[z] = rng.random((size, size)) < 0.4
        if mask_kind == "random":
            mask[z] = rng.random((size, size)) < 0.9
    if mask_kind == "cylinder":
        y, x = np.ogrid[:size, :size]
        mask[:] = (y - (size - 1) / 2) ** 2 + (x - (size - 1) / 2) ** 2 <= (0.45 * size) ** 2

    calls = {
        "S2 radial, max_distance 10": lambda: lithokit.two_point_probability(image, 1, 10, mask=mask),
        "S2 along axis 0, max_distance 100": lambda: lithokit.two_point_probability(image, 1, 100, mask=mask, axis=0),
        "lineal path, axis 0, max_distance 100": lambda: lithokit.lineal_path(image, 1, 0, 100, mask=mask),
        "chord lengths, axis 0": lambda: lithokit.chord_lengths(image, 1, 0, mask=mask),
    }
    lithokit.two_point_probability(image[:8, :8, :8], 1, 1)
    before = resident()
    resetPeak()
    start = time.perf_counter()
    calls[call]()
    seconds = time.perf_counter() - start
    print(json.dumps({"extra": resident("VmHWM") - before, "seconds": seconds}))
    """
)

CALLS = ["S2 radial, max_distance 10", "S2 along axis 0, max_distance 100", "lineal path, axis 0, max_distance 100",
         "chord lengths, axis 0"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=1024)
    size = parser.parse_args().size
    budget = size**3 * 2 / 8 + 64 * 2**20
    print(f"{size}³ uint8, budget 2 bits per voxel + 64 MiB = {budget / 2**20:.0f} MiB\n")
    print("| call | mask | peak extra (MiB) | extra / budget | time (s) |")
    print("|---|---|---:|---:|---:|")
    for call in CALLS:
        for mask_kind in ("none", "cylinder", "random"):
            if mask_kind == "random" and not call.startswith("S2 radial"):
                continue
            # Out of the checkout's root, whose lithokit/ has no built extension.
            report = childReport(CASE, str(size), mask_kind, call, cwd=pathlib.Path(__file__).resolve().parent)
            print(f"| {call} | {mask_kind} | {report['extra'] / 2**20:.1f} | {report['extra'] / budget:.2f} | "
                  f"{report['seconds']:.2f} |")
            time.sleep(0.5)


if __name__ == "__main__":
    main()
