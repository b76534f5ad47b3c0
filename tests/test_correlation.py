import os
import subprocess
import sys

import numpy as np
import pytest

import lithoscope
from lithodev.correlation import offsetLengths
from support.correlation import literalKernel, referenceCorrelation, referenceNanBits
from support.interrupts import interruptChild, smallTeam
from support.threads import AVAILABLE as THREADS_VISIBLE, threadsStartedByRepeats
from support.timing import INTERRUPT_LATENCY

correlate = lithoscope.computeCorrelationFunction


def run(field, rowCount, step=1, threadCount=1):
    output = np.full((rowCount, 2), -7.0)
    correlate(field, output, step, threadCount)
    return output


def randomField(shape, seed=0):
    return (np.random.default_rng(seed).random(shape, dtype=np.float32) - np.float32(0.3)).astype(np.float32)


@pytest.mark.parametrize("shape, rowCount, step", [
    ((12, 12, 12), 10, 1),
    ((11, 13, 12), 4, 2),
    ((13, 14, 15), 30, 3),
    ((1, 20, 21), 10, 1),
    ((2, 15, 16), 20, 1),
    ((1, 1, 60), 20, 1),
    ((9, 9, 9), 10, 1),
    ((7, 25, 26), 30, 1),
    ((3, 3, 3), 3, 1),
])
def test_single_thread_matches_literal_reading(shape, rowCount, step):
    field = randomField(shape)
    expected = referenceCorrelation(field, rowCount, step)
    assert np.array_equal(run(field, rowCount, step, 1), expected, equal_nan=True)


@pytest.mark.parametrize("shape, rowCount, step", [
    ((30, 28, 26), 30, 1),
    ((14, 13, 83), 10, 1),
    ((14, 13, 150), 10, 2),
    ((12, 12, 12), 10, 3),
])
def test_thread_counts_agree_and_repeat(shape, rowCount, step):
    # Short rows (few centres) and long rows take different blocked schemes.
    field = randomField(shape, seed=3)
    single = run(field, rowCount, step, 1)
    tables = [run(field, rowCount, step, t) for t in (2, 3, 5, 16, 2**32 - 1, 4, 4)]
    for table in tables:
        assert np.array_equal(table, tables[0])
    np.testing.assert_allclose(tables[0], single, rtol=1e-10, atol=0)
    assert np.array_equal(run(field, rowCount, step, 1), single)
    default = run(field, rowCount, step, 0)
    assert np.array_equal(default, single) or np.array_equal(default, tables[0])


@pytest.mark.parametrize("rowCount, radius", [(1, 2), (4, 3), (10, 4), (100, 11), (1000, 35)])
def test_search_radius_shows_in_the_centres(rowCount, radius):
    # A cube of side 2r + 1 has exactly one centre; one voxel less has none.
    side = 2 * radius + 1
    fits = run(np.ones((side, side, side), np.float32), rowCount)
    short = run(np.ones((side, side, side - 1), np.float32), rowCount)
    assert np.all(fits[:, 1] == 1.0)
    assert np.all(np.isnan(short[:, 1]))
    i, j, k = np.meshgrid(*[np.arange(radius + 1)] * 3, indexing="ij")
    lengths = np.unique(offsetLengths(i * i + j * j + k * k))
    assert np.array_equal(short[:, 0], lengths[:rowCount].astype(np.float64))


@pytest.mark.parametrize("shape, rowCount, sums", [
    ((20, 20, 20), 10, [0, 1, 2, 3, 4, 5, 6, 8, 9, 10]),
    ((1, 50, 50), 14, [0, 1, 2, 4, 5, 8, 9, 10, 13, 16, 17, 18, 20, 25]),
    ((1, 1, 40), 6, [0, 1, 4, 9, 16, 25]),
])
def test_distance_column(shape, rowCount, sums):
    table = run(np.ones(shape, np.float32), rowCount)
    assert np.array_equal(table[:, 0], offsetLengths(sums).astype(np.float64))


def test_planar_radius():
    # (1, 50, 50) with N = 10 has radius 5: one centre in an 11 × 11 plane, none in 11 × 10.
    assert np.all(run(np.ones((1, 11, 11), np.float32), 10)[:, 1] == 1.0)
    assert np.all(np.isnan(run(np.ones((1, 11, 10), np.float32), 10)[:, 1]))


@pytest.mark.parametrize("threadCount", [1, 3])
def test_shell_multiplicities(threadCount):
    # One centre at (4, 4, 4) of value 1, and one voxel of value 1 per shell:
    # each shell's mean is 1 / (its number of offsets).
    representatives = [(0, 0, 0), (0, 0, 1), (0, 1, 1), (1, 1, 1), (0, 0, 2), (0, 1, 2), (1, 1, 2), (0, 2, 2),
                       (0, 0, 3), (0, 1, 3), (1, 1, 3), (2, 2, 2), (0, 2, 3), (1, 2, 3)]
    multiplicities = [1, 6, 12, 8, 6, 24, 24, 12, 30, 24, 24, 8, 24, 48]
    field = np.zeros((9, 9, 9), np.float32)
    for dz, dy, dx in representatives:
        field[4 + dz, 4 - dy, 4 + dx] = 1.0
    table = run(field, 14, 1, threadCount)
    assert np.array_equal(table[:, 1], 1.0 / np.array(multiplicities, np.float64))


