"""Distance maps, local thickness and their distributions: against scipy to
the bit, against brute force over every centre, on Dask for any chunking."""

import csv
import math
import warnings
from fractions import Fraction

import numpy as np
import pytest

import lithokit
from support.interrupts import assertStoppedAtOnce, interruptChild, smallTeam
from support.paths import TESTS


def random_image(shape, fraction, seed):
    return (np.random.default_rng(seed).random(shape) < fraction).astype(np.uint8)


def grains(shape, seed, radius=2):
    """Blobby pores: random seeds dilated by a ball, so balls of several radii fit."""
    rng = np.random.default_rng(seed)
    seeds = rng.random(shape) < 0.04
    grid = np.indices(shape)
    image = np.zeros(shape, bool)
    for point in np.argwhere(seeds):
        offsets = grid - point.reshape((-1,) + (1,) * len(shape))
        image |= (offsets**2).sum(axis=0) <= rng.integers(1, radius + 1) ** 2 * 2
    return image.astype(np.uint8)


def squared_lengths(offsets, voxel_size):
    """|o|² summed axis by axis in axis order, each term fl(fl(d·s)²)."""
    terms = offsets * np.asarray(voxel_size)
    terms = terms * terms
    total = terms[:, 0]
    for axis in range(1, offsets.shape[1]):
        total = total + terms[:, axis]
    return total


def brute_distance_squared(image, voxel_size):
    inside, outside = np.argwhere(image == 1), np.argwhere(image != 1)
    squared = np.zeros(image.shape)
    for point in inside:
        squared[tuple(point)] = squared_lengths(outside - point, voxel_size).min() if outside.size else np.inf
    return squared


def brute_thickness(image, voxel_size):
    """For every voxel of the phase, the largest D(c) over all centres c with |x − c|² < D(c)²."""
    squared = brute_distance_squared(image, voxel_size)
    centres = np.argwhere(image == 1)
    radii2 = squared[tuple(centres.T)]
    thickness = np.zeros(image.shape)
    for point in centres:
        covering = squared_lengths(centres - point, voxel_size) < radii2
        thickness[tuple(point)] = math.sqrt(radii2[covering].max())
    return thickness


IMAGES = {
    "3-D sparse outside": lambda: random_image((19, 23, 17), 0.97, 1),
    "3-D half": lambda: random_image((12, 9, 31), 0.5, 2),
    "3-D grains": lambda: grains((16, 18, 14), 3),
    "2-D sparse outside": lambda: random_image((61, 47), 0.98, 4),
    "2-D grains": lambda: grains((40, 33), 5, radius=4),
    "one row": lambda: random_image((1, 40), 0.8, 6),
    "one voxel outside": lambda: np.pad(np.zeros((1, 1, 1), np.uint8), ((3, 9), (0, 13), (5, 2)), constant_values=1),
    "long thin": lambda: random_image((3, 2, 200), 0.995, 7),
    "3-D far from outside": lambda: random_image((48, 40, 90), 0.99999, 8),
}


@pytest.fixture(params=sorted(IMAGES))
def image(request):
    return IMAGES[request.param]()


@pytest.mark.parametrize("threads", [1, 0])
def test_distance_map_is_scipy_to_the_bit(image, threads):
    # One thread takes the planes' passes on any 3-D image, every core only
    # on images of many planes.
    ndimage = pytest.importorskip("scipy.ndimage")
    expected = ndimage.distance_transform_edt(image == 1)
    result = lithokit.distance_map(image, threads=threads)
    assert result.dtype == np.float64 and result.shape == image.shape
    assert np.array_equal(result, expected)


@pytest.mark.parametrize("voxel_size", [(0.5, 0.5, 0.5), (1.0, 2.0, 0.7), (3.1, 0.3, 1.7), (0.013, 0.011, 0.017)])
def test_anisotropic_map_is_within_one_ulp_of_scipy(image, voxel_size):
    ndimage = pytest.importorskip("scipy.ndimage")
    voxel_size = voxel_size[3 - image.ndim:]
    expected = ndimage.distance_transform_edt(image == 1, sampling=voxel_size)
    result = lithokit.distance_map(image, voxel_size=voxel_size)
    assert np.all(np.abs(result - expected) <= np.spacing(expected))
    assert np.array_equal(result == 0, expected == 0)


