"""Lattice directions, wrap-around, the cluster function C2, chords kept at
the border, all axes at once, bins and S2/φ: counts against brute force
walked voxel by voxel on small images (2-D and 3-D, with and without masks),
the Dask forms against the in-memory ones, and the refusals."""

import itertools
import math

import numpy as np
import pytest

import lithokit
from lithokit import _native

pytest.importorskip("scipy", reason="cluster_probability labels clusters with scipy")


def offset_length(sum_of_squares):
    return float(np.float32(math.pow(float(sum_of_squares), 0.5)))


def directions(ndim):
    """The lattice directions, one of each opposite pair."""
    found = []
    for d in itertools.product((-1, 0, 1), repeat=ndim):
        if any(d) and tuple(-c for c in d) not in found:
            found.append(d)
    return found


def leading(d):
    sign = next(c for c in d if c)
    return tuple(c * sign for c in d)


def walk_lines(shape, d, periodic):
    """Every line along d as a list of voxels, walked one step at a time."""
    shape, d = np.array(shape), np.array(leading(d))
    lines, seen = [], set()
    for x in itertools.product(*map(range, shape)):
        x = np.array(x)
        if periodic:
            if tuple(x) in seen:
                continue
            line, y = [], x.copy()
            while True:
                line.append(tuple(y))
                seen.add(tuple(y))
                y = (y + d) % shape
                if (y == x).all():
                    break
        else:
            if ((x - d >= 0) & (x - d < shape)).all():
                continue
            line, y = [], x.copy()
            while ((y >= 0) & (y < shape)).all():
                line.append(tuple(y))
                y = y + d
        lines.append(line)
    return lines


def classes(image, phase, mask, line):
    return [0 if mask is not None and not mask[v] else 2 if image[v] == phase else 1 for v in line]


def brute_lineal(image, phase, mask, d, periodic, length):
    phase_segments, segments = np.zeros(length + 1, np.int64), np.zeros(length + 1, np.int64)
    for line in walk_lines(image.shape, d, periodic):
        c = classes(image, phase, mask, line)
        for t, r in itertools.product(range(len(c)), range(length + 1)):
            if not periodic and t + r >= len(c):
                continue
            segment = [c[(t + k) % len(c)] for k in range(r + 1)]
            segments[r] += all(v != 0 for v in segment)
            phase_segments[r] += all(v == 2 for v in segment)
    return phase_segments, segments


def runs(c, periodic):
    """(length, class before, class after) of every maximal phase run of a
    line's classes, the border being class 0; a wrapping line is read from
    just after one of its non-phase voxels, which then closes it."""
    n = len(c)
    if periodic:
        gap = next(t for t, v in enumerate(c) if v != 2)
        c = c[gap + 1:] + c[:gap + 1]
    found, t = [], 0
    while t < n:
        if c[t] != 2:
            t += 1
            continue
        first = t
        while t < n and c[t] == 2:
            t += 1
        before = c[first - 1] if first > 0 else c[-1] if periodic else 0
        found.append((t - first, before, c[t] if t < n else 0))
    return found


def brute_chords(image, phase, mask, d, periodic, trim):
    """{length: chords}: a run counts when both its ends are non-phase voxels
    inside the mask, or (without trim) whatever ends it."""
    chords = {}
    for line in walk_lines(image.shape, d, periodic):
        c = classes(image, phase, mask, line)
        if periodic and all(v == 2 for v in c):
            if not trim:
                chords[len(c)] = chords.get(len(c), 0) + 1
            continue
        for length, before, after in runs(c, periodic):
            if not trim or (before == 1 and after == 1):
                chords[length] = chords.get(length, 0) + 1
    return chords


