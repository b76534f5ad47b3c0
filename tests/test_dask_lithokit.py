"""lithokit's measurements of Dask arrays against the in-memory calls, to the bit."""

import math
import warnings

import numpy as np
import pytest

da = pytest.importorskip("dask.array", reason="the dask extra is not installed")
dask = pytest.importorskip("dask")

import lithokit  # noqa: E402
from support.daskCluster import localCluster  # noqa: E402


def synchronous(function, *args, **kwargs):
    with dask.config.set(scheduler="synchronous"):
        return function(*args, **kwargs)


def assert_same(result, expected):
    assert type(result) is type(expected)
    for name in expected.__dataclass_fields__:
        a, b = getattr(result, name), getattr(expected, name)
        if isinstance(b, np.ndarray):
            assert a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True), name
        else:
            assert a == b, name


@pytest.fixture(scope="module")
def labels():
    """Three labels in runs long enough to cross several chunks."""
    rng = np.random.default_rng(7)
    coarse = rng.integers(0, 3, size=(6, 5, 6)).astype(np.uint8)
    image = np.repeat(np.repeat(np.repeat(coarse, 4, 0), 4, 1), 4, 2)[:23, :19, :21]
    flips = rng.random(image.shape) < 0.08
    image[flips] = rng.integers(0, 3, size=int(flips.sum()))
    return image


@pytest.fixture(scope="module")
def cylinder(labels):
    z, y, x = np.indices(labels.shape)
    return ((y - 9.0) ** 2 + (x - 10.0) ** 2 < 70) & (z != 11)


CHUNKINGS = [pytest.param(8, id="cubes"), pytest.param(3, id="chunks below the halo"),
             pytest.param((23, 4, 21), id="slabs"), pytest.param((5, 19, 7), id="uneven")]
MASKS = [pytest.param(None, id="no mask"), pytest.param("numpy", id="NumPy mask"),
         pytest.param((6, 7, 5), id="mask in other chunks")]


def masks_for(kind, cylinder):
    if kind is None:
        return None, None
    return cylinder, (cylinder if kind == "numpy" else da.from_array(cylinder, chunks=kind))


@pytest.mark.parametrize("chunks", CHUNKINGS)
@pytest.mark.parametrize("mask_kind", MASKS)
@pytest.mark.parametrize("axis, max_distance", [(None, 6.5), (0, 9), (2, 4.0)],
                         ids=["radial", "axis 0", "axis 2"])
def test_two_point_probability(labels, cylinder, chunks, mask_kind, axis, max_distance):
    mask, lazy_mask = masks_for(mask_kind, cylinder)
    result = synchronous(lithokit.two_point_probability, da.from_array(labels, chunks=chunks), 2, max_distance,
                         mask=lazy_mask, axis=axis)
    assert_same(result, lithokit.two_point_probability(labels, 2, max_distance, mask=mask, axis=axis))


@pytest.mark.parametrize("chunks", CHUNKINGS)
@pytest.mark.parametrize("mask_kind", MASKS)
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_lineal_path(labels, cylinder, chunks, mask_kind, axis):
    mask, lazy_mask = masks_for(mask_kind, cylinder)
    result = synchronous(lithokit.lineal_path, da.from_array(labels, chunks=chunks), 1, axis, 12, mask=lazy_mask)
    assert_same(result, lithokit.lineal_path(labels, 1, axis, 12, mask=mask))


@pytest.mark.parametrize("chunks", CHUNKINGS)
@pytest.mark.parametrize("mask_kind", MASKS)
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_chord_lengths(labels, cylinder, chunks, mask_kind, axis):
    mask, lazy_mask = masks_for(mask_kind, cylinder)
    result = synchronous(lithokit.chord_lengths, da.from_array(labels, chunks=chunks), 0, axis, mask=lazy_mask)
    expected = lithokit.chord_lengths(labels, 0, axis, mask=mask)
    assert expected.count[4:].sum() > 0, "chords longer than a chunk"
    assert_same(result, expected)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_chords_through_chunks_of_one_voxel(labels, cylinder, axis):
    image, mask = labels[:12, :11, :13], cylinder[:12, :11, :13]
    result = synchronous(lithokit.chord_lengths, da.from_array(image, chunks=1), 0, axis,
                         mask=da.from_array(mask, chunks=5))
    assert np.array_equal(result, lithokit.chord_lengths(image, 0, axis, mask=mask))


