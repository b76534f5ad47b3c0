import math
import os
import subprocess
import sys

import numpy as np
import pytest

import lithoscope
from support.correlation import offsetLengths, referenceCorrelation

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