def brute_clusters(selected, connectivity, periodic):
    """Cluster labels by a flood fill over the neighbours (wrapped with periodic)."""
    ndim = selected.ndim
    steps = [s for s in itertools.product((-1, 0, 1), repeat=ndim) if any(s) and sum(map(abs, s)) <= connectivity]
    labels = np.zeros(selected.shape, np.int64)
    count = 0
    for seed in zip(*np.nonzero(selected)):
        if labels[seed]:
            continue
        count += 1
        labels[seed] = count
        stack = [seed]
        while stack:
            x = stack.pop()
            for s in steps:
                y = tuple(a + b for a, b in zip(x, s))
                if periodic:
                    y = tuple(c % n for c, n in zip(y, selected.shape))
                elif any(c < 0 or c >= n for c, n in zip(y, selected.shape)):
                    continue
                if selected[y] and not labels[y]:
                    labels[y] = count
                    stack.append(y)
    return labels


def brute_pair_rows(shape, offsets, periodic, same):
    """{row: pairs (x, x + d) with same(x, x + d)} over the (offset, row) pairs."""
    rows = {}
    for d, row in offsets:
        total = 0
        for x in itertools.product(*map(range, shape)):
            y = tuple(a + b for a, b in zip(x, d))
            if periodic:
                y = tuple(c % n for c, n in zip(y, shape))
            elif any(c < 0 or c >= n for c, n in zip(y, shape)):
                continue
            total += same(x, y)
        rows[row] = rows.get(row, 0) + total
    return rows


def radial_offsets(shape, max_distance):
    reach = int(max_distance)
    for d in itertools.product(range(-reach, reach + 1), repeat=len(shape)):
        length = offset_length(sum(c * c for c in d))
        if length <= max_distance and all(abs(c) < n for c, n in zip(d, shape)):
            yield d, length


def line_offsets(d, lag):
    for k in range(lag + 1):
        for sign in ((1, -1) if k else (1,)):
            yield tuple(sign * k * c for c in d), k


def make_case(shape, masked, seed):
    rng = np.random.default_rng(seed)
    image = rng.integers(0, 3, shape).astype(np.uint8)
    image[rng.random(shape) < 0.3] = 1
    return image, (rng.random(shape) < 0.85) if masked else None


CASES = [((4, 5, 6), False), ((4, 5, 6), True), ((5, 7), False), ((6, 4), True)]


@pytest.mark.parametrize("shape, masked", CASES)
@pytest.mark.parametrize("periodic", [False, True])
def test_lineal_path_along_every_direction_is_the_walked_count(shape, masked, periodic):
    image, mask = make_case(shape, masked, 1)
    for d in directions(len(shape)):
        longest = min(n for n, c in zip(shape, d) if c)
        step = math.sqrt(sum(map(abs, d)))
        result = lithokit.lineal_path(image, 1, d, (longest - 1) * step, mask=mask, periodic=periodic)
        phase_segments, segments = brute_lineal(image, 1, mask, d, periodic, longest - 1)
        assert np.array_equal(result.phase_segments, phase_segments), d
        assert np.array_equal(result.segments, segments), d


@pytest.mark.parametrize("shape, masked", CASES)
@pytest.mark.parametrize("periodic, trim", [(False, True), (False, False), (True, True), (True, False)])
def test_chords_along_every_direction_are_the_walked_runs(shape, masked, periodic, trim):
    image, mask = make_case(shape, masked, 2)
    for d in directions(len(shape)):
        result = lithokit.chord_lengths(image, 1, d, mask=mask, trim=trim, periodic=periodic)
        counted = {length: int(n) for length, n in enumerate(result.count) if n}
        assert counted == brute_chords(image, 1, mask, d, periodic, trim), d


def test_an_axis_given_as_a_direction_is_that_axis():
    image, mask = make_case((5, 6, 7), True, 3)
    for axis in range(3):
        unit = tuple(-int(a == axis) for a in range(3))
        for call in (lambda a: lithokit.lineal_path(image, 1, a, 3, mask=mask),
                     lambda a: lithokit.chord_lengths(image, 1, a, mask=mask),
                     lambda a: lithokit.two_point_probability(image, 1, 3, axis=a, mask=mask)):
            assert all(np.array_equal(x, y) for x, y in zip(call(axis), call(unit)))