@pytest.mark.parametrize("image, phase, kwargs", [
    (np.eye(9, dtype=bool)[None].repeat(7, 0), True, {"axis": 2}),
    (np.arange(8 * 9 * 10, dtype=">u2").reshape(8, 9, 10) % 3, 1, {"axis": 1}),
    (np.random.default_rng(1).integers(0, 2, size=(30, 31)).astype(np.int64), 1, {}),
], ids=["bool", "big-endian uint16", "2-D int64"])
def test_other_label_types(image, phase, kwargs):
    lazy = da.from_array(image, chunks=4)
    axis = kwargs.get("axis", 0)
    assert_same(synchronous(lithokit.two_point_probability, lazy, phase, 3.0, **kwargs),
                lithokit.two_point_probability(image, phase, 3.0, **kwargs))
    assert_same(synchronous(lithokit.lineal_path, lazy, phase, axis, 3),
                lithokit.lineal_path(image, phase, axis, 3))
    assert np.array_equal(synchronous(lithokit.chord_lengths, lazy, phase, axis),
                          lithokit.chord_lengths(image, phase, axis))


@pytest.fixture(scope="module")
def percent():
    rng = np.random.default_rng(3)
    return rng.choice(np.array([0, 30, 100, 140, 255], np.uint8), size=(21, 18, 20))


@pytest.mark.parametrize("chunks", CHUNKINGS)
@pytest.mark.parametrize("half_size, step", [(0, 1), (4, 1), (5, 2), (2, 3), (25, 4)],
                         ids=["half-size 0", "half-size 4", "step 2", "step 3", "window beyond the image"])
def test_porosity_map(percent, chunks, half_size, step):
    lazy = lithokit.porosity_map(da.from_array(percent, chunks=chunks), half_size, step, percent=True)
    assert isinstance(lazy, da.Array) and lazy.dtype == np.float32
    result = synchronous(lazy.compute)
    expected = lithokit.porosity_map(percent, half_size, step, percent=True)
    assert result.shape == expected.shape and np.array_equal(result, expected, equal_nan=True)


@pytest.mark.parametrize("chunks, step, points, map_chunk", [
    (8, 1, 100, (4, 4, 4)), ((9, 6, 20), 1, 200, (5, 6, 5)), (8, 3, 10, (2, 2, 2)), (7, 4, 1, (1, 1, 1)),
    (8, 1, 512, (8, 8, 8))], ids=["cubes halved", "longest axis first", "step 3", "one point", "at the limit"])
def test_porosity_map_splits_large_chunks(percent, monkeypatch, chunks, step, points, map_chunk):
    monkeypatch.setattr(lithokit._porosity, "_MAP_CHUNK_POINTS", points)
    lazy = lithokit.porosity_map(da.from_array(percent, chunks=chunks), 3, step, percent=True)
    assert lazy.chunksize == map_chunk
    assert np.array_equal(synchronous(lazy.compute), lithokit.porosity_map(percent, 3, step, percent=True), equal_nan=True)


def test_porosity_map_goes_to_zarr_chunk_by_chunk(percent, tmp_path):
    pytest.importorskip("zarr", reason="the dask extra is not installed")
    store = str(tmp_path / "image.zarr")
    da.from_array(percent, chunks=8).to_zarr(store)
    synchronous(lithokit.porosity_map(da.from_zarr(store), 3, 2, percent=True).to_zarr, str(tmp_path / "map.zarr"))
    assert np.array_equal(da.from_zarr(str(tmp_path / "map.zarr")).compute(), lithokit.porosity_map(percent, 3, 2, percent=True),
                          equal_nan=True)


