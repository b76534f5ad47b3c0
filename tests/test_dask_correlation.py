import numpy as np
import pytest

da = pytest.importorskip("dask.array", reason="the dask extra is not installed")
dask = pytest.importorskip("dask")

from lithoscope import computeCorrelationFunction  # noqa: E402
from support.paths import checkoutMissing, loadExample  # noqa: E402


@pytest.fixture(scope="module")
def example():
    missing = checkoutMissing("examples/dask_correlation.py")
    if missing:
        pytest.skip(missing)
    return loadExample("dask_correlation")


def inMemory(field, rowCount, step):
    table = np.empty((rowCount, 2))
    computeCorrelationFunction(np.asarray(field, np.float32), table, step, 0)
    return table


def blockwise(example, field, rowCount, step, chunks):
    lazy = example.correlation(da.from_array(field, chunks=chunks), rowCount, step, 1)
    with dask.config.set(scheduler="synchronous"):
        return lazy.compute()


def indicator(shape, seed=0):
    return (np.random.default_rng(seed).random(shape) < 0.35).astype(np.uint8)


def eightBit(shape, seed=1):
    return np.random.default_rng(seed).integers(0, 256, size=shape).astype(np.float32)


@pytest.mark.parametrize("field, rowCount, step, chunks", [
    (indicator((30, 26, 28)), 10, 1, 8),
    (indicator((30, 26, 28)), 30, 1, (30, 5, 28)),
    (indicator((30, 26, 28)), 10, 2, 7),
    (indicator((30, 26, 28)), 10, 3, (11, 9, 13)),
    (indicator((31, 29, 27)), 100, 1, 10),
    (eightBit((24, 22, 26)), 10, 1, 6),
    (eightBit((24, 22, 26)), 30, 2, (9, 22, 5)),
    (indicator((1, 50, 70)), 10, 1, (1, 12, 16)),
    (eightBit((40, 1, 40)), 20, 3, 9),
    (indicator((5, 20, 20)), 10, 1, 3),
], ids=["0/1 cubes", "0/1 thin slabs", "0/1 step 2", "0/1 step 3 uneven chunks", "radius 11, chunks below the halo",
        "8-bit, chunks below the halo", "8-bit step 2, mixed chunks", "planar field", "8-bit planar step 3",
        "no centres"])
def test_exact_fields_give_the_in_memory_bits(example, field, rowCount, step, chunks):
    result = blockwise(example, field, rowCount, step, chunks)
    assert np.array_equal(result, inMemory(field, rowCount, step), equal_nan=True)


def test_float_fields_agree_up_to_rounding(example):
    field = np.random.default_rng(2).standard_normal((26, 24, 22)).astype(np.float32)
    result = blockwise(example, field, 30, 1, 9)
    expected = inMemory(field, 30, 1)
    assert np.array_equal(result[:, 0], expected[:, 0])
    np.testing.assert_allclose(result[:, 1], expected[:, 1], rtol=1e-12, atol=1e-15)


def test_fields_on_disk_give_the_in_memory_bits(example, tmp_path):
    pytest.importorskip("zarr", reason="the dask extra is not installed")
    path = example.sampleField(str(tmp_path / "field.zarr"), 40, 16)
    field = example.openField(path, 16)
    with dask.config.set(scheduler="synchronous"):
        result = example.correlation(field, 30, 2, 1).compute()
    assert np.array_equal(result, inMemory(np.asarray(field), 30, 2), equal_nan=True)


@pytest.mark.parametrize("shape, rowCount, step, message", [
    ((4, 4), 10, 1, "3-D"),
    ((0, 4, 4), 10, 1, "3-D"),
    ((4, 4, 4), 10, 0, "step"),
    ((2, 2, 2), 10, 1, "distance shells"),
])
def test_requests_outside_the_table_are_refused(example, shape, rowCount, step, message):
    with pytest.raises(ValueError, match=message):
        example.correlation(da.zeros(shape, np.float32), rowCount, step)