@pytest.mark.parametrize("shape, masked", CASES)
def test_s2_along_a_direction_is_the_pair_count_of_its_lags(shape, masked):
    image, mask = make_case(shape, masked, 4)
    inside = np.ones(shape, bool) if mask is None else mask
    sides = (0.5, 2.0, 1.5)[-len(shape):]
    for d in directions(len(shape)):
        lag = min(n for n, c in zip(shape, d) if c) - 1
        step = math.sqrt(sum((c * s) ** 2 for c, s in zip(d, sides)))
        result = lithokit.two_point_probability(image, 1, lag * step, axis=d, mask=mask, voxel_size=sides)
        offsets = list(line_offsets(d, lag))
        phase = brute_pair_rows(shape, offsets, False,
                                lambda x, y: image[x] == 1 == image[y] and inside[x] and inside[y])
        pairs = brute_pair_rows(shape, offsets, False, lambda x, y: inside[x] and inside[y])
        assert list(result.phase_pairs) == [phase[k] for k in range(lag + 1)], d
        assert list(result.pairs) == [pairs[k] for k in range(lag + 1)], d
        assert np.allclose(result.distance, np.arange(lag + 1) * step)


@pytest.mark.parametrize("shape", [(4, 5, 6), (5, 7)])
def test_periodic_s2_along_a_direction_wraps_every_pair(shape):
    image, _ = make_case(shape, False, 9)
    for d in directions(len(shape)):
        lag = min(n for n, c in zip(shape, d) if c) - 1
        result = lithokit.two_point_probability(image, 1, lag * math.sqrt(sum(c * c for c in d)), axis=d,
                                                periodic=True)
        offsets = list(line_offsets(d, lag))
        phase = brute_pair_rows(shape, offsets, True, lambda x, y: image[x] == 1 == image[y])
        pairs = brute_pair_rows(shape, offsets, True, lambda x, y: True)
        assert list(result.phase_pairs) == [phase[k] for k in range(lag + 1)], d
        assert list(result.pairs) == [pairs[k] for k in range(lag + 1)], d


CLUSTER_CASES = [((4, 5, 6), False, 6), ((4, 5, 6), True, 26), ((5, 4, 3), False, 18), ((6, 7), True, 4),
                 ((7, 6), False, 8)]


@pytest.mark.parametrize("shape, masked, connectivity", CLUSTER_CASES)
@pytest.mark.parametrize("periodic", [False, True])
def test_cluster_pairs_are_the_pairs_of_flood_filled_clusters(shape, masked, connectivity, periodic):
    image, mask = make_case(shape, masked, 5)
    inside = np.ones(shape, bool) if mask is None else mask
    rank = {6: 1, 18: 2, 26: 3, 4: 1, 8: 2}[connectivity]
    clusters = brute_clusters((image == 1) & inside, rank, periodic)
    same = lambda x, y: clusters[x] != 0 and clusters[x] == clusters[y]  # noqa: E731
    both_inside = lambda x, y: inside[x] and inside[y]  # noqa: E731
    result = lithokit.cluster_probability(image, 1, 2.5, mask=mask, connectivity=connectivity, periodic=periodic)
    lengths = sorted({length for _, length in radial_offsets(shape, 2.5)})
    offsets = [(d, lengths.index(length)) for d, length in radial_offsets(shape, 2.5)]
    assert list(result.distance) == lengths
    cluster_pairs = brute_pair_rows(shape, offsets, periodic, same)
    assert list(result.phase_pairs) == [cluster_pairs[k] for k in range(len(lengths))]
    assert list(result.pairs) == [v for _, v in sorted(brute_pair_rows(shape, offsets, periodic, both_inside).items())]
    d = directions(len(shape))[-1]
    along = lithokit.cluster_probability(image, 1, 2 * math.sqrt(sum(map(abs, d))), mask=mask, axis=d,
                                         connectivity=connectivity, periodic=periodic)
    cluster_pairs = brute_pair_rows(shape, list(line_offsets(d, 2)), periodic, same)
    assert list(along.phase_pairs) == [cluster_pairs[k] for k in range(3)]


