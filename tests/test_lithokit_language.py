"""The conventions every lithokit image function shares: labels and a phase
(one label or several), a mask of bools or integers, a voxel size, one thread
check, 0-d arrays as scalars, unsegmented images refused and absent phases
warned of; the simple numbers (porosity, phase fractions, profiles) and what
results can do (iterate, tables, plots)."""

import csv
import math
import warnings

import numpy as np
import pytest

import lithokit


@pytest.fixture(scope="module")
def labels():
    """uint8 labels 0-3, label 1 about 30 % of the voxels."""
    rng = np.random.default_rng(11)
    return rng.choice(np.array([0, 1, 2, 3], np.uint8), size=(14, 15, 16), p=[0.4, 0.3, 0.2, 0.1])


@pytest.fixture(scope="module")
def core(labels):
    """A cylindrical core mask, as a 0/1 uint8 image the way files store it."""
    _, y, x = np.indices(labels.shape)
    return (((y - 7) ** 2 + (x - 7.5) ** 2) <= 36).astype(np.uint8)


def test_maps_and_studies_read_labels_and_a_phase(labels):
    # The first reading of a uint8 label image took its labels for percent.
    mapped = lithokit.porosity_map(labels, 3)
    assert np.nanmean(mapped) == pytest.approx(100 * np.mean(labels == 1), abs=1.5)
    assert np.array_equal(mapped, lithokit.porosity_map(lithokit.porosity_image(labels, 1), 3, percent=True))
    study = lithokit.local_porosity(labels, [1, 4], count=200)
    assert study.mean[-1] == pytest.approx(30, abs=5)
    percent = lithokit.local_porosity(lithokit.porosity_image(labels, 1), [1, 4], count=200, percent=True)
    assert np.array_equal(study.values, percent.values)


@pytest.mark.parametrize("measure", [
    lambda image, phase, mask: lithokit.two_point_probability(image, phase, 4.0, mask=mask).phase_pairs,
    lambda image, phase, mask: lithokit.two_point_probability(image, phase, 4.0, mask=mask, axis=1).phase_pairs,
    lambda image, phase, mask: lithokit.lineal_path(image, phase, 2, 5, mask=mask).phase_segments,
    lambda image, phase, mask: lithokit.chord_lengths(image, phase, 0, mask=mask).count,
    lambda image, phase, mask: lithokit.porosity_map(image, 2, 3, phase=phase, mask=mask),
    lambda image, phase, mask: lithokit.local_porosity(image, [1, 3], phase=phase, mask=mask, count=50).values,
    lambda image, phase, mask: lithokit.porosity_image(image, phase, mask=mask),
    lambda image, phase, mask: np.array([lithokit.porosity(image, phase, mask=mask).phase_voxels]),
    lambda image, phase, mask: lithokit.porosity_profile(image, 2, phase, mask=mask).phase_voxels,
], ids=["s2", "s2 axis", "lineal", "chords", "map", "rev", "percent image", "porosity", "profile"])
def test_a_phase_of_several_labels_and_an_integer_mask_are_their_bool_forms(labels, core, measure):
    pores = np.isin(labels, [1, 3])
    expected = measure(pores, True, core.astype(bool))
    np.testing.assert_array_equal(measure(labels, (1, 3), core), expected)
    np.testing.assert_array_equal(measure(labels, np.array([3, 1]), core * 7), expected)


SIMPLE_CALLS = {
    "s2": lambda image, **k: lithokit.two_point_probability(image, 1, 2.0, **k),
    "lineal": lambda image, **k: lithokit.lineal_path(image, 1, 0, 2, **k),
    "chords": lambda image, **k: lithokit.chord_lengths(image, 1, 0, **k),
    "map": lambda image, **k: lithokit.porosity_map(image, 1, 2, **k),
    "rev": lambda image, **k: lithokit.local_porosity(image, [1], count=20, **k),
}


@pytest.mark.parametrize("name", list(SIMPLE_CALLS))
def test_every_thread_count_is_checked_alike(labels, name):
    call = SIMPLE_CALLS[name]
    # More threads than any machine has run as many as there are cores.
    for many in (2**32, 2**64, np.uint64(2**63)):
        result = call(labels, threads=many)
        assert type(result) is type(call(labels, threads=0))
    for bad, error, message in [(-1, ValueError, "threads must be 0 (every core) or a positive number of threads, "
                                                 "got -1"),
                                (2.0, TypeError, "threads must be an integer, got float 2.0")]:
        with pytest.raises(error) as caught:
            call(labels, threads=bad)
        assert str(caught.value) == message


