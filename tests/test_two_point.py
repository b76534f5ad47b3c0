"""lithokit.two_point_probability, lineal_path and chord_lengths: exact counts
against brute force (2-D and 3-D, every axis, with and without masks of both
kinds the kernels treat apart), against lithoscope where the estimators
coincide, against closed forms of the Boolean model of spheres, on every
thread count, and every refusal."""

import itertools
import math
import warnings

import numpy as np
import pytest

import lithokit
import lithoscope
from lithokit import _native
from support.interrupts import interruptChild, smallTeam
from support.threads import AVAILABLE as THREADS_VISIBLE, threadsStartedByRepeats
from support.timing import INTERRUPT_LATENCY


def offset_length(sum_of_squares):
    return float(np.float32(math.pow(float(sum_of_squares), 0.5)))


def overlap(array, d):
    """The slices of x and of x + d, both inside the array."""
    first = tuple(slice(max(0, -k), n - max(0, k)) for n, k in zip(array.shape, d))
    second = tuple(slice(max(0, k), n - max(0, -k)) for n, k in zip(array.shape, d))
    return array[first], array[second]


def brute_pairs(image, phase, max_distance, mask=None, axis=None):
    """(distance, phase_pairs, pairs) by looping over every offset."""
    inside = np.ones(image.shape, bool) if mask is None else mask
    selected = (image == phase) & inside
    rows = {}
    reach = int(max_distance)
    if axis is None:
        offsets = itertools.product(range(-reach, reach + 1), repeat=image.ndim)
    else:
        offsets = (tuple(k if a == axis else 0 for a in range(image.ndim)) for k in range(-reach, reach + 1))
    for d in offsets:
        if any(abs(k) >= n for k, n in zip(d, image.shape)):
            continue
        key = offset_length(sum(k * k for k in d)) if axis is None else float(abs(d[axis]))
        if key > max_distance:
            continue
        a, b = overlap(selected, d)
        m, n = overlap(inside, d)
        phase_pairs, pairs = rows.get(key, (0, 0))
        rows[key] = (phase_pairs + int((a & b).sum()), pairs + int((m & n).sum()))
    keys = sorted(rows)
    return np.array(keys), np.array([rows[k][0] for k in keys]), np.array([rows[k][1] for k in keys])


def brute_lineal(image, phase, axis, max_distance, mask=None):
    inside = np.ones(image.shape, bool) if mask is None else mask
    selected = np.moveaxis((image == phase) & inside, axis, -1)
    inside = np.moveaxis(inside, axis, -1)
    n = selected.shape[-1]
    phase_segments, segments = [], []
    for r in range(max_distance + 1):
        all_phase = np.ones(selected.shape[:-1] + (n - r,), bool)
        all_inside = all_phase.copy()
        for k in range(r + 1):
            all_phase &= selected[..., k : n - r + k]
            all_inside &= inside[..., k : n - r + k]
        phase_segments.append(int(all_phase.sum()))
        segments.append(int(all_inside.sum()))
    return np.array(phase_segments), np.array(segments)


def brute_chords(image, phase, axis, mask=None):
    inside = np.ones(image.shape, bool) if mask is None else mask
    selected = (image == phase) & inside
    bounding = inside & ~selected
    n = image.shape[axis]
    lines = np.moveaxis(selected, axis, -1).reshape(-1, n)
    bounds = np.moveaxis(bounding, axis, -1).reshape(-1, n)
    histogram = np.zeros(n, np.int64)
    for line, bound in zip(lines, bounds):
        t = 0
        while t < n:
            if not line[t]:
                t += 1
                continue
            first = t
            while t < n and line[t]:
                t += 1
            if first > 0 and bound[first - 1] and t < n and bound[t]:
                histogram[t - first] += 1
    return histogram