def test_c2_has_s2s_pairs_at_most_its_phase_pairs_and_phi_at_zero():
    image, mask = make_case((6, 7, 8), True, 6)
    for axis in (None, 1, (1, 1, -1)):
        s2 = lithokit.two_point_probability(image, 1, 4, axis=axis, mask=mask)
        c2 = lithokit.cluster_probability(image, 1, 4, axis=axis, mask=mask)
        assert np.array_equal(c2.distance, s2.distance) and np.array_equal(c2.pairs, s2.pairs)
        assert c2.phase_pairs[0] == s2.phase_pairs[0] and np.all(c2.phase_pairs <= s2.phase_pairs)
        assert c2.statistic == "C2" and c2.labels()[1] == "C2(r)"


def test_wrap_around_joins_clusters_across_faces_and_corners():
    # Two slabs at opposite faces are one cluster only when the image wraps;
    # two voxels at opposite corners only when corners connect too.
    slabs = np.zeros((6, 5), np.uint8)
    slabs[0] = slabs[-1] = 1
    apart = lithokit.cluster_probability(slabs, 1, 1, axis=0)
    joined = lithokit.cluster_probability(slabs, 1, 1, axis=0, periodic=True)
    assert list(apart.phase_pairs) == [10, 0] and list(joined.phase_pairs) == [10, 10]
    corners = np.zeros((4, 4), np.uint8)
    corners[0, 0] = corners[-1, -1] = 1
    assert lithokit.cluster_probability(corners, 1, 1.5, axis=(1, 1), periodic=True, connectivity=4).phase_pairs[1] == 0
    assert lithokit.cluster_probability(corners, 1, 1.5, axis=(1, 1), periodic=True, connectivity=8).phase_pairs[1] == 2


def test_a_wrapping_line_wholly_in_the_phase():
    image = np.ones((3, 5), np.uint8)
    image[0, 2] = 0
    trimmed = lithokit.chord_lengths(image, 1, 1, periodic=True)
    kept = lithokit.chord_lengths(image, 1, 1, periodic=True, trim=False)
    # One gap bounds the run that wraps around its line on both sides.
    assert {k: int(n) for k, n in enumerate(trimmed.count) if n} == {4: 1}
    assert {k: int(n) for k, n in enumerate(kept.count) if n} == {4: 1, 5: 2}
    assert kept.mean_chord_length == pytest.approx(14 / 3)
    lineal = lithokit.lineal_path(image, 1, 1, 4, periodic=True)
    assert list(lineal.phase_segments) == [14, 13, 12, 11, 10] and list(lineal.segments) == [15] * 5


def test_all_axes_add_up_the_histograms_of_each():
    image, mask = make_case((5, 6, 7), True, 7)
    for trim, periodic in [(True, False), (False, True)]:
        every = lithokit.chord_lengths(image, 1, "all", mask=mask, trim=trim, periodic=periodic, voxel_size=0.5)
        total = np.zeros(len(every.count), np.int64)
        for axis in range(3):
            one = lithokit.chord_lengths(image, 1, axis, mask=mask, trim=trim, periodic=periodic).count
            total[:len(one)] += one
        assert np.array_equal(every.count, total)
        assert np.array_equal(every.length, np.arange(len(total)) * 0.5)


def test_lengths_along_a_direction_are_steps_of_its_physical_length():
    image, _ = make_case((6, 6, 6), False, 8)
    sides = (1.0, 2.0, 2.0)
    chords = lithokit.chord_lengths(image, 1, (0, 1, 1), voxel_size=sides, trim=False)
    assert len(chords.length) == 7 and chords.length[1] == pytest.approx(math.sqrt(8))
    lineal = lithokit.lineal_path(image, 1, (1, 1, 0), 3 * math.sqrt(5), voxel_size=sides)
    assert len(lineal.distance) == 4 and lineal.distance[3] == pytest.approx(3 * math.sqrt(5))