@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_local_porosity(percent, chunks):
    result = synchronous(lithokit.local_porosity, da.from_array(percent, chunks=chunks), [0, 2, 6], count=150, seed=5,
                         percent=True)
    assert_same(result, lithokit.local_porosity(percent, [0, 2, 6], count=150, seed=5, percent=True))


@pytest.mark.parametrize("call", [
    lambda image: lithokit.two_point_probability(image.astype(np.float32), 1),
    lambda image: lithokit.two_point_probability(image, 1, 1e3),
    lambda image: lithokit.two_point_probability(image, 1, mask=np.ones((3, 3, 3), bool)),
    lambda image: lithokit.two_point_probability(image, 1, mask=np.ones(image.shape, np.float32)),
    lambda image: lithokit.two_point_probability(image, 1, 20.0, voxel_size=(1, 2, 1)),
    lambda image: lithokit.lineal_path(image, 1, 3),
    lambda image: lithokit.lineal_path(image, 1, 0, "2"),
    lambda image: lithokit.chord_lengths(image[0], 1, 2),
    lambda image: lithokit.chord_lengths(image, 1, threads=-1),
    lambda image: lithokit.porosity_map(image.astype(bool), 2, percent=True),
    lambda image: lithokit.porosity_map(image[0, 0], 2, percent=True),
    lambda image: lithokit.porosity_map(image, -1, percent=True),
    lambda image: lithokit.porosity_map(image, 1, 0, percent=True),
    lambda image: lithokit.local_porosity(image, 9, percent=True),
    lambda image: lithokit.local_porosity(image, 1, count=0, percent=True),
], ids=["float image", "max_distance beyond", "mask shape", "mask dtype", "anisotropic diagonal", "axis",
        "distance type", "2-D axis", "threads", "bool percent image", "1-D map", "half-size", "step", "window too large", "count"])
def test_refusals_are_the_in_memory_ones(percent, call):
    image = (percent[:8, :9, :10] == 100).astype(np.uint8)
    with pytest.raises((TypeError, ValueError)) as expected:
        call(image)
    with pytest.raises(expected.type) as refused:
        call(da.from_array(image, chunks=4))
    assert str(refused.value) == str(expected.value)


def test_the_radial_limit_is_the_in_memory_one():
    # The diagonal of 8 x 9 x 10 rounds up to float32: a max_distance between
    # the exact length and its float32 rounding holds the last shell.
    image = (np.random.default_rng(3).random((8, 9, 10)) < 0.4).astype(np.uint8)
    exact = math.sqrt(7**2 + 8**2 + 9**2)
    limit = float(np.float32(exact))
    assert limit > exact
    assert_same(synchronous(lithokit.two_point_probability, da.from_array(image, chunks=4), 1, limit),
                lithokit.two_point_probability(image, 1, limit))


def test_an_absent_phase_warns_as_in_memory(labels):
    lazy = da.from_array(labels, chunks=8)
    for call in (lambda image: lithokit.two_point_probability(image, 7, 2.0),
                 lambda image: lithokit.lineal_path(image, 7, 0, 2),
                 lambda image: lithokit.chord_lengths(image, 7, 0),
                 lambda image: lithokit.chord_lengths(image, 300, 0)):
        with pytest.warns(RuntimeWarning, match="does not occur") as expected:
            call(labels)
        with pytest.warns(RuntimeWarning, match="does not occur") as warned:
            synchronous(call, lazy)
        assert str(warned[0].message) == str(expected[0].message)
        assert warned[0].filename == __file__


def _computed_map(image, **options):
    return lithokit.porosity_map(image, 2, 3, **options).compute()


def _array_of_map(image, **options):
    return np.asarray(lithokit.porosity_map(image, 2, 3, **options))