def test_anisotropic_map_is_the_least_rounded_sum_over_every_voxel_outside():
    image = grains((9, 11, 10), 8)
    voxel_size = (1.3, 0.4, 0.9)
    expected = np.sqrt(brute_distance_squared(image, voxel_size))
    result = lithokit.distance_map(image, voxel_size=voxel_size)
    assert np.all(np.abs(result - expected) <= np.spacing(expected))


def test_border_outside_is_an_image_padded_with_voxels_outside(image):
    ndimage = pytest.importorskip("scipy.ndimage")
    padded = np.pad(image, 1, constant_values=0)
    inner = tuple(slice(1, -1) for _ in image.shape)
    for voxel_size in [1.0, (0.6, 1.9, 1.1)[3 - image.ndim:]]:
        sampling = None if voxel_size == 1.0 else voxel_size
        expected = ndimage.distance_transform_edt(padded == 1, sampling=sampling)[inner]
        result = lithokit.distance_map(image, voxel_size=voxel_size, border="outside")
        assert np.all(np.abs(result - expected) <= np.spacing(expected) * (sampling is not None))


def test_literal_maps():
    row = np.array([[0, 1, 1, 1, 1, 0, 1]], np.uint8)
    assert lithokit.distance_map(row).tolist() == [[0, 1, 2, 2, 1, 0, 1]]
    # Outside beyond the border: one voxel above and below the row, too.
    assert lithokit.distance_map(row, border="outside").tolist() == [[0, 1, 1, 1, 1, 0, 1]]
    strip = np.ones((5, 6), np.uint8)
    strip[:, 4] = 0
    assert lithokit.distance_map(strip, border="outside")[2].tolist() == [1, 2, 2, 1, 0, 1]
    assert lithokit.distance_map(row, voxel_size=(1.0, 0.5)).tolist() == [[0, 0.5, 1, 1, 0.5, 0, 0.5]]
    plane = np.ones((3, 3), np.uint8)
    plane[0, 0] = 0
    assert np.array_equal(lithokit.distance_map(plane), np.sqrt([[0, 1, 4], [1, 2, 5], [4, 5, 8]]))


@pytest.mark.parametrize("dtype", [bool, np.uint8, np.int8, np.uint16, np.int32, np.uint64, np.int64])
def test_every_label_type_and_layout_reads_the_same(dtype):
    labels = grains((12, 10, 14), 9).astype(dtype)
    expected = lithokit.distance_map(labels.astype(np.uint8))
    assert np.array_equal(lithokit.distance_map(labels), expected)
    for view in (np.asfortranarray(labels), labels[::-1, :, ::2], labels.transpose(2, 0, 1)):
        assert np.array_equal(lithokit.distance_map(view),
                              lithokit.distance_map(np.ascontiguousarray(view).astype(np.uint8)))
    swapped = labels.astype(np.dtype(dtype).newbyteorder(">")) if np.dtype(dtype).itemsize > 1 else labels
    assert np.array_equal(lithokit.distance_map(swapped), expected)


def test_several_labels_are_one_phase():
    labels = np.random.default_rng(10).integers(-3, 4, (9, 12, 11)).astype(np.int16)
    merged = np.isin(labels, [-3, 2, 3]).astype(np.uint8)
    assert np.array_equal(lithokit.distance_map(labels, phase=[-3, 2, 3]), lithokit.distance_map(merged))
    assert np.array_equal(lithokit.local_thickness(labels, phase=(2, -3, 3)), lithokit.local_thickness(merged))
    # A label the dtype cannot hold selects nothing.
    assert np.array_equal(lithokit.distance_map(labels, phase=[2, 70000]),
                          lithokit.distance_map((labels == 2).astype(np.uint8)))


def test_a_phase_filling_the_image_is_infinitely_far_from_outside():
    full = np.ones((4, 5, 6), np.uint8)
    assert np.all(lithokit.distance_map(full) == np.inf)
    assert np.all(lithokit.local_thickness(full) == np.inf)
    assert lithokit.distance_map(full, border="outside")[0, 0, 0] == 1
    with pytest.raises(ValueError, match="infinite"):
        lithokit.pore_size_distribution(full)