def split(extent, cuts):
    edges = [0] + [c for c in cuts if 0 < c < extent] + [extent]
    return list(zip(edges[:-1], edges[1:]))


@pytest.mark.parametrize("masked", [False, True])
def test_owned_boxes_that_partition_the_image_add_up_to_it(masked):
    image, mask = make_case((7, 8, 9), masked, 9)
    labels = brute_clusters(image == 1, 1, False)
    boxes = list(itertools.product(split(7, [3]), split(8, [2, 5]), split(9, [4])))
    for d in [(1, -1, 0), (1, 1, 1), (0, 0, 1)]:
        whole = _native.line_segment_counts(image, mask, 1, True, list(d), False, 5, None, 2)
        parts = [_native.line_segment_counts(image, mask, 1, True, list(d), False, 5, list(box), 2) for box in boxes]
        assert all(np.array_equal(w, sum(p[k] for p in parts)) for k, w in enumerate(whole))
    for direction, periodic in [(None, False), (None, True), ([1, 0, -1], True)]:
        for counted in (labels, mask):
            whole = _native.label_pair_counts(counted, [7, 8, 9], direction, 2.3, None, periodic, None, 2)[1]
            parts = sum(_native.label_pair_counts(counted, [7, 8, 9], direction, 2.3, None, periodic, list(box), 2)[1]
                        for box in boxes)
            assert np.array_equal(whole, parts)


def test_counts_are_identical_on_every_thread_count():
    image, mask = make_case((40, 33, 70), True, 10)
    calls = [lambda t: lithokit.cluster_probability(image, 1, 3, mask=mask, periodic=True, threads=t),
             lambda t: lithokit.lineal_path(image, 1, (1, 0, -1), 20, mask=mask, periodic=True, threads=t),
             lambda t: lithokit.chord_lengths(image, 1, (1, 1, 1), mask=mask, trim=False, threads=t),
             lambda t: lithokit.two_point_probability(image, 1, 10, axis=(1, -1, 0), mask=mask, threads=t)]
    for call in calls:
        first = call(1)
        for threads in (2, 5, 0):
            assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(first.table().values(),
                                                                             call(threads).table().values()))


def test_bins_pool_the_counts_exactly_and_keep_phi():
    image, mask = make_case((8, 9, 10), True, 11)
    s2 = lithokit.two_point_probability(image, 1, 5, mask=mask)
    edges = [0.0, 0.5, 2.0, 3.0, 4.5, 6.0, 7.0]
    binned = s2.binned(edges)
    for i, (lo, hi) in enumerate(zip(edges[:-1], edges[1:])):
        rows = (s2.distance >= lo) & ((s2.distance < hi) | ((hi == edges[-1]) & (s2.distance == hi)))
        assert binned.pairs[i] == s2.pairs[rows].sum() and binned.phase_pairs[i] == s2.phase_pairs[rows].sum()
    assert binned.pairs[-1] == 0 and np.isnan(binned.probability[-1])
    assert np.array_equal(binned.distance, [0.25, 1.25, 2.5, 3.75, 5.25, 6.5])
    assert binned.porosity == s2.porosity
    assert np.allclose(binned.normalised, binned.probability / s2.porosity, equal_nan=True)
    assert s2.normalised[0] == 1.0 and not s2.normalised.flags.writeable
    c2 = lithokit.cluster_probability(image, 1, 5, mask=mask).binned(edges)
    assert c2.statistic == "C2" and np.array_equal(c2.pairs, binned.pairs)


@pytest.mark.parametrize("edges", [[1.0], [0.0, 2.0, 1.0], [0.0, float("nan")], [[0.0, 1.0]]])
def test_bad_edges_are_refused(edges):
    s2 = lithokit.two_point_probability(np.ones((4, 4), np.uint8), 1, 2)
    with pytest.raises(ValueError, match="edges must be at least two finite, increasing distances"):
        s2.binned(edges)


