import functools
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from lithoscope import porosityFieldBinary
from lithodev import drivers
from lithodev.drivers import KERNEL_LEVELS
from lithodev.porosity import everyVoxel
from support.paths import ROOT
from support.porosity import PorosityPaths, randomCase, referencePorosity


def run(image, points, halfSizes, length=None):
    points = np.asarray(points, np.int32).reshape(-1, 3)
    porosity = np.full(len(points) if length is None else length, -7.0, np.float32)
    assert porosityFieldBinary(image, points, np.asarray(halfSizes, np.int32), porosity) is None
    return porosity


def assertSameFloats(actual, expected):
    assert actual.dtype == expected.dtype
    assert np.array_equal(actual, expected, equal_nan=True), (actual, expected)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_reference_on_random_images(seed):
    shape = tuple(np.random.default_rng(seed).integers(1, 12, size=3))
    image, points, halfSizes = randomCase(seed, shape, 60)
    assertSameFloats(run(image, points, halfSizes), referencePorosity(image, points, halfSizes))


# Random images with points inside, outside and straddling the border;
# half-sizes negative, zero, mixed and larger than the image.
CASES = {
    "mixed": dict(seed=10, shape=(9, 7, 11), count=70, halfSizeRange=(-2, 6)),
    "beyond the image": dict(seed=11, shape=(5, 6, 4), count=40, halfSizeRange=(-1, 12)),
    "one plane": dict(seed=12, shape=(1, 13, 9), count=40, halfSizeRange=(0, 4)),
    "one column": dict(seed=13, shape=(8, 1, 1), count=30, halfSizeRange=(-1, 5)),
    "far outside": dict(seed=14, shape=(6, 6, 6), count=40, halfSizeRange=(0, 3), margin=9),
    # Windows of up to 6 840 voxels, more than 32-bit table words can hold.
    "large windows": dict(seed=15, shape=(20, 19, 18), count=16, halfSizeRange=(6, 12)),
}


@functools.lru_cache(maxsize=None)
def caseWithReference(name):
    image, points, halfSizes = randomCase(**CASES[name])
    return image, points, halfSizes, referencePorosity(image, points, halfSizes)


@pytest.fixture(scope="module")
def paths():
    reason = drivers.missing("porosityPaths")
    if reason:
        pytest.skip(reason)
    return PorosityPaths()


@pytest.mark.parametrize("teamSize", [1, 3, 16])
@pytest.mark.parametrize("name", CASES)
def test_direct_pass_matches_reference_on_every_team(paths, name, teamSize):
    image, points, halfSizes, expected = caseWithReference(name)
    assertSameFloats(paths.direct(image, points, halfSizes, teamSize), expected)


@pytest.mark.parametrize("teamSize", [1, 4, 16])
@pytest.mark.parametrize("slabPlanes", [None, 1, 2, 3], ids=["one slab", "1 plane", "2 planes", "3 planes"])
@pytest.mark.parametrize("narrow", [False, True], ids=["64-bit", "32-bit"])
@pytest.mark.parametrize("name", CASES)
def test_summed_tables_match_reference_in_any_slabs(paths, name, narrow, slabPlanes, teamSize):
    image, points, halfSizes, expected = caseWithReference(name)
    d0 = image.shape[0]
    got = paths.tables(image, points, halfSizes, teamSize, 0, d0 - 1, slabPlanes or d0, narrow)
    assertSameFloats(got, expected)


@pytest.mark.parametrize("slabPlanes", [None, 2])
def test_windows_beyond_the_tabled_planes_are_visited_directly(paths, slabPlanes):
    image, points, halfSizes, expected = caseWithReference("mixed")
    zFirst, zLast = 3, 5
    got = paths.tables(image, points, halfSizes, 4, zFirst, zLast, slabPlanes or zLast - zFirst + 1)
    assertSameFloats(got, expected)


def test_tables_that_cannot_be_allocated_leave_the_results_untouched(paths):
    image, points, halfSizes, _ = caseWithReference("mixed")
    # A slab of 2^45 planes cannot be allocated; the helper checks porosity is untouched.
    assert paths.tables(image, points, halfSizes, 4, 0, 2**45, 2**45) is None


def requireLevel(paths, level):
    if level not in paths.executableLevels:
        pytest.skip(f"this CPU does not execute the {level} kernels")


