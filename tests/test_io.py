"""lithokit.load: every format back as written, and every refusal with its message."""

import pickle
import sys

import numpy as np
import pytest

import lithokit
from lithodev.meshes import icosphere

tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")
trimesh = pytest.importorskip("trimesh")


@pytest.fixture
def volume():
    rng = np.random.default_rng(7)
    return rng.integers(0, 4000, (5, 6, 7)).astype(np.uint16)


def write_tiff(path, array):
    tifffile.imwrite(str(path), array, photometric="minisblack")


def write_tiff_folder(path, array):
    path.mkdir()
    # Names whose plain sort would put slice 10 before slice 2.
    for index, plane in enumerate(array):
        tifffile.imwrite(str(path / f"slice{index * 5}.tif"), plane, photometric="minisblack")


def write_tiff_big_endian(path, array):
    tifffile.imwrite(str(path), array, byteorder=">", photometric="minisblack")


def write_tiff_compressed(path, array):
    tifffile.imwrite(str(path), array, compression="zlib", photometric="minisblack")


def write_npy(path, array):
    np.save(path, array)


def write_npy_fortran(path, array):
    np.save(path, np.asfortranarray(array))


def write_zarr(path, array, chunks=(2, 3, 4)):
    # open_array, whose arguments Zarr 2 and 3 share.
    stored = zarr.open_array(store=str(path), mode="w", shape=array.shape, chunks=chunks, dtype=array.dtype)
    stored[...] = array


@pytest.mark.parametrize("name, write", [("scan.tif", write_tiff), ("scan.TIFF", write_tiff),
                                         ("big-endian.tif", write_tiff_big_endian),
                                         ("compressed.tif", write_tiff_compressed),
                                         ("slices", write_tiff_folder), ("scan.npy", write_npy),
                                         ("fortran.npy", write_npy_fortran), ("scan.zarr", write_zarr)])
def test_images_read_back_as_written(tmp_path, volume, name, write):
    write(tmp_path / name, volume)
    image = lithokit.load(tmp_path / name)
    # A mapped file keeps its byte order.
    assert image.dtype.newbyteorder("=") == volume.dtype
    np.testing.assert_array_equal(image, volume)


@pytest.mark.parametrize("name, write", [("scan.npy", write_npy), ("scan.tif", write_tiff),
                                         ("big-endian.tif", write_tiff_big_endian)])
def test_files_are_mapped_read_only(tmp_path, volume, name, write):
    write(tmp_path / name, volume)
    image = lithokit.load(str(tmp_path / name))
    assert isinstance(image, np.memmap)
    with pytest.raises(ValueError):
        image[0, 0, 0] = 1


@pytest.mark.parametrize("dtype", ["uint8", "<u2", ">u2", "<i4", ">f4", "bool"])
def test_raw_files_in_any_byte_order(tmp_path, volume, dtype):
    expected = (volume % 2 if dtype == "bool" else volume % 200).astype(dtype)
    expected.tofile(tmp_path / "scan.raw")
    image = lithokit.load(tmp_path / "scan.raw", shape=volume.shape, dtype=dtype)
    assert image.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(image, expected)


def test_zarr_array_inside_a_group(tmp_path, volume):
    zarr.open_group(str(tmp_path / "study.zarr"), mode="w")
    write_zarr(tmp_path / "study.zarr" / "labels", volume, chunks=(2, 2, 2))
    np.testing.assert_array_equal(lithokit.load(tmp_path / "study.zarr" / "labels"), volume)
    with pytest.raises(ValueError, match=r"is a Zarr group, not an array; its arrays: labels"):
        lithokit.load(tmp_path / "study.zarr")


def mesh_files():
    return ["mesh.ply", "mesh.obj", "mesh.off", "mesh.stl"]


@pytest.mark.parametrize("name", mesh_files())
def test_meshes_keep_their_triangles(tmp_path, name):
    faces, vertices = icosphere(2)
    # Coordinates in 1/64ths: exact in float32 (PLY, STL) and in the decimals of OBJ and OFF.
    vertices = np.round(vertices * 64) / 64
    trimesh.Trimesh(vertices, faces, process=False).export(str(tmp_path / name))
    mesh = lithokit.load(tmp_path / name)
    assert isinstance(mesh, lithokit.Mesh)
    assert mesh.faces.dtype == np.int64 and mesh.vertices.dtype == np.float64
    assert mesh.vertices.shape == vertices.shape and mesh.faces.shape == faces.shape
    np.testing.assert_array_equal(mesh.vertices[mesh.faces], vertices[faces])
    if not name.endswith(".stl"):
        np.testing.assert_array_equal(mesh.vertices, vertices)
        np.testing.assert_array_equal(mesh.faces, faces)
    else:
        # STL stores every triangle with its own corners: they are merged back
        # into shared vertices, numbered in order of first appearance.
        _, firstUse = np.unique(mesh.faces.reshape(-1), return_index=True)
        assert np.all(np.diff(firstUse) > 0)


