"""Property tests of lithokit.load and of the command line's writers over
generated arrays: every format gives back the array written, to the bit; a
file cut short anywhere is refused in one line naming it, or read whole,
never in part; and a written output reads back to the bit, with nothing left
beside it."""

import csv
import pathlib
import tempfile

import numpy as np
import pytest

pytest.importorskip("hypothesis", reason="hypothesis is needed for the property tests")
from hypothesis import given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import lithokit
from lithokit._cli import common
from support.properties import propertySettings

tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")

DTYPES = ["u1", "<u2", ">u2", "<i2", "<u4", ">i4", "<f4", ">f8", "?"]


def volumes(ndims=(1, 3)):
    return hnp.arrays(dtype=st.sampled_from(DTYPES).map(np.dtype),
                      shape=hnp.array_shapes(min_dims=ndims[0], max_dims=ndims[1], min_side=1, max_side=6))


def write_npy(path, array):
    np.save(path, array)


def write_raw(path, array):
    array.tofile(path)


def write_tiff(path, array):
    tifffile.imwrite(str(path), array, photometric="minisblack")


def write_tiff_zlib(path, array):
    tifffile.imwrite(str(path), array, compression="zlib", photometric="minisblack")


def write_pages(path, array):
    for plane in array:
        tifffile.imwrite(str(path), plane, append=True, photometric="minisblack")


def write_zarr(path, array):
    zarr.save_array(str(path), array)


WRITERS = {"scan.npy": write_npy, "scan.raw": write_raw, "scan.tif": write_tiff, "zlib.tif": write_tiff_zlib,
           "pages.tif": write_pages, "scan.zarr": write_zarr}


def tiff_volume(array):
    """TIFF holds no bools; its pages are 2-D planes."""
    return array.astype(np.uint8) if array.dtype == bool else array


def load(path, array):
    options = {"shape": array.shape, "dtype": array.dtype} if path.suffix == ".raw" else {}
    return lithokit.load(path, **options)


@propertySettings(150)
@given(array=volumes(), name=st.sampled_from(sorted(WRITERS)))
def test_every_format_gives_back_the_array_written(array, name):
    if name.endswith(".tif"):
        # Pages are planes: a 1-D array is one row of one.
        array = tiff_volume(array).reshape((1,) * max(0, 2 - array.ndim) + array.shape)
        if name == "pages.tif" and array.ndim < 3:
            array = array[None]
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / name
        WRITERS[name](path, array)
        loaded = np.asarray(load(path, array))
    note(f"{name}: {array.dtype} {array.shape}")
    expected = array.reshape(array.shape[1:]) if name == "pages.tif" and array.shape[0] == 1 else array
    assert loaded.dtype.newbyteorder("=") == expected.dtype.newbyteorder("=")
    assert loaded.shape == expected.shape
    assert loaded.tobytes() == expected.astype(loaded.dtype).tobytes()


@propertySettings(200)
@given(array=volumes((2, 3)), name=st.sampled_from(["scan.npy", "scan.tif", "zlib.tif", "pages.tif"]),
       cut=st.floats(0, 1, exclude_max=True))
def test_a_file_cut_short_is_refused_naming_it_or_read_whole(array, name, cut):
    array = tiff_volume(array) if name.endswith(".tif") else array
    if name == "pages.tif" and array.ndim == 2:
        array = array[None]
    with tempfile.TemporaryDirectory() as folder:
        good = pathlib.Path(folder) / f"good-{name}"
        WRITERS[name](good, array)
        data = good.read_bytes()
        whole = np.array(lithokit.load(good))
        path = pathlib.Path(folder) / name
        path.write_bytes(data[:int(cut * len(data))])
        note(f"{name}: {array.dtype} {array.shape}, {int(cut * len(data))} of {len(data)} bytes")
        try:
            loaded = np.array(lithokit.load(path))
        except ValueError as error:
            message = str(error)
            assert message.startswith(f"path: {str(path)!r} ") and "\n" not in message, message
            return
    # A cut that spares every image byte (a trailing tag, say) reads the whole file.
    assert loaded.shape == whole.shape and loaded.dtype == whole.dtype
    assert loaded.tobytes() == whole.tobytes()


def floats():
    return hnp.arrays(np.float64, st.integers(1, 40),
                      elements=st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True))


@propertySettings(100)
@given(values=floats(), counts=st.data(), block=st.integers(1, 7))
def test_tables_read_back_to_the_bit(values, counts, block):
    integers = counts.draw(hnp.arrays(np.int64, len(values)))
    flags = counts.draw(hnp.arrays(np.bool_, len(values)))
    columns = {"value": values, "count": integers, "inside": flags}
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "table.csv"
        path.write_text("an older table\n")
        saved, common.TABLE_BLOCK = common.TABLE_BLOCK, block
        try:
            common.write_table(path, columns)
        finally:
            common.TABLE_BLOCK = saved
        assert [p.name for p in pathlib.Path(folder).iterdir()] == ["table.csv"]
        with open(path, newline="") as file:
            rows = list(csv.reader(file))
    assert rows[0] == list(columns)
    text = list(zip(*rows[1:]))
    # Every float to the bit (signed zeros too), NaN as NaN: text keeps no payload.
    canonical = np.where(np.isnan(values), np.nan, values)
    assert np.array(text[0], np.float64).tobytes() == canonical.tobytes()
    np.testing.assert_array_equal(np.array(text[1], np.int64), integers)
    np.testing.assert_array_equal(np.array(text[2]) == "1", flags)


@propertySettings(60)
@given(values=hnp.arrays(np.float32, hnp.array_shapes(min_dims=3, max_dims=3, max_side=5),
                         elements=st.floats(width=32, allow_nan=True, allow_infinity=True)),
       suffix=st.sampled_from([".npy", ".tif", ".zarr"]), old=st.booleans())
def test_maps_read_back_to_the_bit_with_nothing_beside_them(values, suffix, old):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / f"map{suffix}"
        if old:
            common.write_map(path, np.zeros((2, 2, 2), np.float32))
        common.write_map(path, values)
        assert [p.name for p in pathlib.Path(folder).iterdir()] == [path.name]
        loaded = np.asarray(lithokit.load(path))
    assert loaded.dtype == np.float32 and loaded.shape == values.shape
    assert loaded.tobytes() == values.tobytes()