# Each level's kernels (the AVX-512 ones for the direct rows and the table
# queries, the portable ones below) against the reference, on both table widths
# and in slabs of one plane and of all planes.
@pytest.mark.parametrize("level", KERNEL_LEVELS)
@pytest.mark.parametrize("name", CASES)
def test_every_kernel_level_gives_the_reference_bits(paths, name, level):
    requireLevel(paths, level)
    image, points, halfSizes, expected = caseWithReference(name)
    d0 = image.shape[0]
    assertSameFloats(paths.direct(image, points, halfSizes, 3, level), expected)
    for narrow in (False, True):
        for slabPlanes in sorted({1, d0}):
            got = paths.tables(image, points, halfSizes, 4, 0, d0 - 1, slabPlanes, narrow, level)
            assertSameFloats(got, expected)


# Dense maps of one half size, where eight neighbours along a row read
# consecutive table entries, and rows wider than one 64-byte load: every
# level's tables and direct pass against the portable direct pass.
@pytest.mark.parametrize("level", KERNEL_LEVELS)
@pytest.mark.parametrize("shape, halfSize", [((6, 7, 37), 2), ((14, 15, 48), 9), ((3, 4, 150), 40)],
                         ids=["groups across rows", "64-bit words", "rows beyond 64 voxels"])
def test_every_kernel_level_gives_the_portable_bits_on_maps(paths, shape, halfSize, level):
    requireLevel(paths, level)
    image, _, _ = randomCase(27, shape, 0)
    points = everyVoxel(shape)
    halfSizes = np.full(len(points), halfSize, np.int32)
    expected = paths.direct(image, points, halfSizes, 1, "portable")
    assertSameFloats(paths.direct(image, points, halfSizes, 4, level), expected)
    for narrow in (False, True):
        got = paths.tables(image, points, halfSizes, 4, 0, shape[0] - 1, shape[0], narrow, level)
        assertSameFloats(got, expected)


def denseCase():
    """Every voxel of a small image: the module takes the summed tables."""
    image, _, _ = randomCase(20, (10, 9, 8), 0)
    points = everyVoxel(image.shape)
    halfSizes = np.random.default_rng(21).integers(-1, 4, size=len(points)).astype(np.int32)
    return image, points, halfSizes


def sparseCase():
    """A few small windows on a larger image: the module takes the direct pass."""
    return randomCase(22, (40, 41, 42), 6, halfSizeRange=(0, 3))


@pytest.mark.parametrize("case", [denseCase, sparseCase], ids=["dense", "sparse"])
def test_module_matches_reference_on_dense_and_sparse_calls(case):
    image, points, halfSizes = case()
    assertSameFloats(run(image, points, halfSizes), referencePorosity(image, points, halfSizes))


# Maps of every voxel with one half-size, where eight neighbours along a row
# read consecutive table entries; rows of 37 put groups of eight across rows.
@pytest.mark.parametrize("shape, halfSize", [((6, 7, 40), 2), ((6, 7, 37), 2), ((14, 15, 48), 9)],
                         ids=["32-bit words", "groups across rows", "64-bit words"])
def test_maps_of_one_half_size_match_the_direct_pass(paths, shape, halfSize):
    image, _, _ = randomCase(26, shape, 0)
    points = everyVoxel(shape)
    halfSizes = np.full(len(points), halfSize, np.int32)
    assertSameFloats(run(image, points, halfSizes), paths.direct(image, points, halfSizes, 1))


@pytest.mark.parametrize("threads", ["1", "2", "5", "16"])
def test_results_do_not_depend_on_omp_num_threads(threads):
    script = (
        "import sys\n"
        f"sys.path.insert(0, {str(ROOT / 'tests')!r})\n"
        "import numpy as np\n"
        "from lithoscope import porosityFieldBinary\n"
        "from test_porosity import denseCase, sparseCase\n"
        "for case in (denseCase, sparseCase):\n"
        "    image, points, halfSizes = case()\n"
        "    porosity = np.empty(len(points), np.float32)\n"
        "    porosityFieldBinary(image, points, halfSizes, porosity)\n"
        "    print(porosity.tobytes().hex())\n"
    )
    environment = dict(os.environ, OMP_NUM_THREADS=threads)
    result = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                            check=True)
    expected = [run(*case()).tobytes().hex() for case in (denseCase, sparseCase)]
    assert result.stdout.split() == expected