def test_an_absent_phase_warns_and_maps_zero():
    image = random_image((5, 6, 7), 0.5, 11)
    for function in (lithokit.distance_map, lithokit.local_thickness):
        with pytest.warns(RuntimeWarning, match="phase 9 does not occur"):
            assert not function(image, phase=9).any()
    for distribution in (lithokit.pore_size_distribution, lithokit.thickness_distribution):
        with pytest.warns(RuntimeWarning, match="does not occur") as caught:
            result = distribution(image, phase=9)
        assert result.voxels == 0 and math.isnan(result.mean) and result.counts.sum() == 0
        assert caught[-1].filename == __file__
    with pytest.warns(RuntimeWarning, match=r"labels \(7, 8\) occurs") as caught:
        lithokit.local_thickness(image, phase=[7, 8])
    assert caught[0].filename == __file__


@pytest.mark.parametrize("function", [lithokit.distance_map, lithokit.local_thickness])
def test_no_thread_count_changes_a_bit(function):
    image = grains((30, 26, 28), 12, radius=3)
    one = function(image, threads=1)
    for threads in (2, 3, 7, 0):
        assert np.array_equal(function(image, threads=threads), one)


# Local thickness.


@pytest.mark.parametrize("voxel_size", [1.0, "anisotropic"])
def test_local_thickness_is_the_brute_force_over_every_centre(image, voxel_size):
    if image.size > 4000:
        # Brute force over every pair: a corner of the image.
        image = image[tuple(slice(0, max(1, round(n * (4000 / image.size) ** (1 / image.ndim)))) for n in image.shape)]
    if voxel_size == "anisotropic":
        voxel_size = (1.4, 0.6, 1.1)[3 - image.ndim:]
    sizes = voxel_size if isinstance(voxel_size, tuple) else (1.0,) * image.ndim
    assert np.array_equal(lithokit.local_thickness(image, voxel_size=voxel_size), brute_thickness(image, sizes))


@pytest.mark.parametrize("seed", range(6))
def test_local_thickness_of_random_pores_is_the_brute_force(seed):
    rng = np.random.default_rng(100 + seed)
    shape = tuple(rng.integers(4, 13, 3)) if seed % 2 else tuple(rng.integers(8, 50, 2))
    image = grains(shape, seed, radius=int(rng.integers(1, 5)))
    assert np.array_equal(lithokit.local_thickness(image), brute_thickness(image, (1.0,) * image.ndim))


def test_equal_voxel_sizes_scale_the_unit_thickness():
    image = grains((14, 12, 13), 13, radius=3)
    unit = lithokit.local_thickness(image)
    assert np.array_equal(lithokit.local_thickness(image, voxel_size=0.37), unit * 0.37)


def test_literal_thickness():
    # A strip 5 voxels wide: the middle row's balls (radius 3) cover all of it.
    strip = np.zeros((7, 30), np.uint8)
    strip[1:6] = 1
    thickness = lithokit.local_thickness(strip)
    assert np.all(thickness[1:6] == 3) and np.all(thickness[[0, 6]] == 0)
    # A small pore beside a large one keeps its own radius where the large ball does not reach.
    image = np.zeros((1, 20), np.uint8)
    image[0, 1:10] = 1
    image[0, 11:14] = 1
    assert lithokit.local_thickness(image).tolist() == [[0] + [5] * 9 + [0] + [2] * 3 + [0] * 6]


def test_the_largest_covering_ball_wins_over_the_one_reaching_furthest_past_x():
    # A disc with a channel: near the disc's rim the channel's own balls
    # reach further past x (larger r_c² − |x − c|²) than the disc's, whose
    # radius is the thickness all the same.
    y, x = np.ogrid[:41, :60]
    image = (((y - 20) ** 2 + (x - 20) ** 2 < 15**2) | ((np.abs(y - 20) <= 3) & (x < 55))).astype(np.uint8)
    thickness = lithokit.local_thickness(image)
    assert np.array_equal(thickness, brute_thickness(image, (1.0, 1.0)))
    squared = lithokit.distance_map(image) ** 2
    centres = np.argwhere(image == 1)
    radii2 = squared[tuple(centres.T)]
    furthest = np.zeros(image.shape)
    for point in centres:
        power = radii2 - ((centres - point) ** 2).sum(axis=1)
        furthest[tuple(point)] = math.sqrt(radii2[np.argmax(power)])
    assert np.any(thickness > furthest)


# Distributions.


def exact_mean(values):
    return float(sum(Fraction(float(v)) for v in values) / len(values))


@pytest.mark.parametrize("function, mapping", [(lithokit.pore_size_distribution, lithokit.distance_map),
                                               (lithokit.thickness_distribution, lithokit.local_thickness)])