def _zarr_map(image, path, **options):
    lithokit.porosity_map(image, 2, 3, **options).to_zarr(str(path / "map.zarr"), overwrite=True)
    return np.asarray(__import__("zarr").open(str(path / "map.zarr"), mode="r"))


@pytest.mark.parametrize("compute", [_computed_map, _array_of_map, _zarr_map], ids=["compute", "asarray", "to_zarr"])
@pytest.mark.parametrize("phase, inside", [(7, None), ((7, 9), None), (1, "not 1"), (1, None)],
                         ids=["absent", "absent labels", "absent inside the mask", "present"])
def test_a_lazy_porosity_map_warns_of_an_absent_phase_when_computed(labels, tmp_path, compute, phase, inside):
    """Once, at the caller of compute() or to_zarr (NumPy's conversion calls
    compute() itself), as the in-memory call warns at its caller; the map
    unchanged; nothing for a phase that occurs."""
    at_caller = compute is not _array_of_map
    if compute is _zarr_map:
        pytest.importorskip("zarr")
        compute = lambda image, **options: _zarr_map(image, tmp_path, **options)  # noqa: E731
    mask = None if inside is None else labels != 1
    lazy_mask = None if mask is None else da.from_array(mask, chunks=9)
    with warnings.catch_warnings(record=True) as expected:
        warnings.simplefilter("always")
        in_memory = lithokit.porosity_map(labels, 2, 3, phase=phase, mask=mask)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        lazy = lithokit.porosity_map(da.from_array(labels, chunks=8), 2, 3, phase=phase, mask=lazy_mask)
        assert not warned, "warned before anything was computed"
        values = synchronous(compute, da.from_array(labels, chunks=8), phase=phase, mask=lazy_mask)
    assert lazy.metadata == in_memory.metadata
    np.testing.assert_array_equal(values, in_memory)
    assert [str(w.message) for w in warned] == [str(w.message) for w in expected]
    assert all(w.filename == __file__ for w in warned) or not at_caller


@pytest.mark.parametrize("half_size, step, voxel", [
    (2, 3, (0, 0, 20)),   # windows meet and reach the last plane of every axis
    (1, 3, (0, 0, 20)),   # windows meet but the last x plane lies past them
    (1, 3, (22, 18, 19)),
    (0, 3, (1, 1, 1)),    # windows skip the voxels between them
], ids=["covered", "past the last windows", "inside the last windows", "between windows"])
@pytest.mark.parametrize("masked", [False, True], ids=["no mask", "voxel outside the mask"])
def test_a_lazy_porosity_map_finds_a_single_phase_voxel_wherever_it_lies(half_size, step, voxel, masked):
    """A phase voxel no window reads still counts as present; one outside the
    mask does not."""
    image = np.zeros((23, 19, 21), np.uint8)
    image[voxel] = 1
    mask = None
    if masked:
        mask = np.ones(image.shape, bool)
        mask[voxel] = False
    with warnings.catch_warnings(record=True) as expected:
        warnings.simplefilter("always")
        in_memory = lithokit.porosity_map(image, half_size, step, mask=mask)
    assert len(expected) == masked
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        values = synchronous(_computed_map_of, da.from_array(image, chunks=8), half_size, step,
                             mask=None if mask is None else da.from_array(mask, chunks=(8, 5, 7)))
    np.testing.assert_array_equal(values, in_memory)
    assert [str(w.message) for w in warned] == [str(w.message) for w in expected]


def _computed_map_of(image, half_size, step, **options):
    return lithokit.porosity_map(image, half_size, step, **options).compute()


@pytest.mark.parametrize("phase, inside", [(7, None), (1, "not 1"), (1, None)])
def test_a_lazy_porosity_study_warns_of_an_absent_phase(labels, phase, inside):
    mask = None if inside is None else labels != 1
    with warnings.catch_warnings(record=True) as expected:
        warnings.simplefilter("always")
        in_memory = lithokit.local_porosity(labels, [1, 3], phase=phase, mask=mask, count=30)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        lazy = synchronous(lithokit.local_porosity, da.from_array(labels, chunks=8), [1, 3], phase=phase,
                           mask=None if mask is None else da.from_array(mask, chunks=9), count=30)
    assert_same(lazy, in_memory)
    assert [str(w.message) for w in warned] == [str(w.message) for w in expected]
    assert all(w.filename == __file__ for w in warned)