def missedWindowsCase():
    """Every voxel of 32^3, half-size 1 at the points the call samples to plan
    (every other one) and 9 elsewhere: windows larger than the plan's."""
    image, _, _ = randomCase(23, (32, 32, 32), 0)
    points = everyVoxel(image.shape)
    halfSizes = np.full(len(points), 9, np.int32)
    halfSizes[::2] = 1
    return image, points, halfSizes


def severalBlocksCase():
    """Every voxel of a small image, in several blocks of points."""
    image, _, _ = randomCase(24, (20, 18, 16), 0)
    points = everyVoxel(image.shape)
    halfSizes = np.random.default_rng(25).integers(-1, 5, size=len(points)).astype(np.int32)
    return image, points, halfSizes


STOP_CASES = {"dense": denseCase, "sparse": sparseCase, "missed windows": missedWindowsCase,
              "several blocks": severalBlocksCase}


# One thread polls at every question, so each stop lands at a known point of
# the call: wherever it lands, porosity is either untouched or complete.
@pytest.mark.parametrize("case", sorted(STOP_CASES))
def test_a_stop_at_any_poll_leaves_porosity_untouched(paths, case):
    image, points, halfSizes = STOP_CASES[case]()
    expected = paths.direct(image, points, halfSizes, 1)
    for polls in range(10**4):
        stopped, porosity = paths.stopped(image, points, halfSizes, 1, polls)
        if not stopped:
            break
        assert (porosity == -7.0).all(), f"stopped at poll {polls + 1} with porosity partly written"
    assert polls > 0 and not stopped
    assertSameFloats(porosity, expected)


@pytest.mark.parametrize("case", sorted(STOP_CASES))
def test_a_team_stops_when_asked_before_it_starts_and_completes_otherwise(paths, case):
    image, points, halfSizes = STOP_CASES[case]()
    stopped, porosity = paths.stopped(image, points, halfSizes, 16, 0)
    assert stopped and (porosity == -7.0).all()
    stopped, porosity = paths.stopped(image, points, halfSizes, 4, 10**9)
    assert not stopped
    assertSameFloats(porosity, paths.direct(image, points, halfSizes, 1))


def test_keyboard_interrupt_stops_a_long_call_and_leaves_porosity_untouched():
    # Planes too large for a summed table: many whole-image windows, visited
    # directly, take seconds. The zero image is never written, so it costs no memory.
    image = np.zeros((1, 20000, 20000), np.uint8)
    points = np.zeros((4000, 3), np.int32)
    halfSizes = np.full(4000, 20000, np.int32)
    porosity = np.full(4000, -7.0, np.float32)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            porosityFieldBinary(image, points, halfSizes, porosity)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert (porosity == -7.0).all()


@pytest.fixture
def cube():
    """A 4×4×4 image whose planes hold 10, 20, 30 and 255 (ignored)."""
    image = np.empty((4, 4, 4), np.uint8)
    image[0], image[1], image[2], image[3] = 10, 20, 30, 255
    return image


NaN = np.float32("nan")


@pytest.mark.parametrize(
    "point, halfSize, expected",
    [
        ((1, 1, 1), 0, 20.0),  # half-size 0: the centre voxel alone
        ((3, 1, 1), 0, NaN),  # centre on an ignored voxel
        ((9, 1, 1), 0, NaN),  # centre outside the image
        ((1, 1, 1), -1, NaN),  # negative half-size: empty window
        ((-1, 1, 1), 2, 15.0),  # outside but overlapping: planes 0 and 1 only
        ((1, 40, 1), 2, NaN),  # empty on one axis, whatever the others hold
        ((3, 2, 2), 0, NaN),  # only 255 voxels
        ((2, 2, 2), 100, 20.0),  # larger than the image: the whole image
        ((0, 0, 0), 1000, 20.0),
    ],
)
def test_window_clipping_and_ignored_voxels(cube, point, halfSize, expected):
    assertSameFloats(run(cube, [point], [halfSize]), np.array([expected], np.float32))


def test_value_classes_clamp_at_100_and_ignore_255():
    image = np.array([0, 200, 255], np.uint8).reshape(1, 1, 3)
    assert run(image, [(0, 0, 1)], [1])[0] == 50.0
    for value in (100, 101, 254):
        image = np.full((1, 1, 1), value, np.uint8)
        assert run(image, [(0, 0, 0)], [0])[0] == 100.0