@pytest.mark.parametrize("voxel_size", [1.0, (0.3, 0.7, 0.45)])
def test_distribution_counts_the_map_over_the_phase_inside_the_mask(function, mapping, voxel_size):
    image = grains((15, 17, 16), 14, radius=3)
    mask = np.zeros(image.shape, bool)
    mask[2:13, 1:, 3:] = True
    values = mapping(image, voxel_size=voxel_size)[(image == 1) & mask]
    result = function(image, mask=mask, voxel_size=voxel_size)
    width = min(voxel_size) if isinstance(voxel_size, tuple) else voxel_size
    assert np.array_equal(result.edges, width * np.arange(result.edges.size))
    assert result.edges[-2] <= values.max() < result.edges[-1]
    assert np.array_equal(result.counts, np.histogram(values, result.edges)[0])
    assert result.voxels == values.size == result.counts.sum()
    assert result.mean == exact_mean(values)
    assert np.allclose(np.sum(result.density * np.diff(result.edges)), 1.0)
    for bins in (7, [0.5, 1.0, 1.5, 3.0]):
        other = function(image, mask=mask, voxel_size=voxel_size, bins=bins)
        edges = np.linspace(0, values.max(), 8) if bins == 7 else np.array(bins)
        assert np.array_equal(other.edges, edges)
        assert np.array_equal(other.counts, np.histogram(values, edges)[0])
        assert other.mean == result.mean


@pytest.mark.parametrize("voxel_size, unit", [(1.0, "voxels"), (0.25, "voxel_size units")])
def test_distribution_result_reads_plots_and_writes(tmp_path, voxel_size, unit):
    result = lithokit.pore_size_distribution(grains((12, 12, 12), 15), voxel_size=voxel_size)
    centres, density = result
    assert np.array_equal(centres, (result.edges[1:] + result.edges[:-1]) / 2) and density is result.density
    with pytest.raises(ValueError):
        result.counts[0] = 1
    with pytest.raises(AttributeError):
        result.mean = 0.0
    table = result.table()
    assert list(table) == ["lower", "upper", "count", "density"]
    result.to_csv(tmp_path / "p.csv")
    with open(tmp_path / "p.csv") as written:
        rows = list(csv.reader(written))
    assert rows[0] == list(table)
    assert [int(row[2]) for row in rows[1:]] == result.counts.tolist()
    assert np.array_equal(np.array(rows[1:], float), np.column_stack(list(table.values())))
    assert np.array_equal(np.array(rows[1:], float)[:, :2], np.column_stack([result.edges[:-1], result.edges[1:]]))
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots()
    assert result.plot(ax=axes) is axes
    assert axes.get_xlabel() == f"pore size ({unit})" and axes.get_ylabel().startswith("probability density")
    assert any(f"{result.mean:.4g}" in text.get_text() for text in axes.get_legend().get_texts())
    plt.close(figure)


@pytest.mark.parametrize("distribution, mapping", [(lithokit.pore_size_distribution, lithokit.distance_map),
                                                   (lithokit.thickness_distribution, lithokit.local_thickness)])
@pytest.mark.parametrize("voxel_size", [1.0, 0.3, (0.3, 0.7, 0.45)])
@pytest.mark.parametrize("bins", [None, 6, [0.2, 0.5, 2.0]])
def test_a_computed_map_gives_the_distribution_of_the_image(distribution, mapping, voxel_size, bins):
    image = grains((14, 15, 13), 21, radius=3)
    mask = random_image(image.shape, 0.6, 22).astype(bool)
    expected = distribution(image, mask=mask, voxel_size=voxel_size, bins=bins)
    result = lithokit.size_distribution(mapping(image, voxel_size=voxel_size), mask=mask, voxel_size=voxel_size,
                                        bins=bins, quantity=expected.quantity)
    assert result.mean == expected.mean and result.voxels == expected.voxels
    assert result.quantity == expected.quantity and result.voxel_size == expected.voxel_size
    for name in ("edges", "counts", "density"):
        assert np.array_equal(getattr(result, name), getattr(expected, name), equal_nan=True), name


def test_the_mean_of_any_map_is_exact():
    # Values far below the voxel size and of many magnitudes: the sum is kept
    # in units of the smallest value's last place.
    values = np.array([[3e-9, 1.0 / 3.0, 0.0], [2.5e4, 7.0, math.pi]])
    result = lithokit.size_distribution(values, bins=3)
    assert result.mean == exact_mean(values[values > 0]) and result.voxels == 5
    assert result.counts.tolist() == [4, 0, 1]
    as_float32 = lithokit.size_distribution(values.astype(np.float32))
    assert as_float32.mean == exact_mean(values.astype(np.float32)[values > 0])