@pytest.mark.parametrize("call", [
    lambda image: lithokit.porosity_image(image, np.array(1)),
    lambda image: lithokit.two_point_probability(image, np.array(1), np.array(2.0), threads=np.array(2)),
    lambda image: lithokit.lineal_path(image, np.int64(1), np.array(0), np.array(3)),
    lambda image: lithokit.chord_lengths(image, np.array(1), np.array(1)),
    lambda image: lithokit.porosity_map(image, np.array(2), np.array(3), phase=np.array(1)),
    lambda image: lithokit.local_porosity(image, np.array(2), count=np.array(10), phase=np.array(1)),
    lambda image: lithokit.porosity_profile(image, np.array(1), np.array(1), voxel_size=np.array(0.5)),
], ids=["percent image", "s2", "lineal", "chords", "map", "rev", "profile"])
def test_zero_dimensional_arrays_are_the_scalars_they_hold(labels, call):
    call(labels)


def test_a_distance_beyond_the_limit_prints_both_numbers_apart():
    # The diagonal of 2 x 2 x 2 as every row's length, rounded to float32,
    # lies below sqrt(3) in float64: a printed "1.73205" would look the same.
    with pytest.raises(ValueError) as caught:
        lithokit.two_point_probability(np.ones((2, 2, 2), np.uint8), 1, math.sqrt(3))
    assert str(caught.value) == ("max_distance 1.7320508075688772 lies beyond the image: at most the length of the "
                                 "image's diagonal, 1.7320507764816284")
    assert lithokit.two_point_probability(np.ones((2, 2, 2), np.uint8), 1, 1.7320507764816284).distance[-1] == \
        pytest.approx(math.sqrt(3), rel=1e-7)


GREY = (np.random.default_rng(4).integers(0, 30000, size=(9, 10, 11))).astype(np.int16)
UNSEGMENTED = {
    "s2": lambda image: lithokit.two_point_probability(image, 1, 2.0),
    "lineal": lambda image: lithokit.lineal_path(image, 1, 0, 2),
    "chords": lambda image: lithokit.chord_lengths(image, 1, 0),
    "map": lambda image: lithokit.porosity_map(image, 1),
    "rev": lambda image: lithokit.local_porosity(image, 1, count=10),
    "percent image": lambda image: lithokit.porosity_image(image, 1),
    "porosity": lambda image: lithokit.porosity(image),
    "fractions": lambda image: lithokit.phase_fractions(image),
    "profile": lambda image: lithokit.porosity_profile(image),
}


@pytest.mark.parametrize("name", list(UNSEGMENTED))
def test_a_grey_level_image_is_refused_as_unsegmented(name):
    with pytest.raises(ValueError, match=r"looks unsegmented: \d+ distinct values among 990 voxels sampled \(from "
                                         r"\d+ to \d+\), where a label image holds a few labels; segment it first, "
                                         r"e\.g\. (image|labels) > t for a grey-level threshold t"):
        UNSEGMENTED[name](GREY)
    # A float scan is refused by its type, whatever its values.
    with pytest.raises(TypeError, match="looks unsegmented"):
        UNSEGMENTED[name](GREY.astype(np.float32))
    # Segmented at a threshold, the same scan is measured.
    UNSEGMENTED[name]((GREY > 15000).astype(np.int16))
    # Many labels of a wide type are still labels up to 256 of them.
    UNSEGMENTED[name]((GREY % 256).astype(np.int32))


def test_the_segmentation_check_samples_a_fixed_number_of_voxels():
    from lithokit import _checks

    # One label in each of 300 planes: every plane's voxels are sampled.
    planes = np.repeat(np.arange(300, dtype=np.uint16), 64 * 64).reshape(300, 64, 64)
    with pytest.raises(ValueError, match=f"300 distinct values among {_checks.SEGMENTATION_SAMPLE} voxels sampled"):
        lithokit.porosity(planes)