@pytest.mark.parametrize("step", [1, 3])
@pytest.mark.parametrize("threadCount", [1, 4])
def test_constant_field(step, threadCount):
    table = run(np.full((20, 20, 20), 2.0, np.float32), 10, step, threadCount)
    assert np.all(table[:, 1] == 4.0)


def test_no_centres_gives_nan():
    table = run(np.ones((5, 20, 20), np.float32), 10)
    assert np.all(np.isnan(table[:, 1]))
    assert np.array_equal(table[:, 0], offsetLengths([0, 1, 2, 3, 4, 5, 6, 8, 9, 10]).astype(np.float64))


def test_zero_rows_writes_nothing():
    output = np.empty((0, 2))
    assert correlate(randomField((6, 6, 6)), output, 1, 1) is None


def test_long_axis_and_many_shells():
    # 140003 voxels on one axis: coordinates, radius (70000) and shell count
    # (70001) beyond 16 bits. Shell k holds the offsets −k and +k.
    length, rowCount = 140003, 70000
    line = randomField((length,), seed=5)
    table = run(line.reshape(1, 1, length), rowCount)
    centres = np.arange(rowCount, length - rowCount)
    k = np.arange(1, rowCount)
    fc = line[centres][:, None]
    minus, plus = line[centres[:, None] - k] * fc, line[centres[:, None] + k] * fc
    ordered = np.stack([minus, plus], axis=1).reshape(-1, k.size).astype(np.float64)
    sums = np.cumsum(np.vstack([np.zeros(k.size), ordered]), axis=0)[-1]
    assert np.array_equal(table[1:, 1], sums / np.float64(ordered.shape[0]))
    assert table[0, 1] == np.cumsum(np.concatenate(([0.0], (line[centres] * line[centres]).astype(np.float64))))[-1] / 3
    assert np.array_equal(table[:, 0], np.arange(rowCount, dtype=np.float64))
    np.testing.assert_allclose(run(line.reshape(1, 1, length), rowCount, 1, 4), table, rtol=1e-10, atol=0)


def test_long_axis_matches_literal_reading():
    field = randomField((1, 1, 70000), seed=6)
    assert np.array_equal(run(field, 10), referenceCorrelation(field, 10, 1))


@pytest.mark.parametrize("step", [65536, 2**32 - 1])
def test_large_steps_use_their_full_value(step):
    # Any step beyond the field leaves one centre per axis, at the half size.
    field = randomField((20, 20, 20), seed=7)
    assert np.array_equal(run(field, 10, step), run(field, 10, 100))


@pytest.mark.parametrize("field, rows, columns, words", [
    (np.ones((5, 5), np.float32), 3, 2, ["field", "(5, 5)"]),
    (np.ones((3, 3, 3, 3), np.float32), 3, 2, ["field", "(3, 3, 3, 3)"]),
    (np.ones((0, 5, 5), np.float32), 3, 2, ["field", "(0, 5, 5)"]),
    (np.ones((6, 6, 6), np.float32), 3, 3, ["output", "(3, 3)"]),
    (np.ones((1, 1, 1), np.float32), 1, 2, ["output", "1 rows"]),
    (np.ones((3, 3, 3), np.float32), 10, 2, ["output", "10 rows"]),
    (np.ones((1, 1, 50), np.float32), 50, 2, ["output", "50 rows"]),
    (np.ones((4, 4, 4), np.float32), 10**6, 2, ["output"]),
])
def test_shape_refusals(field, rows, columns, words):
    output = np.full((rows, columns), -7.0)
    with pytest.raises(ValueError) as error:
        correlate(field, output, 1, 1)
    for word in words:
        assert word in str(error.value)
    assert np.all(output == -7.0)


@pytest.mark.parametrize("output", [np.full(6, -7.0), np.full((3, 2, 1), -7.0)])
def test_output_must_be_two_dimensional(output):
    with pytest.raises(ValueError, match="output"):
        correlate(np.ones((6, 6, 6), np.float32), output, 1, 1)
    assert np.all(output == -7.0)


def test_largest_satisfiable_row_counts():
    # (3, 3, 3) offers the sums 0, 1, 2, 3, 4, 5, 6, 8, 9, 12: ten lengths.
    assert np.array_equal(run(np.ones((3, 3, 3), np.float32), 9)[:, 0],
                          offsetLengths([0, 1, 2, 3, 4, 5, 6, 8, 9]).astype(np.float64))
    assert np.array_equal(run(np.ones((1, 1, 50), np.float32), 49)[:, 0], np.arange(49, dtype=np.float64))


def test_step_zero_refused():
    output = np.full((3, 2), -7.0)
    with pytest.raises(ValueError, match="step"):
        correlate(np.ones((6, 6, 6), np.float32), output, 0, 1)
    assert np.all(output == -7.0)


@pytest.mark.parametrize("position", [2, 3])
@pytest.mark.parametrize("value", [2.0, -1, 2**32, "2", None])
def test_unsigned_arguments_refused(position, value):
    arguments = [np.ones((6, 6, 6), np.float32), np.zeros((3, 2)), 1, 1]
    arguments[position] = value
    with pytest.raises(TypeError):
        correlate(*arguments)


def test_unsigned_scalars_accepted():
    field = randomField((10, 10, 10))
    output = np.zeros((3, 2))
    correlate(field, output, np.uint32(2), np.uint32(1))
    assert np.array_equal(output, run(field, 3, 2, 1))