def test_large_window_sum_is_rounded_to_float32_before_the_division():
    # 100·(2^24 + 1) is exact as an integer but not as a float32.
    image = np.full((1, 1, 2**24 + 1), 100, np.uint8)
    got = run(image, [(0, 0, 0)], [2**25])[0]
    expected = np.float32(100 * (2**24 + 1)) / np.float32(2**24 + 1)
    assert got == expected


@pytest.mark.parametrize("shape", [(0, 3, 3), (3, 0, 3), (3, 3, 0)])
def test_image_with_an_empty_axis_gives_nan(shape):
    result = run(np.zeros(shape, np.uint8), [(0, 0, 0), (1, 1, 1)], [1, 5])
    assert np.isnan(result).all()


def test_no_points_writes_nothing():
    porosity = np.full(3, 5.0, np.float32)
    porosityFieldBinary(np.zeros((2, 2, 2), np.uint8), np.zeros((0, 3), np.int32), np.zeros(0, np.int32),
                        porosity)
    assert (porosity == 5.0).all()


def test_entries_from_n_on_keep_their_values(cube):
    result = run(cube, [(1, 1, 1), (0, 0, 0)], [0, 0], length=5)
    assert result.tolist() == [20.0, 10.0, -7.0, -7.0, -7.0]


def test_porosity_of_shape_n_by_1_is_filled(cube):
    porosity = np.zeros((2, 1), np.float32)
    porosityFieldBinary(cube, np.array([[1, 1, 1], [2, 0, 0]], np.int32), np.zeros(2, np.int32), porosity)
    assert porosity.ravel().tolist() == [20.0, 30.0]


def test_inputs_are_cast_from_other_types_and_byte_orders(cube):
    expected = run(cube, [(1, 1, 1), (-1, 0, 0)], [1, 2])
    porosity = np.zeros(2, np.float32)
    porosityFieldBinary(cube.astype(np.float64).tolist(), [[1, 1, 1], [-1, 0, 0]],
                        np.array([1, 2], ">i4"), porosity)
    assertSameFloats(porosity, expected)
    porosity[:] = 0
    porosityFieldBinary(cube.astype(">u2"), np.array([[1, 1, 1], [-1, 0, 0]], np.int64), (1.0, 2.0), porosity)
    assertSameFloats(porosity, expected)


def test_non_contiguous_inputs_give_the_results_of_their_contiguous_copies():
    rng = np.random.default_rng(5)
    big = rng.integers(0, 256, size=(9, 10, 11)).astype(np.uint8)
    image = big[::2, 1::3, ::-1]
    pointsBig = rng.integers(-1, 6, size=(30, 6)).astype(np.int32)
    points = pointsBig[:, ::2]
    halfSizes = rng.integers(0, 4, size=60).astype(np.int32)[::2]
    porosity = np.zeros(30, np.float32)
    porosityFieldBinary(image, points, halfSizes, porosity)
    assertSameFloats(porosity, run(np.ascontiguousarray(image), np.ascontiguousarray(points),
                                   np.ascontiguousarray(halfSizes)))
    fortran = np.asfortranarray(big)
    porosityFieldBinary(fortran, points, halfSizes, porosity)
    assertSameFloats(porosity, run(big, np.ascontiguousarray(points), np.ascontiguousarray(halfSizes)))


def test_strided_output_receives_results_through_its_strides(cube):
    storage = np.full(6, -1.0, np.float32)
    porosityFieldBinary(cube, np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0]], np.int32), np.zeros(3, np.int32),
                        storage[::2])
    assert storage.tolist() == [10.0, -1.0, 20.0, -1.0, 30.0, -1.0]
    transposed = np.full((2, 2), -1.0, np.float32).T  # Fortran-ordered view
    porosityFieldBinary(cube, np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0]], np.int32), np.zeros(3, np.int32),
                        transposed)
    assert transposed.tolist() == [[10.0, 20.0], [30.0, -1.0]]


def test_output_subclass_receives_results(cube):
    class Tagged(np.ndarray):
        pass

    porosity = np.zeros(1, np.float32).view(Tagged)
    porosityFieldBinary(cube, np.array([[2, 0, 0]], np.int32), np.zeros(1, np.int32), porosity)
    assert porosity[0] == 30.0