ABSENT = {
    "s2": lambda image, **k: lithokit.two_point_probability(image, 9, 2.0, **k),
    "lineal": lambda image, **k: lithokit.lineal_path(image, 9, 0, 2, **k),
    "chords": lambda image, **k: lithokit.chord_lengths(image, (9, 8), 0, **k),
    "map": lambda image, **k: lithokit.porosity_map(image, 1, phase=9, **k),
    "rev": lambda image, **k: lithokit.local_porosity(image, 1, count=10, phase=9, **k),
    "percent image": lambda image, **k: lithokit.porosity_image(image, 9, **k),
    "porosity": lambda image, **k: lithokit.porosity(image, 9, **k),
    "profile": lambda image, **k: lithokit.porosity_profile(image, 0, 9, **k),
}


@pytest.mark.parametrize("name", list(ABSENT))
def test_an_absent_phase_warns_in_every_function(labels, core, name):
    image = np.where(labels == 3, 9, labels).astype(np.uint8)
    with pytest.warns(RuntimeWarning, match=r"phase (9|\{9, 8\}) does not occur in (image|labels);") as warned:
        ABSENT[name](labels)
    assert warned[0].filename == __file__
    # Inside a mask that leaves out every voxel of the phase.
    with pytest.warns(RuntimeWarning, match=r"does not occur in (image|labels) inside mask;"):
        ABSENT[name](image, mask=core * (image != 9))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ABSENT[name](image, mask=core)


def test_porosity_is_a_float_with_its_counts(labels, core):
    phi = lithokit.porosity(labels, 1, mask=core)
    inside = core.astype(bool)
    assert isinstance(phi, float)
    assert (phi.phase_voxels, phi.voxels) == (np.count_nonzero((labels == 1) & inside), np.count_nonzero(inside))
    assert float(phi) == phi.phase_voxels / phi.voxels
    assert float(phi) == lithokit.two_point_probability(labels, 1, 1.0, mask=core).porosity
    with pytest.warns(RuntimeWarning, match="inside mask"):
        assert math.isnan(lithokit.porosity(labels, 1, mask=np.zeros(labels.shape, bool)))
    assert "phase_voxels=" in repr(phi)


@pytest.mark.parametrize("image", [
    np.array([[0, 5, 5], [250, 5, 0]], np.uint8),
    np.array([[-3, 7, 7], [1000, -3, -3]], np.int16),
    np.array([[-3, 7, 7], [2**40, -3, -3]], np.int64),
    np.array([[True, False, False], [True, True, True]]),
], ids=["uint8", "int16", "int64", "bool"])
def test_phase_fractions_list_every_label(image):
    table = lithokit.phase_fractions(image)
    labels, counts = np.unique(image, return_counts=True)
    assert table.label.tolist() == labels.astype(np.int64).tolist()
    assert table.count.tolist() == counts.tolist()
    assert table.fraction.tolist() == (counts / image.size).tolist()
    assert table[labels[0]] == counts[0] / image.size and table[12345] == 0.0
    masked = lithokit.phase_fractions(image, mask=np.array([[1, 1, 0], [0, 0, 1]], np.uint8))
    assert masked.voxels == 3 and masked.count.sum() == 3


def test_a_porosity_profile_is_the_fraction_of_each_plane(labels, core):
    profile = lithokit.porosity_profile(labels, 2, (1, 2), mask=core, voxel_size=(1.0, 1.0, 0.25))
    inside = core.astype(bool)
    pores = np.isin(labels, [1, 2]) & inside
    assert profile.position.tolist() == (np.arange(16) * 0.25).tolist()
    assert profile.phase_voxels.tolist() == pores.sum(axis=(0, 1)).tolist()
    assert profile.voxels.tolist() == inside.sum(axis=(0, 1)).tolist()
    expected = np.full(16, np.nan)
    np.divide(pores.sum(axis=(0, 1)), inside.sum(axis=(0, 1)), out=expected, where=inside.sum(axis=(0, 1)) > 0)
    np.testing.assert_array_equal(profile.fraction, expected)
    assert profile.porosity == lithokit.porosity(labels, (1, 2), mask=core)


