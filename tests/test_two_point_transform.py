"""Two-point probability at every radius: the transform path gives the direct
count's integers (odd sizes, 2-D, masks, axes, owned boxes, across the
crossover), periodic pairs and cross-phase pairs are the brute-force counts,
and their Dask forms are the in-memory counts for any chunking."""

import itertools
import math

import numpy as np
import pytest

import lithokit
from lithokit import _native


def brute_pairs(first, second, max_distance, axis=None, periodic=False, inside=None):
    """{distance: (phase pairs, pairs)} over every offset d of the rows: x in
    `first`, x + d in `second` (wrapped around with `periodic`), both inside."""
    inside = np.ones(first.shape, bool) if inside is None else inside
    first, second = first & inside, second & inside
    reach = [min(int(max_distance), n - 1) for n in first.shape]
    rows = {}
    for d in itertools.product(*[range(-r, r + 1) for r in reach]):
        if axis is not None and any(k for a, k in enumerate(d) if a != axis):
            continue
        key = float(abs(d[axis])) if axis is not None else float(np.float32(math.sqrt(sum(k * k for k in d))))
        if key > max_distance:
            continue
        if periodic:
            shift = tuple(-k for k in d)
            counted = (first & np.roll(second, shift, range(first.ndim))).sum(), first.size
        else:
            here = tuple(slice(max(0, -k), n - max(0, k)) for n, k in zip(first.shape, d))
            there = tuple(slice(max(0, k), n - max(0, -k)) for n, k in zip(first.shape, d))
            counted = (first[here] & second[there]).sum(), (inside[here] & inside[there]).sum()
        total = rows.setdefault(key, [0, 0])
        total[0] += int(counted[0])
        total[1] += int(counted[1])
    return rows


def as_rows(result):
    return {float(d): [int(p), int(n)] for d, p, n in zip(result.distance, result.phase_pairs, result.pairs)}


def labels(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 4, shape).astype(np.uint8)


def native_paths(image, mask, max_distance, axis=-1, owned=None, sides=None, **second):
    return [_native.pair_counts(image, mask, 1, True, axis, max_distance, owned, 0, sides, path=path, **second)
            for path in ("direct", "transform")]


# (shape, max_distance, axis, masked, owned, sides, second phase): odd sizes,
# 2-D, a plane of one row, lags along each axis, masks, owned boxes of a
# block, anisotropic voxels, a second phase.
TRANSFORM_CASES = [
    ((9, 17, 23), 5.0, -1, False, None, None, None),
    ((9, 17, 23), 7.5, -1, True, None, None, None),
    ((31, 20), 12.0, -1, True, None, None, None),
    ((1, 40, 33), 9.0, -1, False, None, None, None),
    ((15, 12, 70), 11.0, 2, True, None, None, None),
    ((15, 12, 70), 14.0, 0, False, None, None, 2),
    ((12, 13, 14), 6.0, -1, True, [(3, 8), (0, 13), (5, 9)], None, None),
    ((12, 13, 14), 6.0, -1, True, [(3, 8), (2, 13), (5, 9)], None, 3),
    ((10, 11, 12), 6.0, -1, False, None, (1.0, 2.0, 1.5), None),
    ((26, 25, 27), 24.0, -1, True, None, None, None),
]


@pytest.mark.parametrize("shape, max_distance, axis, masked, owned, sides, second", TRANSFORM_CASES)
def test_the_transform_path_gives_the_direct_counts(shape, max_distance, axis, masked, owned, sides, second):
    image = labels(shape, seed=len(shape) + shape[-1])
    mask = np.random.default_rng(1).random(shape) < 0.75 if masked else None
    extra = {} if second is None else dict(second_image=image, second_phase=second)
    direct, transform = native_paths(image, mask, max_distance, axis, owned, sides, **extra)
    assert np.array_equal(direct[0], transform[0])
    assert np.array_equal(direct[1], transform[1])
    assert np.array_equal(direct[2], transform[2])
    assert direct[1].sum() > 0


@pytest.mark.parametrize("masked", [False, True])
def test_counts_across_the_crossover_are_the_direct_counts(masked):
    # From a few shells, counted directly, to the whole diagonal, by transforms.
    shape = (40, 37, 45)
    image = labels(shape, seed=5)
    mask = np.random.default_rng(2).random(shape) < 0.8 if masked else None
    for max_distance in (2.0, 6.0, 14.0, 30.0, 68.0):
        result = lithokit.two_point_probability(image, 1, max_distance, mask=mask)
        direct = _native.pair_counts(image, mask, 1, True, -1, max_distance, None, 0, None,
                                     path="direct")
        assert np.array_equal(result.phase_pairs, direct[1]), max_distance
        assert np.array_equal(result.pairs, direct[2]), max_distance


# (shape, max_distance, axis, phase, second phase): power-of-two extents (the
# transform wraps by itself) and others (laid out extended), 2-D, along axes,
# phase sets.
PERIODIC_CASES = [
    ((8, 16, 4), 5.0, None, 1, None),
    ((5, 7, 9), 6.0, None, 1, None),
    ((6, 10, 16), 9.5, 2, 2, None),
    ((12, 10), 8.0, None, [1, 3], None),
    ((7, 8, 6), 4.0, 0, 1, 2),
    ((9, 6, 11), 5.0, None, [1, 2], [2, 3]),
]


