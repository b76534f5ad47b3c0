"""lithokit's porosity functions against the lithoscope call they stand for,
bit for bit, and their refusals."""

import threading
import time

import numpy as np
import pytest

import lithokit
import lithoscope
from lithokit import _native

VALUES = np.array([0, 1, 37, 99, 100, 101, 180, 254, 255], np.uint8)


def randomImage(seed, shape, values=VALUES):
    return np.random.default_rng(seed).choice(values, size=shape)


def fieldAt(image, points, halfSizes):
    points = np.ascontiguousarray(points, np.int32).reshape(-1, 3)
    result = np.empty(len(points), np.float32)
    lithoscope.porosityFieldBinary(image, points, np.broadcast_to(np.int32(halfSizes), len(points)).copy(), result)
    return result


def gridPoints(shape, step, first=(0, 0, 0)):
    counts = [-(-n // step) for n in shape]
    return np.indices(counts).reshape(3, -1).T * step + np.array(first), counts


def assertSameBits(actual, expected):
    assert actual.dtype == expected.dtype == np.float32 and actual.shape == expected.shape
    assert np.array_equal(actual.view(np.uint32), expected.view(np.uint32))


# Shapes with a flat and an empty axis, half-sizes from 0 to beyond the image,
# steps that do and do not divide the extents. Half-sizes 9 and 30 take the
# 64-bit words (windows above 5242 voxels), the others the 32-bit ones.
@pytest.mark.parametrize("shape, halfSize, step", [
    ((9, 7, 11), 0, 1), ((9, 7, 11), 2, 1), ((9, 7, 11), 3, 2), ((13, 5, 8), 1, 4), ((6, 6, 6), 9, 1),
    ((1, 17, 12), 2, 3), ((20, 21, 22), 9, 2), ((20, 21, 22), 4, 5), ((40, 33, 35), 30, 3), ((5, 0, 4), 1, 1),
    ((4, 4, 4), 100, 1), ((30, 3, 3), 2, 7),
])
def test_porosity_map_is_porosity_field_binary_on_the_grid(shape, halfSize, step):
    image = randomImage(sum(shape) + halfSize + step, shape)
    points, counts = gridPoints(shape, step)
    result = lithokit.porosity_map(image, halfSize, step, percent=True)
    assert result.shape == tuple(counts)
    assertSameBits(result.reshape(-1), fieldAt(image, points, halfSize))


def test_sums_beyond_float_precision_round_as_porosity_field_binary_rounds_them():
    # Windows of up to 59^3 voxels of 100 (with some 255): sums above 2^24,
    # which float32 rounds before the division.
    image = randomImage(12, (60, 60, 60), np.array([100, 101, 254, 255, 99], np.uint8))
    points, _ = gridPoints(image.shape, 7)
    assertSameBits(lithokit.porosity_map(image, 29, 7, percent=True).reshape(-1), fieldAt(image, points, 29))


# Zero pages but for a few planes of values: images costing a few MiB whose
# windows need the widest words (above 2^28 voxels), and columns too long for
# the narrow words (above 5242 voxels).
@pytest.mark.parametrize("shape, halfSize, step", [
    ((700, 700, 700), 340, 300), ((5300, 226, 226), 2650, 150), ((6000, 1, 1), 3000, 2000),
])
def test_the_widest_windows_and_longest_columns_are_exact(shape, halfSize, step):
    image = np.zeros(shape, np.uint8)
    rng = np.random.default_rng(13)
    for z in range(5, shape[0], max(1, shape[0] // 12)):
        image[z] = rng.choice(VALUES, size=shape[1:])
    result = np.empty((2, 2, 2), np.float32)
    _native.porosity_map(image, result, 10, 0, 0, step, halfSize, 0)
    points = np.indices((2, 2, 2)).reshape(3, -1).T * step + np.array([10, 0, 0])
    assertSameBits(result.reshape(-1), fieldAt(image, points, halfSize))


def test_porosity_map_gives_the_same_bits_on_any_team_and_for_any_layout():
    image = randomImage(3, (64, 48, 56))
    expected = lithokit.porosity_map(image, 5, 1, threads=1, percent=True)
    for threads in (2, 7, 0):
        assertSameBits(lithokit.porosity_map(image, 5, 1, threads=threads, percent=True), expected)
    fortran = np.asfortranarray(image)
    assertSameBits(lithokit.porosity_map(fortran, 5, 1, percent=True), expected)
    assertSameBits(lithokit.porosity_map(image.astype(np.int64), 5, 1, percent=True), expected)


# The native kernel's grid may start anywhere, also outside the array, as a
# block of a larger image does; its windows are clipped to the array given.
@pytest.mark.parametrize("first, counts, step, halfSize", [
    ((-3, 2, 5), (4, 3, 5), 2, 2), ((10, -8, 0), (3, 6, 2), 3, 4), ((0, 0, 0), (1, 1, 1), 1, 0),
    ((20, 20, 20), (2, 2, 2), 1, 3),
])
def test_native_grid_starts_anywhere_with_windows_clipped_to_the_array(first, counts, step, halfSize):
    image = randomImage(7, (12, 11, 13))
    result = np.empty(counts, np.float32)
    _native.porosity_map(image, result, *first, step, halfSize, 0)
    points = np.indices(counts).reshape(3, -1).T * step + np.array(first)
    assertSameBits(result.reshape(-1), fieldAt(image, points, halfSize))


def test_a_block_with_a_margin_of_the_half_size_gives_the_whole_images_values():
    image = randomImage(8, (30, 26, 28))
    halfSize, step = 3, 2
    whole = lithokit.porosity_map(image, halfSize, step, percent=True)
    z0, z1 = 10, 20  # map planes 5 … 9
    block = image[max(z0 - halfSize, 0):z1 + halfSize]
    part = np.empty((5,) + whole.shape[1:], np.float32)
    _native.porosity_map(block, part, z0 - max(z0 - halfSize, 0), 0, 0, step, halfSize, 0)
    assertSameBits(part, whole[5:10])


def test_bool_labels_converted_give_percent_not_fractions():
    labels = np.random.default_rng(1).random((20, 20, 20)) < 0.3
    image = lithokit.porosity_image(labels)
    result = lithokit.porosity_map(image, 100, percent=True)
    assert result[0, 0, 0] == pytest.approx(100 * labels.mean(), abs=1e-4)


@pytest.mark.parametrize("labels, pore, mask, expected", [
    ([[[0, 1, 2, 1]]], 1, None, [[[0, 100, 0, 100]]]),
    ([[[0, 1, 2, 3]]], (1, 3), None, [[[0, 100, 0, 100]]]),
    ([[[True, False]]], True, None, [[[100, 0]]]),
    ([[[True, False]]], 0, None, [[[0, 100]]]),
    ([[[5, 5, 7]]], 5, [[[True, False, True]]], [[[100, 255, 0]]]),
    ([[[-4, 300, 7]]], -4, [[[True, True, False]]], [[[100, 0, 255]]]),
])
def test_porosity_image_maps_labels_to_the_percent_convention(labels, pore, mask, expected):
    labels = np.array(labels, np.int16) if not isinstance(labels[0][0][0], bool) else np.array(labels)
    result = lithokit.porosity_image(labels, pore, mask=mask)
    assert result.dtype == np.uint8
    assert result.tolist() == expected


def test_local_porosity_is_porosity_field_binary_at_its_centres():
    image = randomImage(4, (40, 36, 44))
    study = lithokit.local_porosity(image, [0, 3, 8, 17], count=300, seed=9, percent=True)
    assert study.values.shape == (4, 300) and study.centres.shape == (4, 300, 3)
    for row, radius in enumerate(study.half_sizes):
        centres = study.centres[row]
        assert (centres >= radius).all() and (centres < np.array(image.shape) - radius).all()
        assertSameBits(study.values[row], fieldAt(image, centres, int(radius)))
        finite = study.values[row][~np.isnan(study.values[row])].astype(np.float64)
        assert study.mean[row] == finite.mean() and study.std[row] == finite.std(ddof=1)
    again = lithokit.local_porosity(image, [0, 3, 8, 17], count=300, seed=9, threads=1, percent=True)
    assert np.array_equal(again.centres, study.centres)
    assertSameBits(again.values, study.values)


def test_native_window_totals_add_up_over_blocks():
    image = randomImage(5, (24, 20, 22))
    centres = np.array([[12, 10, 11], [5, 3, 18], [20, 19, 2]], np.int32)
    halfSizes = np.array([6, 4, 5], np.int32)

    def totals(block, offset):
        sums, counts, values = (np.empty(3, np.uint64), np.empty(3, np.uint64), np.empty(3, np.float32))
        _native.window_totals(block, np.ascontiguousarray(centres - np.array(offset, np.int32)), halfSizes, sums,
                              counts, values, 0)
        return sums, counts, values

    sums, counts, values = totals(image, (0, 0, 0))
    assertSameBits(values, fieldAt(image, centres, halfSizes))
    upper, lower = totals(image[:9], (0, 0, 0)), totals(image[9:], (9, 0, 0))
    assert np.array_equal(upper[0] + lower[0], sums) and np.array_equal(upper[1] + lower[1], counts)


def test_spread_falls_with_the_window_and_reaches_a_tolerance():
    labels = np.random.default_rng(2).random((48, 48, 48)) < 0.4
    study = lithokit.local_porosity(labels, [1, 3, 6, 12], count=400, phase=True)
    assert (np.diff(study.std) < 0).all()
    assert study.mean == pytest.approx(40, abs=3)
    assert study.representative_half_size(float(study.std[1]) + 1e-9) == 3
    assert study.representative_half_size(0.0) is None
    assert study.sides.tolist() == [3, 7, 13, 25]
    with pytest.raises(ValueError):
        study.values[0, 0] = 1


IMAGE = np.zeros((6, 6, 6), np.uint8)
LABELS = np.ones((2, 2), int)
REFUSALS = [
    (lambda: lithokit.porosity_map(IMAGE.astype(bool), 1, percent=True), TypeError, "a bool image would read as 0 and 1 percent"),
    (lambda: lithokit.porosity_map(IMAGE.astype(np.float32), 1, percent=True), TypeError, "image must be uint8 values 0-100"),
    (lambda: lithokit.porosity_map(IMAGE.astype(np.int16) + 356, 1, percent=True), ValueError, "got int16 values from 356 to 356"),
    (lambda: lithokit.porosity_map(IMAGE.astype(np.int16) - 1, 1, percent=True), ValueError, "values from -1 to -1"),
    (lambda: lithokit.porosity_map(IMAGE[0, 0], 1, percent=True), ValueError,
     "image must be a 2-D or 3-D image ((y, x) or (z, y, x)), got shape (6,)"),
    (lambda: lithokit.porosity_map(IMAGE, 1, percent=True, mask=IMAGE == 0), ValueError,
     "mask with percent=True: mark the ignored voxels 255 in the percent image instead"),
    (lambda: lithokit.porosity_map(np.arange(343, dtype=np.int16).reshape(7, 7, 7) * 50, 1), ValueError,
     "image looks unsegmented: 343 distinct values among 343 voxels sampled (from 0 to 17100)"),
    (lambda: lithokit.porosity_map(IMAGE, -1, percent=True), ValueError, "half_size must be an integer from 0 to 2147483647, got -1"),
    (lambda: lithokit.porosity_map(IMAGE, 2**32 + 5, percent=True), ValueError, "half_size must be an integer from 0"),
    (lambda: lithokit.porosity_map(IMAGE, 1.5, percent=True), TypeError, "half_size must be an integer, got float"),
    (lambda: lithokit.porosity_map(IMAGE, True, percent=True), TypeError, "half_size must be an integer, got bool"),
    (lambda: lithokit.porosity_map(IMAGE, 1, 0, percent=True), ValueError, "step must be an integer from 1"),
    (lambda: lithokit.porosity_map(IMAGE, 1, threads=-1, percent=True), ValueError, "threads must be 0 (every core)"),
    (lambda: lithokit.porosity_map([[["a"]]], 1, percent=True), TypeError, "image must be uint8 values 0-100"),
    (lambda: lithokit.porosity_image(np.ones((2, 2))), TypeError, "labels must be an integer or bool array"),
    (lambda: lithokit.porosity_image(np.ones((2, 2), np.uint8), 256), ValueError,
     "pore must be a label of the uint8 image, from 0 to 255; got 256"),
    (lambda: lithokit.porosity_image(np.ones((2, 2), bool), 2), ValueError, "from 0 to 1; got 2"),
    (lambda: lithokit.porosity_image(LABELS, "1"), TypeError, "pore must be an integer label or a sequence of labels"),
    (lambda: lithokit.porosity_image(LABELS, [1.5]), TypeError, "pore must be an integer, got float"),
    (lambda: lithokit.porosity_image(LABELS, []), ValueError, "pore must name at least one label"),
    (lambda: lithokit.porosity_image(LABELS, mask=np.ones((2, 3), bool)), ValueError,
     "mask must have the image's shape (2, 2), got shape (2, 3)"),
    (lambda: lithokit.porosity_image(LABELS, mask=np.ones((2, 2), float)), TypeError,
     "mask must be a bool or integer array (True or nonzero inside the sample), got dtype float64"),
    (lambda: lithokit.local_porosity(IMAGE, [1, 3], percent=True), ValueError,
     "half_sizes must give windows that fit inside the image of shape (6, 6, 6): half-size 3 (side 7) does not; "
     "the largest that fits is 2"),
    (lambda: lithokit.local_porosity(IMAGE, [], percent=True), ValueError, "half_sizes must hold at least one"),
    (lambda: lithokit.local_porosity(IMAGE, "2", percent=True), TypeError, "half_sizes must be an integer or a sequence"),
    (lambda: lithokit.local_porosity(IMAGE, [1.0], percent=True), TypeError, "half_sizes must be an integer, got float"),
    (lambda: lithokit.local_porosity(IMAGE, 1, count=0, percent=True), ValueError, "count must be an integer from 1"),
    (lambda: lithokit.local_porosity(IMAGE, 1, seed=-3, percent=True), ValueError, "seed must be an integer from 0"),
    (lambda: lithokit.local_porosity(IMAGE, 1, percent=True).representative_half_size(-1), ValueError, "tolerance must be"),
]


@pytest.mark.parametrize("call, error, message", REFUSALS, ids=[r[2][:40] for r in REFUSALS])
def test_refusals_name_the_argument_and_what_was_expected(call, error, message):
    with pytest.raises(error) as caught:
        call()
    text = str(caught.value)
    assert message in text
    assert text.count("\n") <= 2


def test_a_long_map_leaves_the_interpreter_to_other_threads():
    # Zero pages: a large image that costs no memory.
    image = np.zeros((1024, 1024, 768), np.uint8)
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    worker = threading.Thread(target=count)
    worker.start()
    started = time.monotonic()
    try:
        lithokit.porosity_map(image, 12, 16, threads=1, percent=True)
    finally:
        finished = time.monotonic()
        done.set()
        worker.join()
    during = [t for t in ticks if started < t < finished]
    assert finished - started > 0.1, "the call ended too soon to tell: make it longer"
    assert len(during) > 10


# Views read where they lie: transposed, sliced, reversed and broadcast label
# images, in one slab (the whole image) and in slabs of a few planes.

VIEWED = np.random.default_rng(5).integers(0, 3, (37, 23, 29)).astype(np.int16)
VIEWS = {
    "transposed": VIEWED.transpose(2, 0, 1),
    "sliced": VIEWED[3:30:2, ::3, 1:],
    "negative strides": VIEWED[::-1, :, ::-2],
    "broadcast": np.broadcast_to(VIEWED[4], (40,) + VIEWED.shape[1:]),
    "2-D, reversed": VIEWED[5, ::-1],
}


@pytest.mark.parametrize("slab_voxels", [None, 500], ids=["whole", "slabs"])
@pytest.mark.parametrize("view", list(VIEWS))
def test_maps_and_studies_of_views_are_those_of_their_copies(monkeypatch, view, slab_voxels):
    from lithokit import _porosity

    if slab_voxels is not None:
        monkeypatch.setattr(_porosity, "SLAB_VOXELS", slab_voxels)
    image = VIEWS[view]
    copy = np.ascontiguousarray(image)
    mask = np.random.default_rng(1).random(image.shape)[::-1] < 0.8
    for options in ({"phase": 1}, {"phase": (0, 2), "mask": mask}):
        for half_size, step in [(0, 1), (2, 3), (5, 2), (30, 4)]:
            found = lithokit.porosity_map(image, half_size, step, **options)
            expected = lithokit.porosity_map(copy, half_size, step, **options)
            assert found.metadata == expected.metadata
            np.testing.assert_array_equal(found, expected)
        found = lithokit.local_porosity(image, [0, 1, 3], count=60, **options)
        expected = lithokit.local_porosity(copy, [0, 1, 3], count=60, **options)
        np.testing.assert_array_equal(found.values, expected.values)
        np.testing.assert_array_equal(found.centres, expected.centres)
    percent = (copy == 1).astype(np.uint16) * 100
    reversed_percent = percent[::-1]
    np.testing.assert_array_equal(lithokit.porosity_map(reversed_percent, 2, 3, percent=True),
                                  lithokit.porosity_map(np.ascontiguousarray(reversed_percent), 2, 3, percent=True))


def test_a_broadcast_view_of_a_large_shape_is_never_copied_whole(monkeypatch):
    """167 M voxels stand for one plane of 184 x 232: the map and the study
    hold one slab of percent planes at a time, not the image."""
    import tracemalloc

    from lithokit import _porosity

    monkeypatch.setattr(_porosity, "SLAB_VOXELS", 1 << 16)
    plane = np.tile(VIEWED[0] == 1, (8, 8)).astype(np.uint8)
    image = np.broadcast_to(plane, (4096,) + plane.shape)
    tracemalloc.start()
    try:
        found = lithokit.porosity_map(image, 3, 4)
        study = lithokit.local_porosity(image, [3, 20], count=100)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The map itself is 10.4 MiB; the image would be 167 MiB.
    assert peak < 24 << 20, peak
    # Every plane is the same: the first map planes are those of a short
    # copy, and every plane whose windows the image does not clip is one.
    expected = lithokit.porosity_map(np.ascontiguousarray(image[:64]), 3, 4)
    np.testing.assert_array_equal(found[:15], expected[:15])
    np.testing.assert_array_equal(found[1:-1], np.broadcast_to(expected[1], found[1:-1].shape))
    # A window's value depends on its (y, x) only: it is the one centred on
    # plane 20 of the short copy, which holds it whole.
    short = ((np.ascontiguousarray(image[:64]) == 1) * 100).astype(np.uint8)
    for row, half_size in enumerate(study.half_sizes):
        centres = study.centres[row].copy()
        centres[:, 0] = 20
        np.testing.assert_array_equal(study.values[row], fieldAt(short, centres, half_size))


@pytest.mark.parametrize("where, warns", [(None, True), (36, False), (0, False)])
def test_a_map_in_slabs_warns_only_when_no_plane_holds_the_phase(monkeypatch, where, warns):
    """Planes between the map's windows are looked at before it warns."""
    import warnings

    from lithokit import _porosity

    monkeypatch.setattr(_porosity, "SLAB_VOXELS", 100)
    labels = np.zeros((37, 5, 6), np.uint8)
    if where is not None:
        labels[where, 2, 3] = 1
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        lithokit.porosity_map(np.broadcast_to(labels, labels.shape), 0, 40)
    assert [str(w.message) for w in warned] == (["phase 1 does not occur in image; every phase count is 0"]
                                                if warns else [])
    assert all(w.filename == __file__ for w in warned)