def test_distances_are_in_the_unit_of_the_voxel_size(labels):
    plain = lithokit.two_point_probability(labels, 1, 5.0, axis=2)
    scaled = lithokit.two_point_probability(labels, 1, 0.5, axis=2, voxel_size=(3.0, 2.0, 0.1))
    np.testing.assert_array_equal(scaled.pairs, plain.pairs)
    np.testing.assert_array_equal(scaled.distance, plain.distance * 0.1)
    radial = lithokit.two_point_probability(labels, 1, 2.5 * 0.3, voxel_size=0.3)
    expected = lithokit.two_point_probability(labels, 1, 2.5)
    np.testing.assert_array_equal(radial.phase_pairs, expected.phase_pairs)
    np.testing.assert_array_equal(radial.distance, expected.distance * 0.3)
    # 0.3 / 0.1 is 2.9999999999999996: the third lag is still in.
    assert len(lithokit.lineal_path(labels, 1, 2, 0.3, voxel_size=0.1).distance) == 4
    chords = lithokit.chord_lengths(labels, 1, 1, voxel_size=(1, 0.5, 1))
    np.testing.assert_array_equal(chords.length, np.arange(15) * 0.5)
    np.testing.assert_array_equal(np.asarray(chords), lithokit.chord_lengths(labels, 1, 1).count)


def brute_radial_counts(image, phase, max_distance, sides, mask):
    """{float32 physical length: [phase pairs, pairs]} over every offset, by slicing."""
    import itertools

    selected, inside = image == phase, mask.astype(bool)
    rows = {}
    for offset in itertools.product(*[range(-(n - 1), n) for n in image.shape]):
        length = np.float32(math.sqrt(sum((d * side) ** 2 for d, side in zip(offset, sides))))
        if length > max_distance:
            continue
        first = tuple(slice(max(0, -d), n - max(0, d)) for d, n in zip(offset, image.shape))
        second = tuple(slice(max(0, d), n - max(0, -d)) for d, n in zip(offset, image.shape))
        both = inside[first] & inside[second]
        row = rows.setdefault(float(length), [0, 0])
        row[0] += int(np.count_nonzero(both & selected[first] & selected[second]))
        row[1] += int(np.count_nonzero(both))
    return dict(sorted(rows.items()))


@pytest.mark.parametrize("shape, sides, max_distance", [
    ((5, 6, 7), (0.7, 1.0, 1.3), 3.0),
    ((4, 5, 6), (2.0, 1.0, 1.0), 2.0),  # (1, 0, 0) and (0, 2, 0) in one shell of length 2
    ((9, 8), (0.25, 0.1), 0.45),
])
def test_radial_s2_of_anisotropic_voxels_groups_offsets_by_physical_length(shape, sides, max_distance):
    rng = np.random.default_rng(sum(shape))
    image = rng.integers(0, 3, size=shape).astype(np.int16)
    mask = rng.random(shape) < 0.8
    expected = brute_radial_counts(image, 1, max_distance, sides, mask)
    result = lithokit.two_point_probability(image, 1, max_distance, mask=mask, voxel_size=sides)
    assert result.distance.tolist() == list(expected)
    assert result.phase_pairs.tolist() == [row[0] for row in expected.values()]
    assert result.pairs.tolist() == [row[1] for row in expected.values()]
    if shape == (4, 5, 6):
        assert 2.0 in expected and result.pairs[result.distance.tolist().index(2.0)] == expected[2.0][1]
    dask = pytest.importorskip("dask.array")
    with pytest.MonkeyPatch.context():
        import dask as base

        with base.config.set(scheduler="synchronous"):
            lazy = lithokit.two_point_probability(dask.from_array(image, chunks=3), 1, max_distance,
                                                  mask=dask.from_array(mask, chunks=4), voxel_size=sides)
    assert lazy.phase_pairs.tolist() == result.phase_pairs.tolist() and lazy.pairs.tolist() == result.pairs.tolist()


def test_two_dimensional_maps_and_studies_are_one_plane(labels):
    plane = labels[5]
    np.testing.assert_array_equal(lithokit.porosity_map(plane, 2, 3), lithokit.porosity_map(plane[None], 2, 3)[0])
    study = lithokit.local_porosity(plane, [1, 3], count=40, seed=2)
    assert study.centres.shape == (2, 40, 2)
    percent = lithokit.porosity_image(plane, 1)
    for row, radius in enumerate([1, 3]):
        for (y, x), value in zip(study.centres[row], study.values[row]):
            window = percent[y - radius:y + radius + 1, x - radius:x + radius + 1]
            assert value == np.float32(window.sum(dtype=np.int64)) / np.float32(window.size)


