"""lithokit's pair counts on every kernel level the CPU runs, against the
portable level, and each popcount kernel on runs of every length against a
plain count (tests/native/pairCountsCheck.cpp)."""

import ctypes

import numpy as np
import pytest

from lithodev import drivers

LEVELS = {"portable": 0, "popcount": 1, "avx2": 2, "avx512": 3}
KERNELS = {"portable": 0, "popcount": 1, "avx2": 2}


@pytest.fixture(scope="module")
def driver():
    reason = drivers.missing("pairCountsCheck")
    if reason:
        pytest.skip(reason)
    library = drivers.library("pairCountsCheck")
    library.pairCountsLevelUsable.argtypes = [ctypes.c_int]
    library.pairCountsAtLevel.restype = ctypes.c_int64
    library.pairCountsAtLevel.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64,
                                          ctypes.c_int64, ctypes.c_int64, ctypes.c_int, ctypes.c_double, ctypes.c_int,
                                          ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p]
    library.pairCountsKernel.restype = ctypes.c_uint64
    library.pairCountsKernel.argtypes = [ctypes.c_int] + [ctypes.c_void_p] * 4 + [ctypes.c_int, ctypes.c_int,
                                                                                  ctypes.c_int64]
    return library


def counts(driver, level, labels, mask, axis, max_distance, team):
    rows = 4096
    phase_pairs, pairs = np.zeros(rows, np.uint64), np.zeros(rows, np.uint64)
    count = driver.pairCountsAtLevel(level, labels.ctypes.data, None if mask is None else mask.ctypes.data,
                                     *labels.shape, axis, max_distance, team, rows, phase_pairs.ctypes.data,
                                     pairs.ctypes.data)
    assert count > 0
    return phase_pairs[:count], pairs[:count]


# Rows shorter and longer than a word, a whole number of words, planes of one
# row, and a band split of long planes.
CASES = [((5, 9, 70), 4.5), ((3, 40, 64), 6.0), ((1, 70, 200), 9.0), ((2, 300, 130), 3.0), ((12, 12, 12), 11.0)]


@pytest.mark.parametrize("level", [name for name in LEVELS if name != "portable"])
@pytest.mark.parametrize("shape, max_distance", CASES)
def test_every_level_counts_as_the_portable_one(driver, level, shape, max_distance):
    if not driver.pairCountsLevelUsable(LEVELS[level]):
        pytest.skip(f"this CPU does not run the {level} kernels")
    rng = np.random.default_rng(sum(shape))
    labels = (rng.random(shape) < 0.5).astype(np.uint8)
    for mask in (None, (rng.random(shape) < 0.8).astype(np.uint8)):
        for axis in (-1, 0, 1, 2):
            reach = max_distance if axis < 0 else min(max_distance, shape[axis] - 1)
            expected = counts(driver, LEVELS["portable"], labels, mask, axis, reach, 1)
            for team in (1, 7):
                ours = counts(driver, LEVELS[level], labels, mask, axis, reach, team)
                np.testing.assert_array_equal(ours[0], expected[0])
                np.testing.assert_array_equal(ours[1], expected[1])


@pytest.mark.parametrize("kernel", list(KERNELS))
def test_each_kernel_counts_every_run_length(driver, kernel):
    if not driver.pairCountsLevelUsable(KERNELS[kernel]):
        pytest.skip(f"this CPU does not run the {kernel} kernel")
    rng = np.random.default_rng(11)
    streams = rng.integers(0, 2**64, (4, 300), dtype=np.uint64)
    streams[:, 150:] &= rng.integers(0, 2**64, (4, 150), dtype=np.uint64)
    for words in [0, 1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 200, 300]:
        for centres in (1, 2):
            for partners in (1, 2):
                pointers = [streams[k].ctypes.data for k in range(4)]
                expected = 0
                for i in range(centres):
                    for j in range(partners):
                        both = streams[i, :words] & streams[2 + j, :words]
                        expected += int(np.unpackbits(both.view(np.uint8)).sum())
                assert driver.pairCountsKernel(KERNELS[kernel], *pointers, centres, partners, words) == expected