@pytest.mark.parametrize("output", [np.zeros((3, 2), np.float32), np.zeros((3, 2), ">f8"), [[0.0, 0.0]] * 3])
def test_output_type_refused(output):
    with pytest.raises(TypeError):
        correlate(np.ones((6, 6, 6), np.float32), output, 1, 1)


def test_read_only_output_refused():
    output = np.full((3, 2), -7.0)
    output.flags.writeable = False
    with pytest.raises(ValueError, match="output"):
        correlate(np.ones((6, 6, 6), np.float32), output, 1, 1)
    assert np.all(output == -7.0)


def test_strided_outputs_receive_rows():
    field = randomField((14, 14, 14), seed=8)
    expected = run(field, 10, 1, 1)
    base = np.full((10, 5), -7.0)
    correlate(field, base[:, 1:4:2], 1, 1)
    assert np.array_equal(base[:, [1, 3]], expected)
    assert np.all(base[:, [0, 2, 4]] == -7.0)
    reversed_ = np.full((10, 2), -7.0)
    correlate(field, reversed_[::-1], 1, 1)
    assert np.array_equal(reversed_[::-1], expected)
    fortran = np.asfortranarray(np.full((10, 2), -7.0))
    correlate(field, fortran, 1, 1)
    assert np.array_equal(fortran, expected)


def test_strided_output_left_untouched_on_refusal():
    base = np.full((10, 4), -7.0)
    with pytest.raises(ValueError):
        correlate(np.ones((3, 3, 3), np.float32), base[:, ::2], 1, 1)
    assert np.all(base == -7.0)


def test_non_contiguous_and_converted_fields():
    field = randomField((16, 15, 14), seed=9)
    view = field.transpose(2, 0, 1)[:, ::-1, :]
    assert np.array_equal(run(view, 10), run(np.ascontiguousarray(view), 10))
    assert np.array_equal(run(field.astype(np.float64), 10), run(field, 10))