def disc_mask(shape, repeating=False):
    """A disc in the last two axes, on every plane (`repeating`: a core along
    the first axis, counted as one plane) or on every plane but the first (few
    runs per row, counted by run overlaps)."""
    y, x = np.ogrid[: shape[-2], : shape[-1]]
    disc = (y - (shape[-2] - 1) / 2) ** 2 + (x - (shape[-1] - 1) / 2) ** 2 < (0.42 * max(3, min(shape[-2:]))) ** 2
    mask = np.broadcast_to(disc, shape).copy()
    if mask.ndim == 3 and shape[0] > 1 and not repeating:
        mask[0] = False
    return mask


SHAPES = [(7, 9, 70), (5, 13, 130), (3, 66, 64), (20, 31), (1, 5, 3), (40, 1)]
MASKS = ["none", "random", "disc", "cylinder"]


def make_case(shape, mask_kind, seed=0):
    rng = np.random.default_rng(seed)
    image = rng.integers(0, 3, shape).astype(np.uint8)
    mask = {"none": None, "random": rng.random(shape) < 0.8, "disc": disc_mask(shape),
            "cylinder": disc_mask(shape, repeating=True)}[mask_kind]
    return image, mask


def axes_of(shape):
    return [None] + list(range(len(shape)))


# Small masks leave some cases without the phase; the warning has its own tests.
@pytest.mark.filterwarnings("ignore:phase 1 does not occur")
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("mask_kind", MASKS)
def test_two_point_counts_are_the_brute_force_counts(shape, mask_kind):
    image, mask = make_case(shape, mask_kind)
    for axis in axes_of(shape):
        if axis is None:
            max_distance = min(4.5, math.sqrt(sum((n - 1) ** 2 for n in shape)))
        else:
            max_distance = shape[axis] - 1
        result = lithokit.two_point_probability(image, 1, max_distance, mask=mask, axis=axis)
        distance, phase_pairs, pairs = brute_pairs(image, 1, max_distance, mask, axis)
        np.testing.assert_array_equal(result.distance, distance)
        np.testing.assert_array_equal(result.phase_pairs, phase_pairs)
        np.testing.assert_array_equal(result.pairs, pairs)
        expected = np.full(pairs.shape, np.nan)
        np.divide(phase_pairs, pairs, out=expected, where=pairs > 0)
        np.testing.assert_array_equal(result.probability, expected)


@pytest.mark.filterwarnings("ignore:phase 1 does not occur")
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("mask_kind", MASKS)
def test_lineal_path_and_chords_are_the_brute_force_counts(shape, mask_kind):
    image, mask = make_case(shape, mask_kind, seed=1)
    for axis in range(len(shape)):
        reach = shape[axis] - 1
        result = lithokit.lineal_path(image, 1, axis, reach, mask=mask)
        phase_segments, segments = brute_lineal(image, 1, axis, reach, mask)
        np.testing.assert_array_equal(result.distance, np.arange(reach + 1))
        np.testing.assert_array_equal(result.phase_segments, phase_segments)
        np.testing.assert_array_equal(result.segments, segments)
        np.testing.assert_array_equal(lithokit.chord_lengths(image, 1, axis, mask=mask), brute_chords(image, 1, axis, mask))


def test_radial_rows_reach_a_large_distance_exactly():
    # Every pair of a 2-D image at every one of its distinct lengths.
    image, mask = make_case((12, 17), "random", seed=4)
    max_distance = offset_length(11**2 + 16**2)  # the float32 diagonal, above the exact one
    result = lithokit.two_point_probability(image, 2, max_distance, mask=mask)
    distance, phase_pairs, pairs = brute_pairs(image, 2, max_distance, mask)
    np.testing.assert_array_equal(result.distance, distance)
    np.testing.assert_array_equal(result.phase_pairs, phase_pairs)
    np.testing.assert_array_equal(result.pairs, pairs)
    assert result.distance[-1] == offset_length(11**2 + 16**2)