def test_dask_arrays_on_request(tmp_path, volume):
    dask_array = pytest.importorskip("dask.array")
    np.save(tmp_path / "scan.npy", volume)
    volume.tofile(tmp_path / "scan.raw")
    write_zarr(tmp_path / "scan.zarr", volume)
    write_tiff_big_endian(tmp_path / "scan.tif", volume)
    loaded = [lithokit.load(tmp_path / "scan.zarr", dask=True), lithokit.load(tmp_path / "scan.npy", dask=True),
              lithokit.load(tmp_path / "scan.raw", shape=volume.shape, dtype=volume.dtype, dask=True),
              lithokit.load(tmp_path / "scan.tif", dask=True)]
    for image in loaded:
        assert isinstance(image, dask_array.Array)
        np.testing.assert_array_equal(image.compute(scheduler="sync"), volume)
    assert loaded[0].chunksize == (2, 3, 4)
    # A threshold in bytes: only larger arrays come back lazy.
    assert isinstance(lithokit.load(tmp_path / "scan.npy", dask=volume.nbytes), np.memmap)
    assert isinstance(lithokit.load(tmp_path / "scan.npy", dask=volume.nbytes - 1), dask_array.Array)
    assert isinstance(lithokit.load(tmp_path / "scan.zarr", dask=volume.nbytes), np.ndarray)


def test_dask_graph_of_a_mapped_file_carries_no_data(tmp_path):
    """Worker processes get the graph pickled: a memory map in it would send
    the whole file along."""
    pytest.importorskip("dask.array")
    big = np.zeros((64, 64, 64), np.uint8)
    np.save(tmp_path / "big.npy", big)
    image = lithokit.load(tmp_path / "big.npy", dask=True)
    assert len(pickle.dumps(image)) < big.nbytes // 10
    assert int(image.sum().compute(scheduler="sync")) == 0


def test_missing_reader_says_which_extra(tmp_path, volume, monkeypatch):
    write_tiff(tmp_path / "scan.tif", volume)
    monkeypatch.setitem(sys.modules, "tifffile", None)
    with pytest.raises(ImportError, match=r"^reading TIFF files needs tifffile, which is not installed: "
                                          r"pip install 'lithoscope\[io\]'$"):
        lithokit.load(tmp_path / "scan.tif")


@pytest.mark.parametrize("name, options, error, message", [
    ("scan.raw", {}, ValueError, r"^shape and dtype: .*scan.raw' is read as a raw file .* needs both shape and dtype$"),
    ("scan.raw", {"shape": (5, 6, 7)}, ValueError, r"^dtype: .* needs both shape and dtype$"),
    ("scan.raw", {"shape": (5, 6, 6), "dtype": "u2"}, ValueError,
     r"^shape, dtype: the raw file .* holds 420 bytes, but \(5, 6, 6\) of uint16 is 360 bytes$"),
    ("scan.raw", {"shape": (5, 0, 7), "dtype": "u2"}, ValueError, r"^shape: expected positive integers"),
    ("scan.raw", {"shape": 210, "dtype": "u2"}, TypeError, r"^shape: expected a sequence of positive integers"),
    ("scan.raw", {"shape": (5, 6, 7), "dtype": "banana"}, TypeError, r"^dtype: 'banana' is not a NumPy dtype"),
    ("scan.raw", {"shape": (5, 6, 7), "dtype": "U2"}, ValueError, r"^dtype: a raw file holds numbers; <U2"),
    ("scan.npy", {"shape": (5, 6, 7)}, ValueError, r"^shape, dtype: .* is a \.npy file, which records its own shape"),
    ("packed.tif", {"dask": True}, ValueError, r"^dask: .*packed.tif' is compressed \(or its pages lie apart\) and "
                                              r"is read into memory; Dask arrays come from uncompressed TIFF files"),
    ("slices", {"dask": 1}, ValueError, r"^dask: .*slices' is read into memory; Dask arrays come from"),
    ("scan.npy", {"dask": -1}, ValueError, r"^dask: expected True, False or a size in bytes \(>= 0\), got -1$"),
    ("scan.npy", {"dask": "yes"}, TypeError, r"^dask: expected True, False or a size in bytes, got str$"),
    ("absent.tif", {}, FileNotFoundError, r"^path: no such file or folder: .*absent.tif'$"),
    ("empty", {}, ValueError, r"^path: the folder .* is neither a Zarr store nor a folder of TIFF slices$"),
    ("objects.npy", {}, ValueError, r"^path: .* holds Python objects, not numbers$"),
    ("cloud.ply", {}, ValueError, r"^path: .*cloud.ply' holds no triangles$"),
])
def test_refusals_name_the_argument(tmp_path, volume, name, options, error, message):
    volume.tofile(tmp_path / "scan.raw")
    np.save(tmp_path / "scan.npy", volume)
    write_tiff(tmp_path / "scan.tif", volume)
    tifffile.imwrite(str(tmp_path / "packed.tif"), volume, compression="zlib", photometric="minisblack")
    write_tiff_folder(tmp_path / "slices", volume)
    (tmp_path / "empty").mkdir()
    np.save(tmp_path / "objects.npy", np.array([{}, None], dtype=object), allow_pickle=True)
    trimesh.PointCloud(np.eye(3)).export(str(tmp_path / "cloud.ply"))
    with pytest.raises(error, match=message):
        lithokit.load(tmp_path / name, **options)