def test_default_of_one_thread_keeps_the_loop_order():
    # threadCount 0 with a run-time default of one thread is the one-thread table.
    script = (
        "import numpy as np, lithoscope\n"
        "field = (np.random.default_rng(4).random((20, 20, 40), dtype=np.float32) - 0.3).astype(np.float32)\n"
        "tables = [np.zeros((30, 2)), np.zeros((30, 2))]\n"
        "lithoscope.computeCorrelationFunction(field, tables[0], 1, 0)\n"
        "lithoscope.computeCorrelationFunction(field, tables[1], 1, 1)\n"
        "print(np.array_equal(tables[0], tables[1]))\n"
    )
    environment = dict(os.environ, OMP_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "True"


# ---- Exact paths, float kernels and the choice between them ---------------------------------------------

CORES = os.cpu_count() or 1
THREAD_COUNTS = sorted({1, 2, 7, CORES})


def valueField(kind, shape, seed=0):
    """Fields by the values they hold: the first groups qualify for exact sums
    (of exact products, or of products rounded to float32), the last lies just
    outside the conditions."""
    rng = np.random.default_rng(seed)
    size = int(np.prod(shape))
    mask = rng.random(shape) < 0.4

    def integers(low, high):
        return rng.integers(low, high + 1, shape).astype(np.float32)

    def plant(field, values):
        # Values placed where the smallest fields still have centres and partners.
        flat = field.reshape(-1)
        flat[rng.choice(size, min(size, len(values)), replace=False)] = values[:size]
        return field

    fields = {
        "zeroOne": lambda: mask.astype(np.float32),
        "zeroHundred": lambda: mask.astype(np.float32) * 100,
        "zero255": lambda: mask.astype(np.float32) * 255,
        "zeroFraction": lambda: mask.astype(np.float32) * np.float32(0.3),
        "negativeConstant": lambda: np.full(shape, -1.5, np.float32),
        "allZero": lambda: np.zeros(shape, np.float32),
        "tinyTwoValued": lambda: mask.astype(np.float32) * np.float32(2.0**-80),
        "eightBit": lambda: integers(0, 255),
        "twelveBit": lambda: plant(integers(0, 4095), [4096.0] * 4),
        "signedSmall": lambda: integers(-8, 8),
        "quarters": lambda: integers(-16, 16) * np.float32(0.25),
        "over4096": lambda: plant(integers(0, 4095), [4097.0] * max(8, size // 4)),
        "halvesOver4096": lambda: plant(integers(0, 4095) * np.float32(0.5), [2048.5] * max(8, size // 4)),
        # Products of these round to 24 significant bits.
        "sixteenBit": lambda: plant(integers(30000, 65535), [65535.0] * 4),
        "signedSixteen": lambda: integers(-32768, 32767),
        "sixteenBitEighths": lambda: integers(-65535, 65535) * np.float32(0.125),
        "sixteenBitLarge": lambda: integers(40000, 65535) * np.float32(2.0**40),
        "over65535": lambda: plant(integers(30000, 65535), [65537.0] * 4),
        "tinyMultiples": lambda: integers(0, 3) * np.float32(2.0**-75),
        "hugeMultiples": lambda: integers(0, 3) * np.float32(2.0**70),
        "withNan": lambda: plant(mask.astype(np.float32), [np.nan]),
        "withInfinity": lambda: plant(mask.astype(np.float32), [np.inf]),
        "withSubnormal": lambda: plant(mask.astype(np.float32), [1e-40]),
        "random": lambda: randomField(shape, seed),
    }
    return fields[kind]()


INDICATOR_KINDS = ["zeroOne", "zeroHundred", "zero255", "zeroFraction", "negativeConstant", "allZero", "tinyTwoValued"]
MULTIPLE_KINDS = ["eightBit", "twelveBit", "signedSmall", "quarters"]
ROUNDED_KINDS = ["over4096", "halvesOver4096", "sixteenBit", "signedSixteen", "sixteenBitEighths", "sixteenBitLarge"]
FLOAT_KINDS = ["over65535", "tinyMultiples", "hugeMultiples", "withNan", "withInfinity", "withSubnormal", "random"]

# Clipped axes, planar fields and lines, fields without centres, steps 1–3, N from 0 to 1000.
PATH_CASES = [
    ((12, 12, 12), 10, 1),
    ((11, 13, 12), 4, 2),
    ((13, 14, 15), 30, 3),
    ((1, 20, 21), 10, 1),
    ((2, 15, 16), 20, 1),
    ((1, 1, 60), 20, 1),
    ((5, 20, 20), 10, 1),
    ((8, 8, 8), 0, 1),
    ((20, 40, 70), 100, 1),
    ((30, 33, 37), 200, 2),
    ((9, 64, 65), 100, 3),
]
LARGE_CASE = ((75, 76, 80), 1000, 1)


def executableLevels(correlationPaths, path):
    """The kernel levels this CPU executes at which the path's kernels differ:
    the bit planes have a popcount kernel, the float and integer kernels not."""
    from support.correlation import NONZERO_PAIRS
    from lithodev.drivers import KERNEL_LEVELS, UNEXECUTABLE

    table = correlationPaths[0]
    probe = np.zeros((3, 3, 3), np.float32)
    levels = [level for level in KERNEL_LEVELS if path == NONZERO_PAIRS or level != "popcount"]
    return [level for level in levels if table(probe, 1, 1, 1, path, level)[0] != UNEXECUTABLE]


def assertTaken(taken, path, result):
    # Without centres (or rows) nothing is accumulated and no path runs.
    nothingToSum = len(result) == 0 or np.all(np.isnan(result[:, 1]))
    assert taken == path or (nothingToSum and taken == 0)


def loopOrder(correlationPaths, field, rowCount, step):
    from support.correlation import LOOP_ORDER

    taken, expected = correlationPaths[0](field, rowCount, step, 1, LOOP_ORDER)
    assertTaken(taken, LOOP_ORDER, expected)
    return expected


# The large case (N = 1000) for a few kinds only: it is the slow one.
EXACT_CASES = [(kind, *case) for case in PATH_CASES for kind in INDICATOR_KINDS + MULTIPLE_KINDS]
EXACT_CASES += [(kind, *LARGE_CASE) for kind in ("zeroOne", "zero255", "eightBit", "signedSmall")]


@pytest.mark.parametrize("kind, shape, rowCount, step", EXACT_CASES)
def test_exact_paths_give_the_loop_order_bits(correlationPaths, kind, shape, rowCount, step):
    from support.correlation import INTEGER_PRODUCTS, NONZERO_PAIRS

    table = correlationPaths[0]
    field = valueField(kind, shape)
    expected = loopOrder(correlationPaths, field, rowCount, step)
    exactPaths = [NONZERO_PAIRS, INTEGER_PRODUCTS] if kind in INDICATOR_KINDS else [INTEGER_PRODUCTS]
    for path in exactPaths:
        for level in executableLevels(correlationPaths, path):
            for threads in THREAD_COUNTS:
                taken, result = table(field, rowCount, step, threads, path, level)
                assertTaken(taken, path, result)
                assert np.array_equal(result, expected, equal_nan=True), (path, level, threads)


ROUNDED_CASES = [(kind, *case) for case in PATH_CASES for kind in ROUNDED_KINDS]
ROUNDED_CASES += [(kind, *LARGE_CASE) for kind in ("sixteenBit", "signedSixteen")]
# Centres many radii across at step 1: each offset's products are summed once for
# it and its opposite, with the boundary terms apart.
ROUNDED_CASES += [(kind, *case) for case in [((40, 41, 43), 10, 1), ((60, 62, 64), 30, 1)]
                  for kind in ("sixteenBit", "signedSixteen", "sixteenBitEighths")]


@pytest.mark.parametrize("kind, shape, rowCount, step", ROUNDED_CASES)
def test_rounded_products_give_the_loop_order_bits(correlationPaths, kind, shape, rowCount, step):
    from support.correlation import ROUNDED_PRODUCTS

    table = correlationPaths[0]
    field = valueField(kind, shape)
    # Products of the fields' largest values are not exact in float32.
    largest = np.unique(np.abs(field))[-50:]
    assert np.any(np.outer(largest, largest) != np.outer(largest.astype(np.float64), largest))
    expected = loopOrder(correlationPaths, field, rowCount, step)
    for level in executableLevels(correlationPaths, ROUNDED_PRODUCTS):
        for threads in THREAD_COUNTS:
            taken, result = table(field, rowCount, step, threads, ROUNDED_PRODUCTS, level)
            assertTaken(taken, ROUNDED_PRODUCTS, result)
            assert np.array_equal(result, expected, equal_nan=True), (level, threads)


def exactRoundedSums(field, rowCount):
    """Per shell, the exact sum (a Python integer) of the float32 products of an
    integer field and its pair count, step 1."""
    (hz, hy, hx), _, kernel = literalKernel(field.shape, rowCount)
    Z, Y, X = field.shape
    box = kernel.reshape(2 * hz + 1, 2 * hy + 1, 2 * hx + 1)
    centres = field[hz:Z - hz, hy:Y - hy, hx:X - hx]
    sums, counts = [0] * rowCount, [0] * rowCount
    for (a, b, c), shell in np.ndenumerate(box):
        if 0 <= shell < rowCount:
            partners = field[a:a + Z - 2 * hz, b:b + Y - 2 * hy, c:c + X - 2 * hx]
            products = (centres * partners).astype(np.int64)
            sums[shell] += int(products.sum())
            counts[shell] += products.size
    return sums, counts


# Products near 2^32 on 40·44·48 centres: the largest shells' sums pass 2^53, where
# the one-thread loop order rounds its partial sums.
@pytest.mark.parametrize("low, high", [(60000, 65535), (-65535, 65535)])
def test_rounded_products_beyond_exact_partial_sums_are_the_rounded_exact_sums(correlationPaths, low, high):
    from support.correlation import LOOP_ORDER, ROUNDED_PRODUCTS

    table = correlationPaths[0]
    field = np.random.default_rng(11).integers(low, high + 1, (48, 52, 56)).astype(np.float32)
    rowCount = 10
    sums, counts = exactRoundedSums(field, rowCount)
    assert max(abs(total) for total in sums) > 2**53 or low < 0
    taken, ordered = table(field, rowCount, 1, 1)
    assert taken == LOOP_ORDER
    # Python rounds an integer to the nearest double, ties to even.
    expected = np.array([float(total) / float(np.float32(count)) for total, count in zip(sums, counts)])
    for level in executableLevels(correlationPaths, ROUNDED_PRODUCTS):
        for threads in THREAD_COUNTS[1:]:
            taken, result = table(field, rowCount, 1, threads, level=level)
            assert taken == ROUNDED_PRODUCTS
            assert np.array_equal(result[:, 1], expected), (level, threads)
    # The loop order within its rounding bound, (n − 1)·2^-53·Σ|products| for n pairs.
    absolute, _ = exactRoundedSums(np.abs(field), rowCount)
    for shell in range(rowCount):
        bound = (counts[shell] - 1) * 2.0**-53 * absolute[shell] / float(np.float32(counts[shell]))
        assert abs(ordered[shell, 1] - expected[shell]) <= bound


# Steps 2 and 3 with work enough for a team of several threads, and blocks of
# several rows each; at step 1 a field whose kernel is summed by its upper half,
# each pair once for an offset and its opposite.
HALVED_CASE = ((60, 64, 68), 30, 1)
BLOCK_CASES = [((96, 96, 96), 30, 2), ((120, 120, 120), 30, 3), HALVED_CASE]


@pytest.mark.parametrize("shape, rowCount, step", PATH_CASES + BLOCK_CASES)
@pytest.mark.parametrize("kind", ["random", "over4096", "withNan", "hugeMultiples"])
def test_float_blocks_are_one_table_for_every_team_and_instruction_set(correlationPaths, kind, shape, rowCount, step):
    from support.correlation import FLOAT_BLOCKS

    table = correlationPaths[0]
    field = valueField(kind, shape, seed=2)
    expected = loopOrder(correlationPaths, field, rowCount, step)
    tables = []
    for level in executableLevels(correlationPaths, FLOAT_BLOCKS):
        for threads in THREAD_COUNTS:
            taken, result = table(field, rowCount, step, threads, FLOAT_BLOCKS, level)
            assertTaken(taken, FLOAT_BLOCKS, result)
            tables.append(result)
    assert len(tables) >= len(THREAD_COUNTS)
    for result in tables:
        assert np.array_equal(result, tables[0], equal_nan=True)
    assert np.array_equal(tables[0][:, 0], expected[:, 0])
    finite = np.isfinite(expected[:, 1])
    np.testing.assert_allclose(tables[0][finite, 1], expected[finite, 1], rtol=1e-12, atol=0)
    assert np.array_equal(np.isnan(tables[0][:, 1]), np.isnan(expected[:, 1]))


# Infinite products at the centres' borders, where a pair's product is summed
# once for its offset and once more for the opposite one, and inside: a shell
# holding +inf products (and no −inf) stays +inf, as in the loop order.
@pytest.mark.parametrize("planted, infinite", [([np.inf], True), ([2e19, 3e19], True), ([np.inf, -np.inf], True),
                                               ([np.inf, np.nan], False)])
def test_float_blocks_at_step_one_keep_infinite_products(correlationPaths, planted, infinite):
    from support.correlation import FLOAT_BLOCKS

    table = correlationPaths[0]
    shape, rowCount, step = HALVED_CASE
    field = np.random.default_rng(4).uniform(0.5, 1.5, shape).astype(np.float32)
    corners = [(0, 0, 0), (0, 30, 30), (5, 5, 60), (30, 0, 30), (59, 63, 67), (30, 32, 34), (13, 14, 6)]
    for at, position in enumerate(corners):
        field[position] = planted[at % len(planted)]
    expected = loopOrder(correlationPaths, field, rowCount, step)
    assert np.isinf(expected[:, 1]).any() == infinite and not np.isfinite(expected[:, 1]).all()
    for level in executableLevels(correlationPaths, FLOAT_BLOCKS):
        for threads in THREAD_COUNTS:
            taken, result = table(field, rowCount, step, threads, FLOAT_BLOCKS, level)
            assert taken == FLOAT_BLOCKS
            assert np.array_equal(np.isnan(result[:, 1]), np.isnan(expected[:, 1])), (level, threads)
            infinite = np.isinf(expected[:, 1])
            assert np.array_equal(result[infinite, 1], expected[infinite, 1]), (level, threads)
            finite = np.isfinite(expected[:, 1])
            np.testing.assert_allclose(result[finite, 1], expected[finite, 1], rtol=1e-12, atol=0)


@pytest.mark.parametrize("kind", INDICATOR_KINDS + MULTIPLE_KINDS + ROUNDED_KINDS + FLOAT_KINDS)
def test_each_field_takes_the_path_its_values_allow(correlationPaths, kind):
    from support.correlation import FLOAT_BLOCKS, INTEGER_PRODUCTS, LOOP_ORDER, NONZERO_PAIRS, ROUNDED_PRODUCTS

    table = correlationPaths[0]
    field = valueField(kind, (20, 22, 24), seed=5)
    expected = (NONZERO_PAIRS if kind in INDICATOR_KINDS else INTEGER_PRODUCTS if kind in MULTIPLE_KINDS
                else ROUNDED_PRODUCTS if kind in ROUNDED_KINDS else None)
    reference = loopOrder(correlationPaths, field, 30, 1)
    for threads in (1, 3):
        taken, result = table(field, 30, 1, threads)
        assert taken == (expected or (LOOP_ORDER if threads == 1 else FLOAT_BLOCKS))
        if expected or threads == 1:
            assert np.array_equal(result, reference, equal_nan=True)
    if expected in (None, ROUNDED_PRODUCTS):
        assert table(field, 30, 1, 3, INTEGER_PRODUCTS)[0] == -1
    if expected is None:
        assert table(field, 30, 1, 3, ROUNDED_PRODUCTS)[0] == -1
    if kind not in INDICATOR_KINDS:
        assert table(field, 30, 1, 3, NONZERO_PAIRS)[0] == -1


# Largest |m| (or float32(v·v)) against the largest pair count of a shell: every partial
# sum stays exact while count · m² ≤ 2^53 (count · odd part of v·v for two-valued fields).
# Beyond it, multiples m·2^e with |m| ≤ 65535 still have their float32 products summed
# exactly (rounded sums), other values none.
@pytest.mark.parametrize("values, limit, beyond", [
    ([0.0, 1.0], 2**53, "rounded"),
    ([0.0, 4095.0], 2**53 // (4095 * 4095), "rounded"),
    ([0.0, 4095.0, 1.0], 2**53 // (4095 * 4095), "rounded"),
    ([0.0, 4096.0, 1.0], 2**53 // 4096**2, "rounded"),
    ([0.0, 100.0], 2**53 // 625, "rounded"),
    ([0.0, -0.5, 0.25], 2**53 // 4, "rounded"),
    ([0.0, 0.3], 2**53 // float(np.float32(0.3) * np.float32(0.3)).as_integer_ratio()[0], "none"),
])
def test_exactness_limits_on_the_pair_count(correlationPaths, values, limit, beyond):
    from support.correlation import INDICATOR_SUMS, MULTIPLE_SUMS, NO_EXACT_SUMS, ROUNDED_SUMS

    exactSumsFor = correlationPaths[1]
    field = np.array(values, np.float32)
    assert exactSumsFor(field, limit) == (INDICATOR_SUMS if len(values) == 2 else MULTIPLE_SUMS)
    assert exactSumsFor(field, limit + 1) == {"rounded": ROUNDED_SUMS, "none": NO_EXACT_SUMS}[beyond]


# Multiples m·2^e whose products need not be exact in float32: rounded sums up to
# |m| = 65535, whatever the pair count; none beyond, or below the smallest product.
@pytest.mark.parametrize("values, expected", [
    ([0.0, 4097.0, 1.0], "rounded"),
    ([0.0, 65535.0, 1.0], "rounded"),
    ([0.0, -65535.0, 3.0], "rounded"),
    ([0.0, 65535.0 * 2.0**-3, 1.0], "rounded"),
    ([0.0, 65535.0 * 2.0**40, 2.0**40], "rounded"),
    ([0.0, 65537.0, 1.0], "none"),
    ([0.0, 32768.5, 1.0], "none"),
    ([0.0, 65535.0 * 2.0**70, 2.0**70], "none"),
    ([0.0, 3 * 2.0**-75, 2.0**-75], "none"),
])
def test_rounded_sums_take_sixteen_bit_multiples(correlationPaths, values, expected):
    from support.correlation import NO_EXACT_SUMS, ROUNDED_SUMS

    field = np.array(values, np.float32)
    assert correlationPaths[1](field, 10) == {"rounded": ROUNDED_SUMS, "none": NO_EXACT_SUMS}[expected]


# Fields of three reading blocks (65536 voxels each) whose deciding value lies
# among the first values read or only far past them: the reading may stop once
# the values seen rule out every exact sum, never before.
@pytest.mark.parametrize("first, rest, last, expected", [
    ("zeroOne", "zeroOne", 0.3, "none"),
    ("zeroOne", "zeroOne", np.nan, "none"),
    ("zeroOne", "zeroOne", 2.0, "multiples"),
    ("zero", "zeroOne", None, "indicator"),
    ("zero", "eightBit", None, "multiples"),
    ("zeroOne", "eightBit", 40001.0, "rounded"),
    ("eightBit", "eightBit", 65537.0, "none"),
    ("float", "zero", None, "none"),
    ("nan", "zeroOne", None, "none"),
])
def test_reading_decides_on_every_value_it_needs(correlationPaths, first, rest, last, expected):
    from support.correlation import INDICATOR_SUMS, MULTIPLE_SUMS, NO_EXACT_SUMS, NONZERO_PAIRS, ROUNDED_SUMS

    rng = np.random.default_rng(4)
    block = 1 << 16
    field = np.empty(3 * block, np.float32)
    parts = {"zero": lambda n: np.zeros(n), "zeroOne": lambda n: rng.random(n) < 0.3,
             "eightBit": lambda n: rng.integers(0, 256, n), "float": lambda n: rng.random(n),
             "nan": lambda n: np.where(np.arange(n) == 7, np.nan, rng.random(n) < 0.5)}
    field[:block] = parts[first](block)
    field[block:] = parts[rest](2 * block)
    if last is not None:
        field[-1] = last
    sums = {"none": NO_EXACT_SUMS, "indicator": INDICATOR_SUMS, "multiples": MULTIPLE_SUMS,
            "rounded": ROUNDED_SUMS}[expected]
    assert correlationPaths[1](field, 1000) == sums
    if expected == "indicator":
        cube = field.reshape(48, 64, 64)
        taken, result = correlationPaths[0](cube, 10, 1, 3)
        assert taken == NONZERO_PAIRS
        assert np.array_equal(result, loopOrder(correlationPaths, cube, 10, 1))


@pytest.mark.parametrize("kind", INDICATOR_KINDS + MULTIPLE_KINDS + ROUNDED_KINDS)
@pytest.mark.parametrize("shape, rowCount, step", [
    ((12, 12, 12), 10, 1),
    ((11, 13, 12), 4, 2),
    ((13, 14, 15), 30, 3),
    ((1, 20, 21), 10, 1),
    ((2, 15, 16), 20, 1),
])
def test_exact_fields_give_the_literal_bits_on_every_thread_count(kind, shape, rowCount, step):
    field = valueField(kind, shape, seed=9)
    expected = referenceCorrelation(field, rowCount, step)
    for threads in THREAD_COUNTS + [0]:
        assert np.array_equal(run(field, rowCount, step, threads), expected, equal_nan=True), threads


@pytest.mark.parametrize("kind", ["over4096", "halvesOver4096", "tinyMultiples", "hugeMultiples", "withNan",
                                  "withSubnormal"])
def test_fields_just_outside_the_conditions_keep_the_one_thread_loop_order(kind):
    # An exact path would give the unrounded sums here, not the loop order's.
    field = valueField(kind, (11, 12, 13), seed=4)
    assert np.array_equal(run(field, 10, 1, 1), referenceCorrelation(field, 10, 1), equal_nan=True)


def nanField(shape, seed):
    """Random values with NaNs of both signs and two payloads planted near the
    middle, where centres see several of them in one shell."""
    field = randomField(shape, seed)
    nans = np.array([0x7FC00000, 0xFFC00000, 0x7FC00123, 0xFFC00456], np.uint32).view(np.float32)
    middle = np.array(shape) // 2
    moves = [(0, 0, 0), (1, 1, 1), (0, 1, 2), (1, 0, -1), (-1, -1, 0), (2, -2, 1)]
    for n, move in enumerate(moves[seed % 2:]):
        field[tuple(np.clip(middle + move, 0, np.array(shape) - 1))] = nans[(n + seed) % 4]
    return field


# Where both operands are NaN the result carries the first one, so the bits
# show the order: the partner before the centre, the sum before the product.
@pytest.mark.parametrize("shape, rowCount, step, seed", [
    ((12, 12, 12), 10, 1, 0),
    ((12, 12, 12), 10, 1, 1),
    ((11, 13, 23), 4, 2, 2),
    ((10, 11, 30), 10, 1, 3),
])
def test_one_thread_nan_bits_follow_the_written_order(correlationPaths, shape, rowCount, step, seed):
    from support.correlation import LOOP_ORDER

    field = nanField(shape, seed)
    expected = referenceNanBits(field, rowCount, step)
    assert len(set(expected.tolist())) >= 2
    assert np.array_equal(run(field, rowCount, step, 1)[:, 1].view(np.uint64), expected)
    for level in executableLevels(correlationPaths, LOOP_ORDER):
        taken, result = correlationPaths[0](field, rowCount, step, 1, LOOP_ORDER, level)
        assert np.array_equal(result[:, 1].view(np.uint64), expected), level


@pytest.mark.parametrize("shape, rowCount, step", PATH_CASES + [LARGE_CASE])
@pytest.mark.parametrize("kind", ["random", "withInfinity", "nans"])
def test_loop_order_is_the_same_bits_from_every_kernel(correlationPaths, kind, shape, rowCount, step):
    from support.correlation import LOOP_ORDER

    field = nanField(shape, 6) if kind == "nans" else valueField(kind, shape, seed=6)
    levels = executableLevels(correlationPaths, LOOP_ORDER)
    tables = [correlationPaths[0](field, rowCount, step, 1, LOOP_ORDER, level)[1] for level in levels]
    assert len(tables) >= 2 or "avx2" not in levels
    for table in tables:
        assert np.array_equal(table.view(np.uint64), tables[0].view(np.uint64))


@pytest.mark.parametrize("centresPerRow", range(1, 19))
def test_loop_order_kernels_keep_the_order_on_every_row_length(correlationPaths, centresPerRow):
    # The vector kernel takes a row's centres eight at a time, a last partial
    # eight overlapping the one before; rows of fewer go one by one.
    from support.correlation import LOOP_ORDER

    shape = (10, 11, 8 + centresPerRow)
    plain, nans = randomField(shape, centresPerRow), nanField(shape, centresPerRow)
    expected, expectedNans = referenceCorrelation(plain, 10, 1), referenceNanBits(nans, 10, 1)
    for level in executableLevels(correlationPaths, LOOP_ORDER):
        assert np.array_equal(correlationPaths[0](plain, 10, 1, 1, LOOP_ORDER, level)[1], expected), level
        result = correlationPaths[0](nans, 10, 1, 1, LOOP_ORDER, level)[1]
        assert np.array_equal(result[:, 1].view(np.uint64), expectedNans), level


def test_a_cancelling_pair_shows_why_the_bound_is_relative_to_the_absolute_products():
    # Products of ±1e18 with the ones around them cancel in every shell, and
    # how much of the ones survives depends on the order of the additions: the
    # blocked table is close to one thread only relative to the sum of |products|.
    field = np.ones((12, 12, 40), np.float32)
    field[5, 5, 10], field[6, 6, 30] = 1e18, -1e18
    one, many = run(field, 10, 1, 1), run(field, 10, 1, 4)
    absolute = run(np.abs(field), 10, 1, 4)[:, 1]
    difference = np.abs(many[:, 1] - one[:, 1])
    assert np.all(difference <= 1e-10 * absolute)
    assert np.any(difference > 1e-10 * np.abs(one[:, 1]))


FIELDS_128 = {
    "zeroOne": "(np.random.default_rng(0).random((128,) * 3) < 0.4).astype(np.float32)",
    "eightBit": "np.random.default_rng(0).integers(0, 256, (128,) * 3).astype(np.float32)",
    "random": "np.random.default_rng(0).random((128,) * 3, dtype=np.float32)",
}


# Each reads the field, and copies it at a step above 1, on a team sized to
# its work, then sums on it: the bit planes, the transform, the integer
# products and the float blocks.
@pytest.mark.skipif(not THREADS_VISIBLE, reason="threads are counted through /proc/self/task")
@pytest.mark.parametrize("kind, step, threads", [
    ("zeroOne", 1, 0),
    ("eightBit", 1, 0),
    ("eightBit", 2, 0),
    ("random", 2, 0),
    ("random", 3, CORES),
])
def test_a_repeated_call_starts_no_threads(kind, step, threads):
    setup = f"import lithoscope\nfield = {FIELDS_128[kind]}\noutput = np.zeros((100, 2))"
    call = f"lithoscope.computeCorrelationFunction(field, output, {step}, {threads})"
    assert threadsStartedByRepeats(setup, call) == 0


INTERRUPTED = """
import sys, time
import numpy as np, lithoscope
kind, threads = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(0)
if kind == "float":
    # Larger on a team (of two), so that the call outlasts the 0.3 s before the signal.
    side = 110 if threads == 1 else 160
    field = rng.random((side, side, side), dtype=np.float32)
    rows = 1000
else:
    # Far past the crossover: the exact sums by transform, in blocks and with two primes.
    field = rng.integers(0, 256, (320, 320, 320)).astype(np.float32)
    rows = 3000
output = np.full((rows, 2), -7.0)
print("start", flush=True)
start = time.perf_counter()
try:
    lithoscope.computeCorrelationFunction(field, output, 1, threads)
    print("finished", time.perf_counter() - start)
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - start, bool(np.all(output == -7.0)))
small = np.zeros((3, 2))
lithoscope.computeCorrelationFunction(np.ones((9, 9, 9), np.float32), small, 1, threads)
print(bool(np.all(small[:, 1] == 1.0)))
"""


@pytest.mark.parametrize("kind, threads", [("float", 1), ("float", 0), ("integers", 0)])
def test_keyboard_interrupt_stops_a_long_call_and_writes_nothing(kind, threads):
    run = interruptChild(INTERRUPTED, kind, str(threads), ready="start", delay=0.3, timeout=120, env=smallTeam())
    lines = run.output.split()
    assert lines[0] == "interrupted", run.output + run.errors
    assert float(lines[1]) < 0.3 + INTERRUPT_LATENCY
    assert lines[2] == "True" and lines[3] == "True"


FORKED = """
import multiprocessing, sys
import numpy as np, lithoscope

def table(threads):
    field = (np.random.default_rng(1).random((30, 30, 30), dtype=np.float32) - 0.4).astype(np.float32)
    output = np.zeros((40, 2))
    lithoscope.computeCorrelationFunction(field, output, 1, threads)
    return output

parent = {threads: table(threads) for threads in (0, 16)}
with multiprocessing.get_context("fork").Pool(2) as pool:
    children = pool.map(table, [0, 16], chunksize=1)
print(all(np.array_equal(child, parent[t]) for child, t in zip(children, (0, 16))))
"""


def test_forked_children_run_after_a_parallel_parent():
    result = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "True", result.stderr


@pytest.mark.parametrize("step, rows, words", [(0, 3, ["step"]), (1, 10**9, ["rows"])])
def test_extent_refusals_come_before_the_field_is_read(step, rows, words):
    # A zero-stride view whose gathered copy (2^36 floats) could never be made.
    field = np.broadcast_to(np.float32(1.0), (4096, 4096, 4096))
    output = np.lib.stride_tricks.as_strided(np.zeros(2), (rows, 2), (0, 8))
    with pytest.raises(ValueError) as error:
        correlate(field, output, step, 1)
    for word in words:
        assert word in str(error.value)