@pytest.mark.parametrize(
    "porosity",
    [
        np.zeros(1, np.float64),
        np.zeros(1, ">f4"),
        np.zeros(1, np.int32),
        [0.0],
    ],
    ids=["float64", "byte-swapped", "int32", "list"],
)
def test_outputs_that_cannot_receive_the_results_are_refused(cube, porosity):
    before = np.array(porosity).copy()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        porosityFieldBinary(cube, np.array([[2, 0, 0]], np.int32), np.zeros(1, np.int32), porosity)
    assert np.array_equal(np.array(porosity), before)


def test_read_only_output_is_refused_and_untouched(cube):
    porosity = np.full(1, 3.0, np.float32)
    porosity.flags.writeable = False
    with pytest.raises(ValueError, match="porosity"):
        porosityFieldBinary(cube, np.array([[2, 0, 0]], np.int32), np.zeros(1, np.int32), porosity)
    assert porosity[0] == 3.0


@pytest.mark.parametrize(
    "image, points, halfSizes, porosityLength, argument, shape",
    [
        (np.zeros((4, 4), np.uint8), np.zeros((1, 3)), np.zeros(1), 1, "image", r"\(4, 4\)"),
        (np.zeros((2, 2, 2, 2), np.uint8), np.zeros((1, 3)), np.zeros(1), 1, "image", r"\(2, 2, 2, 2\)"),
        (np.zeros((2, 2, 2), np.uint8), np.zeros((2, 2)), np.zeros(2), 2, "points", r"\(2, 2\)"),
        (np.zeros((2, 2, 2), np.uint8), np.zeros(3), np.zeros(1), 1, "points", r"\(3,\)"),
        (np.zeros((2, 2, 2), np.uint8), np.zeros((3, 3)), np.zeros(2), 3, "halfSizes", r"\(2,\)"),
        (np.zeros((2, 2, 2), np.uint8), np.zeros((3, 3)), np.zeros(3), 2, "porosity", r"\(2,\)"),
    ],
)
def test_shape_violations_are_refused_before_anything_is_written(image, points, halfSizes, porosityLength,
                                                                  argument, shape):
    porosity = np.full(porosityLength, 9.0, np.float32)
    with pytest.raises(ValueError, match=argument + ".*" + shape):
        porosityFieldBinary(image, points, halfSizes, porosity)
    assert (porosity == 9.0).all()


def test_coordinates_and_half_sizes_beyond_the_int32_range_clip_correctly(cube):
    limit = 2**31 - 1
    points = [(limit, 0, 0), (-limit - 1, 0, 0), (0, limit, 0), (limit, limit, limit)]
    halfSizes = [limit, limit, limit, limit]
    result = run(cube, points, halfSizes)
    # cz - r = 0 .. cz + r beyond the image: the whole z axis of the cube.
    assert result[0] == 20.0
    # cz + r = -1: empty, even though cz - r leaves the int32 range.
    assert np.isnan(result[1])
    assert result[2] == 20.0
    assert result[3] == 20.0


def test_images_beyond_two_to_the_31_voxels_are_addressed_in_64_bits():
    # Untouched zero pages cost no memory; only the last planes are written.
    d0, d1, d2 = 2**11 + 1, 2**10, 2**10
    image = np.zeros((d0, d1, d2), np.uint8)
    image[-1, -1, -1] = 77
    image[-1, -1, -2] = 255
    image[-2] = 100
    result = run(image, [(d0 - 1, d1 - 1, d2 - 1), (d0 - 1, d1 - 1, d2 - 2), (d0 - 1, d1 - 1, d2 - 1)],
                 [0, 0, 1])
    assert result[0] == 77.0
    assert np.isnan(result[1])
    # Window of 2 planes × 2 rows × 2 columns: 4 voxels of 100, then 77, 0, 0 and one ignored.
    assert result[2] == np.float32(477) / np.float32(7)


def test_views_are_released_after_success_and_after_a_refusal(cube):
    import sys

    points = np.array([[2, 0, 0]], np.int32)
    halfSizes = np.zeros(1, np.int32)
    porosity = np.zeros(1, np.float32)
    arrays = [cube, points, halfSizes, porosity]
    before = [sys.getrefcount(a) for a in arrays]
    porosityFieldBinary(cube, points, halfSizes, porosity)
    assert [sys.getrefcount(a) for a in arrays] == before
    with pytest.raises(ValueError):
        porosityFieldBinary(cube, points, np.zeros(0, np.int32), porosity)
    assert [sys.getrefcount(a) for a in arrays] == before