@pytest.mark.parametrize(
    "dtype, phase",
    [(np.uint8, 255), (np.int8, -128), (np.uint16, 40000), (np.int16, -3), (np.uint32, 2**32 - 1),
     (np.int32, -(2**31)), (np.uint64, 2**64 - 1), (np.int64, -(2**63)), (bool, True), (bool, 0)],
)
def test_every_label_type_is_read_in_place(dtype, phase):
    rng = np.random.default_rng(2)
    choices = np.array([phase, 1, 0] if dtype is not bool else [phase, not phase], dtype=dtype)
    image = rng.choice(choices, size=(6, 11, 67))
    mask = rng.random(image.shape) < 0.9
    reference = (image == phase).astype(np.uint8)
    for axis in (None, 1):
        ours = lithokit.two_point_probability(image, phase, 3, mask=mask, axis=axis)
        expected = lithokit.two_point_probability(reference, 1, 3, mask=mask, axis=axis)
        np.testing.assert_array_equal(ours.phase_pairs, expected.phase_pairs)
        np.testing.assert_array_equal(ours.pairs, expected.pairs)
    for axis in range(3):
        np.testing.assert_array_equal(lithokit.lineal_path(image, phase, axis, 4, mask=mask).phase_segments,
                                      lithokit.lineal_path(reference, 1, axis, 4, mask=mask).phase_segments)
        np.testing.assert_array_equal(lithokit.chord_lengths(image, phase, axis, mask=mask),
                                      lithokit.chord_lengths(reference, 1, axis, mask=mask))


def test_a_swapped_byte_order_counts_as_native():
    image, mask = make_case((6, 9, 70), "random", seed=10)
    swapped = image.astype(">i4")
    for axis in (None, 2):
        a = lithokit.two_point_probability(swapped, 1, 3, mask=mask, axis=axis)
        b = lithokit.two_point_probability(image, 1, 3, mask=mask, axis=axis)
        np.testing.assert_array_equal(a.phase_pairs, b.phase_pairs)
    np.testing.assert_array_equal(lithokit.chord_lengths(swapped, 1, 1), lithokit.chord_lengths(image, 1, 1))


def test_strided_and_reversed_views_count_as_their_copies():
    rng = np.random.default_rng(3)
    base = rng.integers(0, 3, (30, 40, 150)).astype(np.int16)
    base_mask = rng.random(base.shape) < 0.85
    view = base[::-1, 3:, ::2].transpose(2, 0, 1)
    mask = base_mask[::-1, 3:, ::2].transpose(2, 0, 1)
    copy, mask_copy = np.ascontiguousarray(view), np.ascontiguousarray(mask)
    for axis in axes_of(view.shape):
        a = lithokit.two_point_probability(view, 2, 5, mask=mask, axis=axis)
        b = lithokit.two_point_probability(copy, 2, 5, mask=mask_copy, axis=axis)
        np.testing.assert_array_equal(a.phase_pairs, b.phase_pairs)
        np.testing.assert_array_equal(a.pairs, b.pairs)
    for axis in range(3):
        np.testing.assert_array_equal(lithokit.lineal_path(view, 2, axis, 6, mask=mask).segments,
                                      lithokit.lineal_path(copy, 2, axis, 6, mask=mask_copy).segments)
        np.testing.assert_array_equal(lithokit.chord_lengths(view, 2, axis, mask=mask),
                                      lithokit.chord_lengths(copy, 2, axis, mask=mask_copy))


@pytest.mark.parametrize("mask_kind", MASKS)
def test_counts_are_identical_on_every_thread_count(mask_kind):
    image, mask = make_case((40, 50, 130), mask_kind, seed=5)
    def everything(threads):
        results = []
        for axis in (None, 0, 1, 2):
            result = lithokit.two_point_probability(image, 1, 7, mask=mask, axis=axis, threads=threads)
            results += [result.phase_pairs, result.pairs]
        for axis in range(3):
            result = lithokit.lineal_path(image, 1, axis, 9, mask=mask, threads=threads)
            results += [result.phase_segments, result.segments,
                        lithokit.chord_lengths(image, 1, axis, mask=mask, threads=threads)]
        return results
    reference = everything(1)
    for threads in (2, 7, 0):
        for ours, expected in zip(everything(threads), reference):
            np.testing.assert_array_equal(ours, expected)


