"""Pair counts of 0/1 fields by bit planes, at every kernel level the CPU
executes and several team sizes, against a plain count over centres and offsets
(tests/native/bitPlanesCheck.cpp)."""

import os

import numpy as np
import pytest

from lithodev import drivers, yardsticks
from lithodev.correlation import offsetLengths
from lithodev.drivers import KERNEL_LEVELS as KERNELS

TEAMS = sorted({1, 2, 7, os.cpu_count() or 1})


@pytest.fixture(scope="module")
def driver():
    reason = drivers.missing("bitPlanesCheck")
    if reason:
        pytest.skip(reason)
    return yardsticks.bitPlanesDriver()


def ballOffsets(shape, radius):
    """Offsets of the box clipped to the field whose float32 length is at most
    the largest half size, each with the index of its length among them."""
    hz, hy, hx = (min(extent - 1, radius) for extent in shape)
    dz, dy, dx = np.meshgrid(np.arange(-hz, hz + 1), np.arange(-hy, hy + 1), np.arange(-hx, hx + 1), indexing="ij")
    dz, dy, dx = dz.ravel(), dy.ravel(), dx.ravel()
    lengths = offsetLengths(dz * dz + dy * dy + dx * dx)
    keep = lengths <= np.float32(max(hz, hy, hx))
    shells = np.unique(lengths[keep], return_inverse=True)[1]
    offsets = np.stack([dz[keep], dy[keep], dx[keep], shells], axis=1).astype(np.int32)
    return (hz, hy, hx), offsets