IMAGE = np.zeros((6, 7, 8), np.uint8)
IMAGE[1:3] = 1
CALLS = {
    "s2": lambda image, **k: lithokit.two_point_probability(image, 1, 3, **k),
    "c2": lambda image, **k: lithokit.cluster_probability(image, 1, 3, **k),
    "lineal": lambda image, **k: lithokit.lineal_path(image, 1, k.pop("axis", 0), 3, **k),
    "chords": lambda image, **k: lithokit.chord_lengths(image, 1, k.pop("axis", 0), **k),
}
REFUSALS = [
    ("s2 c2 lineal chords", dict(axis=(1, 1)), ValueError,
     r"axis must be one of 0 … 2 or a direction of 3 components in -1, 0, 1, not all 0, for a 3-D image, "
     r"got \(1, 1\)"),
    ("s2 c2 lineal chords", dict(axis=(0, 0, 0)), ValueError, r"not all 0, for a 3-D image, got \(0, 0, 0\)"),
    ("s2 c2 lineal chords", dict(axis=(2, 0, 1)), ValueError, r"components in -1, 0, 1"),
    ("s2 c2 lineal chords", dict(axis=(1, 0.5, 0)), TypeError, "axis components must be an integer, got float 0.5"),
    ("s2 c2 lineal", dict(axis=(1, 1, 1), max_distance=9), ValueError,
     r"lies beyond the image: at most the longest line along direction \(1, 1, 1\) minus one step, 8.66"),
    ("s2 c2 lineal chords", dict(periodic=1), TypeError, "periodic must be True or False, got int 1"),
    ("s2", dict(axis=(1, 0, 1), second_phase=2), ValueError,
     r"second_phase is counted over radial rows or rows along an axis, not along a lattice direction; "
     r"got axis=\(1, 0, 1\)"),
    ("chords", dict(trim="no"), TypeError, "trim must be True or False, got str 'no'"),
    ("chords", dict(axis="diagonal"), ValueError, "axis must be an axis, a direction or \"all\", got 'diagonal'"),
    ("chords", dict(axis="all", voxel_size=(1, 1, 2)), ValueError, r'axis="all" adds chords of one voxel side'),
    ("c2", dict(connectivity=8), ValueError, "connectivity must be one of 6, 18, 26 or None for a 3-D image, got 8"),
    ("c2", dict(connectivity=6.0), TypeError, "connectivity must be an integer, got float 6.0"),
]


@pytest.mark.parametrize("which, change, error, message", REFUSALS)
def test_bad_arguments_are_refused_with_a_message_naming_them(which, change, error, message):
    for name in which.split():
        arguments = dict(change)
        call = CALLS[name]
        if "max_distance" in arguments:
            distance = arguments.pop("max_distance")
            call = {"s2": lambda image, **k: lithokit.two_point_probability(image, 1, distance, **k),
                    "c2": lambda image, **k: lithokit.cluster_probability(image, 1, distance, **k),
                    "lineal": lambda image, **k: lithokit.lineal_path(image, 1, k.pop("axis"), distance, **k)}[name]
        with pytest.raises(error, match=message):
            call(IMAGE, **arguments)


def test_the_2d_connectivities_are_named_in_the_refusal():
    with pytest.raises(ValueError, match="connectivity must be one of 4, 8 or None for a 2-D image, got 6"):
        lithokit.cluster_probability(IMAGE[0], 1, 2, connectivity=6)


@pytest.mark.parametrize("name", list(CALLS))
def test_an_absent_phase_warns_along_a_direction(name):
    with pytest.warns(RuntimeWarning, match="phase 1 does not occur in image;"):
        CALLS[name](np.zeros((5, 6, 7), np.uint8), axis=(1, 0, 1))