@pytest.mark.parametrize("shape, max_distance, axis, phase, second", PERIODIC_CASES)
def test_periodic_pairs_are_the_brute_force_counts(shape, max_distance, axis, phase, second):
    image = labels(shape, seed=shape[0])
    result = lithokit.two_point_probability(image, phase, max_distance, axis=axis, periodic=True,
                                            second_phase=second)
    first = np.isin(image, phase)
    expected = brute_pairs(first, first if second is None else np.isin(image, second), max_distance, axis,
                           periodic=True)
    assert as_rows(result) == expected
    offsets = result.pairs // image.size
    assert np.array_equal(offsets * image.size, result.pairs)


# (shape, max_distance, axis, phase, second phase, masked)
CROSS_CASES = [
    ((7, 9, 13), 5.0, None, 1, 2, False),
    ((7, 9, 13), 6.5, None, 2, 1, True),
    ((20, 31), 9.0, 1, 1, 3, True),
    ((6, 8, 40), 12.0, 2, [1, 2], [2, 3], False),
    ((11, 10, 9), 9.0, None, 3, [0, 1], True),
]


@pytest.mark.parametrize("shape, max_distance, axis, phase, second, masked", CROSS_CASES)
def test_cross_phase_pairs_are_the_brute_force_counts(shape, max_distance, axis, phase, second, masked):
    image = labels(shape, seed=shape[-1])
    mask = np.random.default_rng(3).random(shape) < 0.8 if masked else None
    result = lithokit.two_point_probability(image, phase, max_distance, axis=axis, mask=mask, second_phase=second)
    expected = brute_pairs(np.isin(image, phase), np.isin(image, second), max_distance, axis, inside=mask)
    assert as_rows(result) == expected
    # Rows hold d and −d: the phases swapped count the same pairs.
    swapped = lithokit.two_point_probability(image, second, max_distance, axis=axis, mask=mask, second_phase=phase)
    assert np.array_equal(swapped.phase_pairs, result.phase_pairs)


@pytest.mark.parametrize("masked", [False, True])
def test_the_phase_as_its_own_second_phase_counts_as_none(masked):
    image = labels((14, 15, 16), seed=7)
    mask = np.random.default_rng(4).random(image.shape) < 0.8 if masked else None
    alone = lithokit.two_point_probability(image, 2, 9.0, mask=mask)
    paired = lithokit.two_point_probability(image, 2, 9.0, mask=mask, second_phase=2)
    assert np.array_equal(alone.phase_pairs, paired.phase_pairs)
    assert np.array_equal(alone.pairs, paired.pairs)


# (shape, chunks, max_distance, axis, keywords)
DASK_CASES = [
    ((9, 14, 11), (4, 5, 6), 6.5, None, dict(periodic=True)),
    ((9, 14, 11), 2, 3.0, None, dict(periodic=True, second_phase=2)),
    ((9, 14, 11), (9, 3, 11), 8.0, 1, dict(periodic=True)),
    ((16, 8, 8), (5, 8, 3), 12.0, None, dict(periodic=True)),
    ((13, 21), (6, 5), 7.0, None, dict(periodic=True, phase=[1, 3])),
    ((9, 14, 11), (4, 5, 6), 6.5, None, dict(second_phase=[2, 3], phase=[1, 3])),
    ((13, 21), 4, 9.0, 0, dict(second_phase=0, masked=True)),
    ((9, 14, 11), (3, 7, 4), 10.0, None, dict(second_phase=2, masked=True)),
]


@pytest.mark.parametrize("shape, chunks, max_distance, axis, keywords", DASK_CASES)
def test_dask_periodic_and_cross_phase_counts_are_the_in_memory_counts(shape, chunks, max_distance, axis, keywords):
    da = pytest.importorskip("dask.array")
    image = labels(shape, seed=9)
    keywords = dict(keywords)
    mask = np.random.default_rng(5).random(shape) < 0.8 if keywords.pop("masked", False) else None
    phase = keywords.pop("phase", 1)
    expected = lithokit.two_point_probability(image, phase, max_distance, axis=axis, mask=mask, **keywords)
    got = lithokit.two_point_probability(da.from_array(image, chunks=chunks), phase, max_distance, axis=axis,
                                         mask=None if mask is None else da.from_array(mask, chunks=chunks),
                                         **keywords)
    assert np.array_equal(got.distance, expected.distance)
    assert np.array_equal(got.phase_pairs, expected.phase_pairs)
    assert np.array_equal(got.pairs, expected.pairs)


@pytest.mark.parametrize("keywords, error, message", [
    (dict(periodic=True, mask=np.ones((6, 7), bool)), ValueError, "mask cannot be used with periodic=True"),
    (dict(periodic=1), TypeError, "periodic must be True or False"),
    (dict(second_phase=1.5), TypeError, "second_phase"),
    (dict(second_phase=[1, "a"]), TypeError, "second_phase"),
])
def test_bad_periodic_and_second_phase_are_refused_naming_them(keywords, error, message):
    with pytest.raises(error, match=message):
        lithokit.two_point_probability(labels((6, 7)), 1, 3, **keywords)


@pytest.mark.parametrize("second", [7, [7, 8]])
def test_an_absent_second_phase_warns(second):
    with pytest.warns(RuntimeWarning, match="does not occur"):
        result = lithokit.two_point_probability(labels((6, 7)), 1, 3, second_phase=second)
    assert not result.phase_pairs.any()