def irregularOffsets(halfSize, count, shells, seed):
    """Offsets drawn from the box with repeats, and shells that sign variants do not share."""
    rng = np.random.default_rng(seed)
    columns = [rng.integers(-h, h + 1, count) for h in halfSize] + [rng.integers(0, shells, count)]
    offsets = np.stack(columns, axis=1).astype(np.int32)
    return np.concatenate([offsets, offsets[: count // 4]])


def binaryField(shape, density, seed):
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.random(shape) < density, dtype=np.uint8)


def reference(driver, field, step, halfSize, offsets, shells):
    pairs = np.zeros(shells, dtype=np.uint64)
    driver.bitPlanesReference(field.ctypes.data, *field.shape, step, *halfSize, offsets.ctypes.data, len(offsets),
                              pairs.ctypes.data)
    return pairs


def bitPlanes(driver, field, step, halfSize, offsets, shells, kernel, team, start=None):
    pairs = np.zeros(shells, dtype=np.uint64) if start is None else start.copy()
    status = driver.bitPlanesCount(field.ctypes.data, *field.shape, step, *halfSize, offsets.ctypes.data, len(offsets),
                                   shells, KERNELS[kernel], team, pairs.ctypes.data)
    assert status == 0
    return pairs


def requireKernel(driver, kernel):
    if not driver.bitPlanesLevelExecutable(KERNELS[kernel]):
        pytest.skip(f"this CPU does not execute the {kernel} kernels")


# (shape, radius, step, density): clipped axes, planar fields, a single centre,
# no centres, rows shorter and longer than a word, long columns that fill whole
# carry-save rounds, a step long enough for the direct count, sparse, dense,
# empty and full fields.
BALL_CASES = [
    ((1, 50, 70), 5, 1, 0.5),
    ((1, 50, 70), 5, 2, 0.3),
    ((1, 9, 300), 4, 3, 0.7),
    ((3, 3, 3), 2, 1, 0.6),
    ((9, 9, 9), 4, 1, 1.0),
    ((9, 64, 65), 4, 1, 0.5),
    ((9, 64, 65), 4, 2, 0.5),
    ((9, 64, 65), 4, 3, 0.05),
    ((130, 20, 70), 3, 1, 0.5),
    ((130, 20, 70), 3, 3, 0.95),
    ((20, 30, 40), 4, 1, 0.0),
    ((20, 30, 40), 4, 2, 1.0),
    ((5, 20, 20), 4, 1, 0.5),
    ((12, 17, 200), 6, 2, 0.4),
    ((16, 300, 100), 3, 1, 0.5),
    ((14, 260, 131), 6, 1, 0.2),
    ((14, 260, 131), 6, 2, 0.8),
    ((24, 24, 24), 11, 1, 0.5),
    ((30, 80, 100), 14, 1, 0.5),
    ((8, 400, 600), 3, 30, 0.5),
    ((9, 20, 70), 3, 1000, 0.9),
]


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("shape, radius, step, density", BALL_CASES)
def test_ball_offsets_match_the_plain_count(driver, kernel, shape, radius, step, density):
    requireKernel(driver, kernel)
    field = binaryField(shape, density, seed=hash((shape, radius, step)) % 2**32)
    halfSize, offsets = ballOffsets(shape, radius)
    shells = int(offsets[:, 3].max()) + 2
    expected = reference(driver, field, step, halfSize, offsets, shells)
    for team in TEAMS:
        assert np.array_equal(bitPlanes(driver, field, step, halfSize, offsets, shells, kernel, team), expected), team


@pytest.mark.parametrize("kernel", KERNELS)
# Boxes small and large for the number of offsets.
@pytest.mark.parametrize("shape, halfSize, step", [
    ((11, 40, 90), (3, 5, 7), 1),
    ((11, 40, 90), (3, 5, 7), 2),
    ((1, 33, 129), (0, 4, 9), 3),
    ((90, 88, 86), (40, 40, 40), 1),
])
def test_repeated_offsets_and_unshared_shells_match_the_plain_count(driver, kernel, shape, halfSize, step):
    requireKernel(driver, kernel)
    field = binaryField(shape, 0.5, seed=7)
    offsets = irregularOffsets(halfSize, 300, 40, seed=step)
    expected = reference(driver, field, step, halfSize, offsets, 40)
    for team in TEAMS:
        assert np.array_equal(bitPlanes(driver, field, step, halfSize, offsets, 40, kernel, team), expected), team


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("step", [1, 2])
def test_any_nonzero_byte_counts_as_one(driver, kernel, step):
    requireKernel(driver, kernel)
    rng = np.random.default_rng(11)
    field = (rng.integers(1, 256, (9, 30, 150)) * (rng.random((9, 30, 150)) < 0.5)).astype(np.uint8)
    halfSize, offsets = ballOffsets(field.shape, 4)
    shells = int(offsets[:, 3].max()) + 1
    expected = reference(driver, (field != 0).astype(np.uint8), step, halfSize, offsets, shells)
    assert np.array_equal(bitPlanes(driver, field, step, halfSize, offsets, shells, kernel, 3), expected)


# Parts of the ball whose sign variants are incomplete in one, two or all axes.
@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("keep", [
    lambda dz, dy, dx: dz >= 0,
    lambda dz, dy, dx: (dy > 0) & (dx <= 0),
    lambda dz, dy, dx: (dz > 0) & (dy >= 0) & (dx > 0),
], ids=["dz>=0", "dy>0,dx<=0", "octant"])
def test_partial_sign_variants_match_the_plain_count(driver, kernel, keep):
    requireKernel(driver, kernel)
    field = binaryField((15, 40, 90), 0.5, seed=13)
    halfSize, offsets = ballOffsets(field.shape, 5)
    offsets = np.ascontiguousarray(offsets[keep(offsets[:, 0], offsets[:, 1], offsets[:, 2])])
    shells = int(offsets[:, 3].max()) + 1
    expected = reference(driver, field, 1, halfSize, offsets, shells)
    for team in TEAMS:
        assert np.array_equal(bitPlanes(driver, field, 1, halfSize, offsets, shells, kernel, team), expected), team


def test_counts_are_added_to_the_given_totals(driver):
    field = binaryField((10, 20, 30), 0.5, seed=3)
    halfSize, offsets = ballOffsets(field.shape, 3)
    shells = int(offsets[:, 3].max()) + 1
    start = np.arange(shells, dtype=np.uint64) * np.uint64(1000)
    expected = reference(driver, field, 1, halfSize, offsets, shells) + start
    assert np.array_equal(bitPlanes(driver, field, 1, halfSize, offsets, shells, "portable", 2, start), expected)


def test_the_widest_executable_level_is_chosen(driver):
    executable = [level for level in KERNELS.values() if driver.bitPlanesLevelExecutable(level)]
    assert executable[0] == KERNELS["portable"]
    assert driver.bitPlanesChosenLevel() == max(executable)


@pytest.mark.parametrize("team", [1, 4])
def test_a_stop_leaves_the_totals_untouched(driver, team):
    field = binaryField((40, 40, 40), 0.5, seed=5)
    halfSize, offsets = ballOffsets(field.shape, 5)
    shells = int(offsets[:, 3].max()) + 1
    pairs = np.full(shells, 17, dtype=np.uint64)
    stopped = driver.bitPlanesCountStopped(field.ctypes.data, *field.shape, 1, *halfSize, offsets.ctypes.data,
                                           len(offsets), shells, driver.bitPlanesChosenLevel(), team, pairs.ctypes.data)
    assert stopped == 1
    assert np.all(pairs == 17)