@pytest.mark.parametrize("arguments, error, message", [
    (dict(size_map=np.zeros(4)), ValueError, "size_map"),
    (dict(size_map=np.array([["a"]])), TypeError, "size_map"),
    (dict(size_map=np.full((3, 3), np.inf)), ValueError, "infinite"),
    (dict(voxel_size=(1.0, 1.0)), ValueError, "voxel_size"),
    (dict(mask=np.ones((3, 4), bool)), ValueError, "mask"),
    (dict(bins=0), ValueError, "bins"),
    (dict(quantity=3), TypeError, "quantity"),
])
def test_refusals_of_a_computed_map(arguments, error, message):
    arguments = {"size_map": np.ones((3, 3, 3)), **arguments}
    with pytest.raises(error, match=message):
        lithokit.size_distribution(**arguments)


def test_a_map_without_positive_voxels_warns():
    with pytest.warns(RuntimeWarning, match="positive") as caught:
        result = lithokit.size_distribution(np.zeros((3, 4)))
    assert result.voxels == 0 and math.isnan(result.mean)
    assert caught[0].filename == __file__


# Refusals.


REFUSALS = [
    (dict(image=np.zeros((4, 4), np.float32)), TypeError, "integer or bool"),
    (dict(image=np.zeros((4,), np.uint8)), ValueError, "2-D or 3-D"),
    (dict(image=np.zeros((0, 4, 4), np.uint8)), ValueError, "empty"),
    (dict(phase=1.5), TypeError, "phase"),
    (dict(phase=[]), ValueError, "phase"),
    (dict(voxel_size=0.0), ValueError, "voxel_size"),
    (dict(voxel_size=(1.0, -1.0, 1.0)), ValueError, "voxel_size"),
    (dict(voxel_size=(1.0, 1.0)), ValueError, "voxel_size"),
    (dict(voxel_size=float("nan")), ValueError, "voxel_size"),
    (dict(voxel_size="1"), TypeError, "voxel_size"),
    (dict(threads=-1), ValueError, "threads"),
    (dict(threads=1.0), TypeError, "threads"),
]


@pytest.mark.parametrize("function", [lithokit.distance_map, lithokit.local_thickness,
                                      lithokit.pore_size_distribution, lithokit.thickness_distribution])
@pytest.mark.parametrize("arguments, error, message", REFUSALS)
def test_refusals_name_the_argument(function, arguments, error, message):
    arguments = {"image": np.ones((4, 4, 4), np.uint8), **arguments}
    with pytest.raises(error, match=message):
        function(**arguments)


@pytest.mark.parametrize("arguments, error, message", [
    (dict(border="solid"), ValueError, "border"),
    (dict(bins=0), ValueError, "bins"),
    (dict(bins=[1.0]), ValueError, "bins"),
    (dict(bins=[2.0, 1.0]), ValueError, "bins"),
    (dict(bins="auto"), TypeError, "bins"),
    (dict(mask=np.ones((4, 4), bool)), ValueError, "mask"),
    (dict(mask=np.ones((4, 4, 4), np.float32)), TypeError, "mask"),
])
def test_refusals_of_the_map_and_distribution_options(arguments, error, message):
    image = np.ones((4, 4, 4), np.uint8)
    image[0, 0, 0] = 0
    function = lithokit.distance_map if "border" in arguments else lithokit.pore_size_distribution
    with pytest.raises(error, match=message):
        function(image, **arguments)


# Interrupts.

INTERRUPT_CHILD = """
import json, sys, time
import numpy as np
sys.path.insert(0, {tests!r})
import lithokit
image = np.ones((640, 640, 640), np.uint8)
image[::97, ::89, ::83] = 0
print("calling", flush=True)
try:
    lithokit.{function}(image)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
caught = time.monotonic()
works = lithokit.distance_map(np.array([[0, 1, 1]], np.uint8)).tolist() == [[0, 1, 2]]
print(json.dumps({{"outcome": outcome, "caught": caught, "works": works}}))
"""


@pytest.mark.parametrize("function", ["distance_map", "local_thickness"])
def test_sigint_stops_a_long_call_at_once(function, tmp_path):
    script = INTERRUPT_CHILD.format(tests=str(TESTS), function=function)
    report = assertStoppedAtOnce(interruptChild(script, ready="calling", delay=0.3, timeout=60, cwd=tmp_path,
                                                env=smallTeam()))
    assert report["works"]