@pytest.mark.skipif(not THREADS_VISIBLE, reason="threads are counted through /proc/self/task")
@pytest.mark.parametrize("masked", [False, True])
def test_a_repeated_count_starts_no_threads(masked):
    # The planes are packed, then counted, each on a team sized to its work.
    setup = ("import lithokit\nimage = np.random.default_rng(0).random((128,) * 3) < 0.4\n"
             f"mask = np.ones((128,) * 3, bool) if {masked} else None")
    assert threadsStartedByRepeats(setup, "lithokit.two_point_probability(image, 1, 6, mask=mask)") == 0


def split(extent, cuts):
    bounds = sorted({0, extent, *[c for c in cuts if 0 < c < extent]})
    return list(zip(bounds[:-1], bounds[1:]))


@pytest.mark.parametrize("mask_kind", MASKS)
@pytest.mark.parametrize("shape", [(9, 11, 70), (21, 133)])
def test_owned_boxes_that_partition_the_image_add_up_to_it(mask_kind, shape):
    # The native kernels' contract with blockwise callers: x in the owned box,
    # x + d (and the segment) anywhere in the array.
    image, mask = make_case(shape, mask_kind, seed=6)
    boxes = list(itertools.product(*[split(n, (n // 3, n // 2 + 1)) for n in shape]))
    for axis in [-1] + list(range(len(shape))):
        whole = _native.pair_counts(image, mask, 1, True, axis, 4.0, None, 0)
        parts = [_native.pair_counts(image, mask, 1, True, axis, 4.0, list(box), 3) for box in boxes]
        np.testing.assert_array_equal(sum(p[1] for p in parts), whole[1])
        np.testing.assert_array_equal(sum(p[2] for p in parts), whole[2])
        if axis >= 0:
            whole = _native.segment_counts(image, mask, 1, True, axis, 5, None, 0)
            parts = [_native.segment_counts(image, mask, 1, True, axis, 5, list(box), 2) for box in boxes]
            np.testing.assert_array_equal(sum(p[0] for p in parts), whole[0])
            np.testing.assert_array_equal(sum(p[1] for p in parts), whole[1])


@pytest.mark.parametrize("shape, rows", [((20, 20, 20), 10), ((16, 23, 30), 40), ((1, 40, 50), 30)])
def test_centre_box_counts_are_lithoscopes_mean_products(shape, rows):
    # lithoscope counts centres whose whole box fits; with those centres as
    # the owned box, the all-pairs counts are its sums and pair counts, and
    # the probability its mean product of the 0/1 field, to the bit.
    rng = np.random.default_rng(7)
    image = (rng.random(shape) < 0.45).astype(np.uint8)
    table = np.zeros((rows, 2))
    lithoscope.computeCorrelationFunction(image.astype(np.float32), table, 1, 0)
    # lithoscope's search radius: from floor(sqrt(rows)) + 1 on, the first
    # with more than `rows` distinct lengths of fitting offsets up to it.
    reach = [min(n - 1, 20) for n in shape]
    lengths = {offset_length(i * i + j * j + k * k)
               for i in range(reach[0] + 1) for j in range(reach[1] + 1) for k in range(reach[2] + 1)}
    radius = next(r for r in itertools.count(math.isqrt(rows) + 1) if sum(1 for v in lengths if v <= r) > rows)
    owned = [(min(n - 1, radius), n - min(n - 1, radius)) for n in shape]
    distance, phase_pairs, pairs = _native.pair_counts(image, None, 1, True, -1, float(table[-1, 0]), owned, 0)
    np.testing.assert_array_equal(distance, table[:, 0])
    np.testing.assert_array_equal(phase_pairs / pairs, table[:, 1])


def boolean_spheres(size, radius, porosity, seed):
    """Pores (1) outside spheres of `radius` centred at Poisson points of the
    density giving `porosity`, including spheres centred outside the image."""
    import scipy.ndimage

    rng = np.random.default_rng(seed)
    margin = int(math.ceil(radius)) + 1
    extent = size + 2 * margin
    density = -math.log(porosity) / (4.0 / 3.0 * math.pi * radius**3)
    centres = np.zeros((extent,) * 3, bool)
    centres[tuple(rng.integers(0, extent, (rng.poisson(density * extent**3), 3)).T)] = True
    distance = scipy.ndimage.distance_transform_edt(~centres)
    return (distance > radius)[margin:-margin, margin:-margin, margin:-margin].astype(np.uint8)


@pytest.fixture(scope="module")
def spheres():
    pytest.importorskip("scipy")
    size, radius = 160, 8.0
    image = boolean_spheres(size, radius, 0.5, seed=8)
    y, x = np.ogrid[:size, :size]
    cylinder = (y - (size - 1) / 2) ** 2 + (x - (size - 1) / 2) ** 2 <= (0.45 * size) ** 2
    return image, np.broadcast_to(cylinder, image.shape).copy(), radius


def union_fraction(r, radius):
    """Volume of two spheres at distance r over one sphere's volume."""
    q = np.minimum(r / (2 * radius), 1.0)
    return 1 + 1.5 * q - 0.5 * q**3


def test_boolean_model_s2_inside_a_cylinder_follows_phi_to_the_union(spheres):
    image, mask, radius = spheres
    result = lithokit.two_point_probability(image, 1, 24, mask=mask)
    phi = result.probability[0]
    theory = phi ** union_fraction(result.distance, radius)
    # Voxelised spheres and one realisation: a few thousandths.
    assert np.max(np.abs(result.probability - theory)) < 0.01
    for axis in range(3):
        along = lithokit.two_point_probability(image, 1, 24, mask=mask, axis=axis)
        assert np.max(np.abs(along.probability - phi ** union_fraction(along.distance, radius))) < 0.015


def test_boolean_model_pore_lineal_path_and_chords_follow_the_swept_segment(spheres):
    image, mask, radius = spheres
    for axis in range(3):
        lineal = lithokit.lineal_path(image, 1, axis, 12, mask=mask)
        phi = lineal.probability[0]
        theory = phi ** (1 + 0.75 * lineal.distance / radius)
        assert np.max(np.abs(lineal.probability / theory - 1)) < 0.1
    # Along the cylinder's axis every line is inside the mask for all of its
    # length n, and a chord of L voxels fits on it in n - L - 1 places: weighed
    # by the inverse, the chords' mean is the model's, 4R / (-3 ln phi).
    chords = lithokit.chord_lengths(image, 1, 0, mask=mask).count
    lengths = np.arange(chords.size)
    weights = chords / np.maximum(chords.size - lengths - 1, 1)
    mean = (weights * lengths).sum() / weights.sum()
    phi = lithokit.two_point_probability(image, 1, 0, mask=mask).probability[0]
    assert mean == pytest.approx(4 * radius / (-3 * math.log(phi)), rel=0.06)


def test_results_are_read_only_and_the_inputs_untouched():
    image, mask = make_case((8, 9, 70), "random", seed=9)
    before = image.copy(), mask.copy()
    result = lithokit.two_point_probability(image, 1, 3, mask=mask)
    lineal = lithokit.lineal_path(image, 1, 2, 5, mask=mask)
    lithokit.chord_lengths(image, 1, 2, mask=mask)
    np.testing.assert_array_equal(image, before[0])
    np.testing.assert_array_equal(mask, before[1])
    for array in (result.distance, result.probability, result.pairs, result.phase_pairs, lineal.probability):
        with pytest.raises(ValueError):
            array[0] = 0
    with pytest.raises(AttributeError):
        result.pairs = None
    assert result.pairs.dtype == result.phase_pairs.dtype == lineal.segments.dtype == np.int64
    assert result.distance.dtype == result.probability.dtype == np.float64


def test_pairs_of_zero_give_nan_and_nothing_else():
    image = np.ones((4, 30), np.uint8)
    mask = np.zeros(image.shape, bool)
    mask[:, :3] = True
    with pytest.warns(RuntimeWarning):
        result = lithokit.two_point_probability(image, 0, 5, mask=mask, axis=1)
    assert list(result.pairs) == [12, 16, 8, 0, 0, 0]
    assert np.array_equal(np.isnan(result.probability), result.pairs == 0)


IMAGE = np.zeros((6, 7, 8), np.uint8)
IMAGE[1:3] = 1
CALLS = {
    "s2": lambda *a, **k: lithokit.two_point_probability(*a, **k),
    "lineal": lambda image, phase=1, max_distance=3, **k: lithokit.lineal_path(image, phase, k.pop("axis", 0), max_distance, **k),
    "chords": lambda image, phase=1, max_distance=None, **k: lithokit.chord_lengths(image, phase, k.pop("axis", 0), **k),
}
REFUSALS = [
    ("all", dict(image=IMAGE.astype(np.float32)), TypeError, "image must be an integer or bool array of labels, got dtype float32: it looks unsegmented"),
    ("all", dict(image=np.arange(6 * 7 * 8, dtype=np.int16).reshape(6, 7, 8) * 50), ValueError,
     r"image looks unsegmented: 336 distinct values among 336 voxels sampled \(from 0 to 16750\), where a label image holds a few labels; segment it first, e.g. image > t"),
    ("all", dict(image=np.zeros(5, np.uint8)), ValueError, r"image must be a 2-D or 3-D array, got shape \(5,\)"),
    ("all", dict(image=np.zeros((2, 2, 2, 2), np.uint8)), ValueError, r"image must be a 2-D or 3-D array, got shape \(2, 2, 2, 2\)"),
    ("all", dict(image=np.zeros((0, 4), np.uint8)), ValueError, r"image must not be empty, got shape \(0, 4\)"),
    ("all", dict(mask=np.ones((6, 7), bool)), ValueError, r"mask must have the image's shape \(6, 7, 8\), got shape \(6, 7\)"),
    ("all", dict(mask=np.ones((6, 7, 8), np.float32)), TypeError, r"mask must be a bool or integer array \(True or nonzero inside the sample\), got dtype float32"),
    ("all", dict(phase=[]), ValueError, "phase must name at least one label, got none"),
    ("all", dict(phase="1"), TypeError, "phase must be an integer label or a sequence of labels, got str '1'"),
    ("all", dict(phase=[1, 2.5]), TypeError, "phase must be an integer, got float 2.5"),
    ("all", dict(voxel_size=0), ValueError, "voxel_size must be positive and finite, got 0"),
    ("all", dict(voxel_size=(1, 2)), ValueError, "voxel_size must give one side per axis of the 3-D image, got 2"),
    ("all", dict(voxel_size="1"), TypeError, "voxel_size must be a number or one number per axis"),
    ("all", dict(phase=1.5), TypeError, "phase must be an integer, got float 1.5"),
    ("all", dict(axis=3), ValueError, "axis must be one of 0 … 2 for a 3-D image, got 3"),
    ("all", dict(axis=-1), ValueError, "axis must be one of 0 … 2 for a 3-D image, got -1"),
    ("all", dict(image=IMAGE[0], axis=2), ValueError, "axis must be one of 0 … 1 for a 2-D image, got 2"),
    ("all", dict(axis=1.0), TypeError, "axis must be an integer, got float 1.0"),
    ("all", dict(threads=-1), ValueError, "threads must be 0"),
    ("all", dict(threads="2"), TypeError, "threads must be an integer"),
    ("s2", dict(max_distance=-0.5), ValueError, "max_distance must not be negative, got -0.5"),
    ("s2", dict(max_distance=12.3), ValueError, "max_distance 12.3 lies beyond the image: at most the length of the image's diagonal"),
    ("s2", dict(max_distance=8.0, axis=2), ValueError, "max_distance 8.0 lies beyond the image: at most the image's extent along axis 2 minus one voxel, 7.0"),
    ("s2", dict(max_distance=0.8, axis=2, voxel_size=(1, 1, 0.1)), ValueError, "max_distance 0.8 lies beyond the image: at most the image's extent along axis 2 minus one voxel, 0.7000000000000001"),
    ("s2", dict(max_distance=13.1, voxel_size=(1, 1, 1.5)), ValueError, "max_distance 13.1 lies beyond the image: at most the length of the image's diagonal, 13.086252212524414"),
    ("s2", dict(max_distance=float("nan")), ValueError, "max_distance must be finite"),
    ("s2", dict(max_distance="3"), TypeError, "max_distance must be a number"),
    ("lineal", dict(max_distance=6), ValueError, "max_distance 6 lies beyond the image: at most the image's extent along axis 0 minus one voxel, 5"),
    ("lineal", dict(max_distance="2"), TypeError, "max_distance must be a number"),
    ("lineal", dict(max_distance=-1), ValueError, "max_distance must not be negative"),
]


@pytest.mark.parametrize("which, change, error, message", REFUSALS)
def test_bad_arguments_are_refused_with_a_message_naming_them(which, change, error, message):
    for name in (CALLS if which == "all" else [which]):
        arguments = dict(image=IMAGE, phase=1, max_distance=3)
        arguments.update(change)
        image = arguments.pop("image")
        with pytest.raises(error, match=message):
            CALLS[name](image, **arguments)


@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("phase, mask, where", [(7, None, "image;"), (300, None, "image;"), (1, np.zeros((6, 7, 8), bool), "image inside mask;")])
def test_an_absent_phase_warns_and_counts_nothing(name, phase, mask, where):
    with pytest.warns(RuntimeWarning, match=f"phase {phase} does not occur in {where}"):
        result = CALLS[name](IMAGE, phase, mask=mask)
    counts = result if name == "chords" else (result.phase_pairs if name == "s2" else result.phase_segments)
    assert not np.any(counts)


def test_a_present_phase_gives_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in CALLS.values():
            call(IMAGE, 1)


INTERRUPTED = """
import sys, time
import numpy as np
import lithokit
image = (np.random.default_rng(0).random((256, 256, 256)) < 0.4).astype(np.uint8)
mask = np.random.default_rng(1).random(image.shape) < 0.9
print("start", flush=True)
start = time.perf_counter()
try:
    lithokit.two_point_probability(image, 1, 60, mask=mask, threads=int(sys.argv[1]))
    print("finished", time.perf_counter() - start)
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - start)
print(lithokit.two_point_probability(np.ones((5, 5), np.uint8), 1, 1).pairs.tolist())
"""


@pytest.mark.parametrize("threads", [1, 0])
def test_keyboard_interrupt_stops_a_long_count(threads, tmp_path):
    # Run outside the checkout, whose lithokit/ has no built extension.
    run = interruptChild(INTERRUPTED, str(threads), ready="start", delay=0.5, timeout=120, cwd=tmp_path,
                         env=smallTeam())
    lines = run.output.split("\n")
    assert lines[0].split()[0] == "interrupted", run.output + run.errors
    assert float(lines[0].split()[1]) < 0.5 + INTERRUPT_LATENCY + 1.0
    assert lines[1] == "[25, 80]"
