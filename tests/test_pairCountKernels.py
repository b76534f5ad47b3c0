"""lithokit's exact pair counts at every kernel level the CPU executes and on
several teams: the counts of the portable kernels from each; and each popcount
kernel on runs of every length against a plain count
(tests/native/pairCountsCheck.cpp)."""

import ctypes

import numpy as np
import pytest

import lithokit
from lithodev import drivers
from lithodev.drivers import KERNEL_LEVELS, UNEXECUTABLE

i64 = ctypes.c_int64


@pytest.fixture(scope="module")
def driver():
    reason = drivers.missing("pairCountsCheck")
    if reason:
        pytest.skip(reason)
    library = drivers.library("pairCountsCheck")
    library.pairCountsAtLevel.argtypes = [ctypes.c_void_p, i64, i64, i64, ctypes.c_void_p, ctypes.c_uint8,
                                          ctypes.c_int, ctypes.c_double, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_void_p, ctypes.c_void_p, i64]
    library.pairCountsAtLevel.restype = i64
    library.pairCountsByTransform.argtypes = (library.pairCountsAtLevel.argtypes[:10] + [ctypes.c_int]
                                              + library.pairCountsAtLevel.argtypes[10:])
    library.pairCountsByTransform.restype = i64
    library.pairCountsKernel.argtypes = [ctypes.c_int] + [ctypes.c_void_p] * 4 + [ctypes.c_int, ctypes.c_int, i64]
    library.pairCountsKernel.restype = i64
    return library


def counts(driver, image, mask, axis, maxDistance, level, team):
    """(phasePairs, pairs), or None when this CPU cannot execute the level."""
    capacity = 4096
    phasePairs = np.zeros(capacity, np.uint64)
    pairs = np.zeros(capacity, np.uint64)
    rows = driver.pairCountsAtLevel(image.ctypes.data, *image.shape, None if mask is None else mask.ctypes.data, 1,
                                    -1 if axis is None else axis, maxDistance, team, KERNEL_LEVELS[level],
                                    phasePairs.ctypes.data, pairs.ctypes.data, capacity)
    if rows == UNEXECUTABLE:
        return None
    assert rows > 0
    return phasePairs[:rows], pairs[:rows]


# (shape, density, masked, axis, maxDistance): rows shorter than a vector,
# rows with word tails, long rows that fill whole carry-save rounds, a mask,
# radial shells and lags along each axis, planes of one row, a band split of
# long planes, a cube.
CASES = [
    ((6, 9, 70), 0.5, False, None, 4.0),
    ((12, 40, 300), 0.4, True, None, 6.0),
    ((10, 33, 1000), 0.5, False, None, 3.0),
    ((9, 64, 130), 0.6, True, 2, 20.0),
    ((30, 20, 65), 0.5, False, 0, 12.0),
    ((8, 50, 600), 0.3, True, 1, 9.0),
    ((3, 40, 64), 0.5, True, None, 6.0),
    ((1, 70, 200), 0.5, False, None, 9.0),
    ((2, 300, 130), 0.5, True, None, 3.0),
    ((12, 12, 12), 0.5, True, None, 11.0),
]


@pytest.mark.parametrize("level", KERNEL_LEVELS)
@pytest.mark.parametrize("shape, density, masked, axis, maxDistance", CASES)
def test_every_kernel_level_gives_the_portable_counts(driver, shape, density, masked, axis, maxDistance, level):
    rng = np.random.default_rng(len(shape) + shape[2])
    image = np.ascontiguousarray(rng.random(shape) < density, dtype=np.uint8)
    mask = np.ascontiguousarray(rng.random(shape) < 0.85, dtype=np.uint8) if masked else None
    expected = counts(driver, image, mask, axis, maxDistance, "portable", 1)
    for team in (1, 4):
        got = counts(driver, image, mask, axis, maxDistance, level, team)
        if got is None:
            pytest.skip(f"this CPU does not execute the {level} kernels")
        assert np.array_equal(got[0], expected[0]) and np.array_equal(got[1], expected[1]), team
    # The shipped function, at the widest level, gives the same counts.
    result = lithokit.two_point_probability(image.astype(bool), 1, maxDistance,
                                            mask=None if mask is None else mask.astype(bool), axis=axis)
    assert np.array_equal(np.asarray(result.phase_pairs), expected[0].astype(np.int64))
    assert np.array_equal(np.asarray(result.pairs), expected[1].astype(np.int64))


@pytest.mark.parametrize("level", ["portable", "popcount", "avx2"])
def test_each_kernel_counts_every_run_length(driver, level):
    rng = np.random.default_rng(11)
    streams = rng.integers(0, 2**64, (4, 300), dtype=np.uint64)
    streams[:, 150:] &= rng.integers(0, 2**64, (4, 150), dtype=np.uint64)
    pointers = [streams[k].ctypes.data for k in range(4)]
    for words in [0, 1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 200, 300]:
        for centres in (1, 2):
            for partners in (1, 2):
                expected = sum(int(np.unpackbits((streams[i, :words] & streams[2 + j, :words]).view(np.uint8)).sum())
                               for i in range(centres) for j in range(partners))
                got = driver.pairCountsKernel(KERNEL_LEVELS[level], *pointers, centres, partners, words)
                if got == UNEXECUTABLE:
                    pytest.skip(f"this CPU does not execute the {level} kernel")
                assert got == expected, (words, centres, partners)


@pytest.mark.parametrize("level", KERNEL_LEVELS)
@pytest.mark.parametrize("shape, density, masked, axis, maxDistance", CASES)
def test_transforms_give_the_direct_counts_on_one_prime_and_two(driver, shape, density, masked, axis, maxDistance,
                                                                level):
    rng = np.random.default_rng(len(shape) + shape[2])
    image = np.ascontiguousarray(rng.random(shape) < density, dtype=np.uint8)
    mask = np.ascontiguousarray(rng.random(shape) < 0.85, dtype=np.uint8) if masked else None
    expected = counts(driver, image, mask, axis, maxDistance, "portable", 1)
    capacity = 4096
    for moduli, team in [(1, 1), (2, 4)]:
        phasePairs = np.zeros(capacity, np.uint64)
        pairs = np.zeros(capacity, np.uint64)
        rows = driver.pairCountsByTransform(image.ctypes.data, *image.shape,
                                            None if mask is None else mask.ctypes.data, 1,
                                            -1 if axis is None else axis, maxDistance, team, KERNEL_LEVELS[level],
                                            moduli, phasePairs.ctypes.data, pairs.ctypes.data, capacity)
        if rows == UNEXECUTABLE:
            pytest.skip(f"this CPU does not execute the {level} kernels")
        assert rows == len(expected[0])
        assert np.array_equal(phasePairs[:rows], expected[0]), (moduli, team)
        assert np.array_equal(pairs[:rows], expected[1]), (moduli, team)