@pytest.mark.parametrize("mask_kind", MASKS)
def test_label_maps_studies_and_counts_are_the_in_memory_ones(labels, cylinder, mask_kind):
    mask, lazy_mask = masks_for(mask_kind, cylinder)
    if lazy_mask is not None:
        lazy_mask = lazy_mask.astype(np.uint8) * 3  # an integer mask, nonzero inside
    lazy = da.from_array(labels, chunks=7)
    assert np.array_equal(synchronous(lithokit.porosity_map(lazy, 2, 3, phase=(0, 2), mask=lazy_mask).compute),
                          lithokit.porosity_map(labels, 2, 3, phase=(0, 2), mask=mask), equal_nan=True)
    assert_same(synchronous(lithokit.local_porosity, lazy, [1, 3], phase=2, mask=lazy_mask, count=40),
                lithokit.local_porosity(labels, [1, 3], phase=2, mask=mask, count=40))
    phi = synchronous(lithokit.porosity, lazy, (1, 2), mask=lazy_mask)
    expected = lithokit.porosity(labels, (1, 2), mask=mask)
    assert (phi.phase_voxels, phi.voxels) == (expected.phase_voxels, expected.voxels)
    assert_same(synchronous(lithokit.phase_fractions, lazy, mask=lazy_mask), lithokit.phase_fractions(labels, mask=mask))
    assert_same(synchronous(lithokit.porosity_profile, lazy, 1, 2, mask=lazy_mask, voxel_size=0.5),
                lithokit.porosity_profile(labels, 1, 2, mask=mask, voxel_size=0.5))


@pytest.mark.parametrize("call", [
    lambda image: lithokit.two_point_probability(image, 1, 2.0),
    lambda image: lithokit.chord_lengths(image, 1, 0),
    lambda image: lithokit.porosity_map(image, 1).compute(),
    lambda image: lithokit.porosity(image),
    lambda image: lithokit.phase_fractions(image),
], ids=["s2", "chords", "map", "porosity", "fractions"])
def test_grey_level_blocks_are_refused_when_read(call):
    grey = da.from_array(np.random.default_rng(2).integers(0, 30000, (20, 20, 20)).astype(np.int16), chunks=10)
    with pytest.raises(ValueError, match="looks unsegmented"):
        synchronous(call, grey)


@pytest.fixture(scope="module")
def cluster():
    with localCluster(2) as client:
        yield client


def test_every_measurement_on_worker_processes(cluster, labels, cylinder, percent):
    lazy, lazy_mask = da.from_array(labels, chunks=7), da.from_array(cylinder, chunks=9)
    assert_same(lithokit.two_point_probability(lazy, 1, 5.0, mask=lazy_mask),
                lithokit.two_point_probability(labels, 1, 5.0, mask=cylinder))
    assert_same(lithokit.lineal_path(lazy, 1, 1, 8, mask=lazy_mask), lithokit.lineal_path(labels, 1, 1, 8, mask=cylinder))
    assert np.array_equal(lithokit.chord_lengths(lazy, 2, 2, mask=lazy_mask),
                          lithokit.chord_lengths(labels, 2, 2, mask=cylinder))
    assert np.array_equal(lithokit.porosity_map(da.from_array(percent, chunks=6), 3, percent=True).compute(),
                          lithokit.porosity_map(percent, 3, percent=True), equal_nan=True)
    assert_same(lithokit.local_porosity(da.from_array(percent, chunks=6), [1, 3], count=50, percent=True),
                lithokit.local_porosity(percent, [1, 3], count=50, percent=True))