# Dask.


@pytest.fixture
def synchronous():
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="synchronous"):
        yield


CHUNKINGS = [(5, 7, 4), (16, 3, 30), (2, 18, 5), (16, 18, 14)]


@pytest.mark.parametrize("chunks", CHUNKINGS)
@pytest.mark.parametrize("voxel_size", [1.0, 0.5, (1.0, 2.0, 0.7)])
def test_dask_maps_are_the_in_memory_maps(synchronous, chunks, voxel_size):
    da = pytest.importorskip("dask.array")
    image = grains((16, 18, 14), 16, radius=3)
    lazy = da.from_array(image, chunks=chunks)
    for function, options in [(lithokit.distance_map, {}), (lithokit.distance_map, {"border": "outside"}),
                              (lithokit.local_thickness, {})]:
        result = function(lazy, voxel_size=voxel_size, **options)
        assert isinstance(result, da.Array) and result.chunks == lazy.chunks
        assert np.array_equal(result.compute(), function(image, voxel_size=voxel_size, **options))


@pytest.mark.parametrize("chunks", [(7, 5), (40, 1), (3, 33)])
def test_dask_maps_of_planes(synchronous, chunks):
    da = pytest.importorskip("dask.array")
    image = grains((40, 33), 17, radius=5)
    for function in (lithokit.distance_map, lithokit.local_thickness):
        assert np.array_equal(function(da.from_array(image, chunks=chunks)).compute(), function(image))


@pytest.mark.parametrize("function", [lithokit.pore_size_distribution, lithokit.thickness_distribution])
@pytest.mark.parametrize("chunks", CHUNKINGS[:3])
def test_dask_distributions_are_the_in_memory_ones(synchronous, function, chunks):
    da = pytest.importorskip("dask.array")
    image = grains((16, 18, 14), 18, radius=3)
    mask = random_image(image.shape, 0.7, 19).astype(bool)
    for options in [{}, {"mask": mask}, {"mask": da.from_array(mask, chunks=chunks)}, {"bins": 5},
                    {"voxel_size": (0.3, 0.2, 0.25), "bins": [0.1, 0.3, 0.9]}]:
        expected = function(image, **{k: v if not hasattr(v, "compute") else mask for k, v in options.items()})
        result = function(da.from_array(image, chunks=chunks), **options)
        assert result.mean == expected.mean and result.voxels == expected.voxels
        for name in ("edges", "counts", "density"):
            assert np.array_equal(getattr(result, name), getattr(expected, name), equal_nan=True), name


@pytest.mark.parametrize("chunks", CHUNKINGS[:3])
def test_a_dask_map_gives_the_distribution_of_the_image(synchronous, chunks):
    da = pytest.importorskip("dask.array")
    image = grains((16, 18, 14), 23, radius=3)
    mask = random_image(image.shape, 0.7, 24).astype(bool)
    lazy = da.from_array(image, chunks=chunks)
    for distribution, mapping in [(lithokit.pore_size_distribution, lithokit.distance_map),
                                  (lithokit.thickness_distribution, lithokit.local_thickness)]:
        expected = distribution(image, mask=mask, voxel_size=0.4)
        result = lithokit.size_distribution(mapping(lazy, voxel_size=0.4), mask=da.from_array(mask, chunks=chunks),
                                            voxel_size=0.4)
        assert result.mean == expected.mean and np.array_equal(result.counts, expected.counts)


def test_dask_refusals_are_the_in_memory_ones():
    da = pytest.importorskip("dask.array")
    for image, error in [(np.zeros((4, 4), np.float32), TypeError), (np.zeros((4,), np.uint8), ValueError)]:
        with pytest.raises(error) as in_memory:
            lithokit.distance_map(image)
        with pytest.raises(error) as lazy:
            lithokit.distance_map(da.from_array(image))
        assert str(lazy.value) == str(in_memory.value)


def test_dask_maps_on_worker_processes():
    pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    from support.daskCluster import localCluster

    image = grains((20, 18, 22), 20, radius=3)
    with localCluster(2), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        lazy = da.from_array(image, chunks=(7, 9, 8))
        assert np.array_equal(lithokit.local_thickness(lazy).compute(), lithokit.local_thickness(image))
        assert lithokit.pore_size_distribution(lazy).mean == lithokit.pore_size_distribution(image).mean