def test_results_iterate_as_curves_and_write_their_tables(tmp_path, labels):
    s2 = lithokit.two_point_probability(labels, 1, 3.0)
    distance, probability = s2
    assert distance is s2.distance and probability is s2.probability
    s2.to_csv(tmp_path / "s2.csv")
    with open(tmp_path / "s2.csv") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["distance", "probability", "pairs", "phase_pairs"]
    np.testing.assert_array_equal(np.array([row[1] for row in rows[1:]], float), s2.probability)
    chords = lithokit.chord_lengths(labels, 1, 0, voxel_size=2.0)
    assert chords.mean == pytest.approx(np.dot(np.arange(14) * 2.0, chords.count) / chords.count.sum())
    assert list(chords.table()) == ["length", "count"]
    assert list(lithokit.porosity_profile(labels).table()) == ["position", "fraction", "phase_voxels", "voxels"]


@pytest.mark.parametrize("result, xlabel", [
    (lambda image: lithokit.two_point_probability(image, 1, 3.0, voxel_size=0.5), "distance r (voxel_size units)"),
    (lambda image: lithokit.lineal_path(image, 1, 0, 3), "segment length r (voxels)"),
    (lambda image: lithokit.chord_lengths(image, 1, 0), "chord length (voxels)"),
    (lambda image: lithokit.porosity_profile(image, 1), "position along axis 1 (voxels)"),
    (lambda image: lithokit.phase_fractions(image), "label"),
], ids=["s2", "lineal", "chords", "profile", "fractions"])
def test_results_draw_themselves_with_labelled_axes(labels, result, xlabel):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots()
    try:
        assert result(labels).plot(axes) is axes
        assert axes.get_xlabel() == xlabel and axes.get_ylabel()
    finally:
        plt.close(figure)


def test_the_s2_plot_shows_phi_and_phi_squared(labels):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    s2 = lithokit.two_point_probability(labels, 1, 3.0)
    figure, axes = plt.subplots()
    try:
        s2.plot(axes)
        guides = sorted(line.get_ydata()[0] for line in axes.get_lines()[1:])
        assert guides == pytest.approx(sorted([s2.porosity, s2.porosity ** 2]))
    finally:
        plt.close(figure)


def test_files_give_their_voxel_size_and_maps_carry_where_they_lie(tmp_path, labels):
    tifffile = pytest.importorskip("tifffile")
    zarr = pytest.importorskip("zarr")
    tifffile.imwrite(str(tmp_path / "imagej.tif"), labels, imagej=True, resolution=(1 / 2.5, 1 / 2.5),
                     metadata={"spacing": 5.0, "unit": "um"})
    tifffile.imwrite(str(tmp_path / "plain.tif"), labels)
    tifffile.imwrite(str(tmp_path / "ome.ome.tif"), labels, metadata={"PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5,
                                                                      "PhysicalSizeZ": 0.75, "axes": "ZYX"})
    np.save(tmp_path / "scan.npy", labels)
    assert lithokit.read_voxel_size(tmp_path / "imagej.tif") == (5.0, 2.5, 2.5)
    assert lithokit.read_voxel_size(tmp_path / "ome.ome.tif") == (0.75, 0.5, 0.5)
    assert lithokit.read_voxel_size(tmp_path / "plain.tif") is None
    assert lithokit.read_voxel_size(tmp_path / "scan.npy") is None
    mapped = lithokit.porosity_map(labels, 2, 3, voxel_size=(5.0, 2.5, 2.5))
    assert mapped.metadata == {"half_size": 2, "window_side": 5, "step": 3, "scan_voxel_size": [5.0, 2.5, 2.5],
                               "origin": [0.0, 0.0, 0.0], "spacing": [15.0, 7.5, 7.5],
                               "values": mapped.metadata["values"]}
    assert isinstance(float(np.nanmean(mapped)), float) and np.ndim(np.nanmean(mapped)) == 0
    mapped.to_zarr(tmp_path / "map.zarr")
    stored = zarr.open(str(tmp_path / "map.zarr"), mode="r")
    assert dict(stored.attrs) == mapped.metadata
    np.testing.assert_array_equal(stored[...], mapped)
    # The map's own voxels are its points, a step apart.
    assert lithokit.read_voxel_size(tmp_path / "map.zarr") == (15.0, 7.5, 7.5)