DASK_CALLS = [
    ("s2 along a direction", lambda image, mask: lithokit.two_point_probability(image, 1, 4, axis=(1, -1, 1),
                                                                                mask=mask)),
    ("c2 radial", lambda image, mask: lithokit.cluster_probability(image, 1, 2.5, mask=mask)),
    ("c2 periodic, corners", lambda image, mask: lithokit.cluster_probability(image, 1, 2.5, mask=mask, periodic=True,
                                                                              connectivity=26)),
    ("c2 periodic along an axis", lambda image, mask: lithokit.cluster_probability(image, 1, 6, mask=mask, axis=2,
                                                                                   periodic=True, connectivity=18)),
    ("c2 anisotropic", lambda image, mask: lithokit.cluster_probability(image, 1, 3, mask=mask,
                                                                        voxel_size=(1, 1.5, 0.75))),
    ("lineal path along a direction", lambda image, mask: lithokit.lineal_path(image, 1, (1, 0, -1), 5, mask=mask)),
    ("periodic lineal path", lambda image, mask: lithokit.lineal_path(image, 1, (0, 1, 1), 5, mask=mask,
                                                                      periodic=True)),
    ("periodic lineal path along an axis", lambda image, mask: lithokit.lineal_path(image, 1, 0, 8, mask=mask,
                                                                                    periodic=True)),
    ("chords kept at the border", lambda image, mask: lithokit.chord_lengths(image, 1, 1, mask=mask, trim=False)),
    ("periodic chords along a direction", lambda image, mask: lithokit.chord_lengths(image, 1, (1, 1, -1), mask=mask,
                                                                                     periodic=True)),
    ("chords along every axis", lambda image, mask: lithokit.chord_lengths(image, 1, "all", mask=mask)),
]


@pytest.mark.parametrize("name, call", DASK_CALLS, ids=[name for name, _ in DASK_CALLS])
@pytest.mark.parametrize("chunks", [(4, 5, 6), (9, 3, 20), (2, 11, 7)])
def test_dask_images_give_the_in_memory_counts(name, call, chunks):
    da = pytest.importorskip("dask.array", reason="the dask extra is not installed")
    pytest.importorskip("dask_image", reason="the dask extra is not installed")
    image, mask = make_case((9, 11, 20), True, 12)
    for kept in (None, mask):
        expected = call(image, kept)
        got = call(da.from_array(image, chunks=chunks), None if kept is None else da.from_array(kept, chunks=4))
        for column, values in expected.table().items():
            assert np.array_equal(values, got.table()[column], equal_nan=True), column


@pytest.mark.parametrize("chunks", [(3, 4), (7, 1)])
def test_dask_2d_images_give_the_in_memory_counts(chunks):
    da = pytest.importorskip("dask.array", reason="the dask extra is not installed")
    pytest.importorskip("dask_image", reason="the dask extra is not installed")
    image, mask = make_case((13, 10), True, 13)
    calls = [lambda i, m: lithokit.cluster_probability(i, 1, 3, mask=m, periodic=True, connectivity=8),
             lambda i, m: lithokit.two_point_probability(i, 1, 4, axis=(1, -1), mask=m),
             lambda i, m: lithokit.lineal_path(i, 1, (1, 1), 6, mask=m, periodic=True),
             lambda i, m: lithokit.chord_lengths(i, 1, (1, -1), mask=m, trim=False, periodic=True)]
    for call in calls:
        expected, got = call(image, mask), call(da.from_array(image, chunks=chunks), mask)
        assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(expected.table().values(),
                                                                         got.table().values()))


def test_dask_refusals_are_the_in_memory_ones():
    da = pytest.importorskip("dask.array", reason="the dask extra is not installed")
    for change, error in [(dict(axis=(1, 2, 0)), ValueError), (dict(connectivity=4), ValueError),
                          (dict(periodic="yes"), TypeError)]:
        messages = []
        for image in (IMAGE, da.from_array(IMAGE, chunks=3)):
            with pytest.raises(error) as caught:
                lithokit.cluster_probability(image, 1, 2, **change)
            messages.append(str(caught.value))
        assert messages[0] == messages[1]
