import numpy as np
import pytest

da = pytest.importorskip("dask.array", reason="the dask extra is not installed")
dask = pytest.importorskip("dask")

from lithoscope import porosityFieldBinary  # noqa: E402
from lithodev.porosity import everyVoxel  # noqa: E402
from support.paths import checkoutMissing, loadExample  # noqa: E402
from support.porosity import randomCase  # noqa: E402


@pytest.fixture(scope="module")
def example():
    missing = checkoutMissing("examples/dask_porosity.py")
    if missing:
        pytest.skip(missing)
    return loadExample("dask_porosity")


def inMemory(image, halfSize):
    points = everyVoxel(image.shape)
    porosity = np.empty(len(points), np.float32)
    porosityFieldBinary(image, points, np.full(len(points), halfSize, np.int32), porosity)
    return porosity.reshape(image.shape)


@pytest.fixture(scope="module")
def image():
    # Every value class, 255 included, on an image whose edges are not whole chunks.
    return randomCase(30, (21, 17, 19), 0)[0]


@pytest.mark.parametrize(
    "halfSize, chunks",
    [(0, 6), (3, 6), (3, (21, 5, 19)), (5, 4), (12, 8)],
    ids=["half-size 0", "halo inside chunks", "uneven chunks", "halo wider than a chunk", "halo beyond the image"],
)
def test_map_equals_the_in_memory_call(example, image, halfSize, chunks):
    lazy = example.porosityMap(da.from_array(image, chunks=chunks), halfSize)
    with dask.config.set(scheduler="synchronous"):
        result = lazy.compute()
    expected = inMemory(image, halfSize)
    assert result.dtype == np.float32
    assert np.array_equal(result, expected, equal_nan=True)


def test_map_of_on_disk_images_equals_the_in_memory_call(example, image, tmp_path):
    zarr = pytest.importorskip("zarr", reason="the dask extra is not installed")
    store = zarr.open(str(tmp_path / "image.zarr"), mode="w", shape=image.shape, chunks=(7, 7, 7), dtype=np.uint8)
    store[:] = image
    np.save(tmp_path / "image.npy", image)
    expected = inMemory(image, 4)
    for path in (tmp_path / "image.zarr", tmp_path / "image.npy"):
        with dask.config.set(scheduler="synchronous"):
            result = example.porosityMap(example.openImage(str(path)), 4).compute()
        assert np.array_equal(result, expected, equal_nan=True), path.name


@pytest.mark.parametrize("image, halfSize, message", [
    (np.zeros((4, 4), np.uint8), 1, "3-D uint8"),
    (np.zeros((4, 4, 4), np.float32), 1, "3-D uint8"),
    (np.zeros((4, 4, 4), np.uint8), -1, "at least 0"),
])
def test_inputs_outside_the_map_are_refused(example, image, halfSize, message):
    with pytest.raises(ValueError, match=message):
        example.porosityMap(da.from_array(image), halfSize)
