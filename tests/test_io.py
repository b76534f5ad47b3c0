"""lithokit.load: every format back as written, and every refusal with its message."""

import pickle
import sys
import warnings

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


# TIFF layouts: every page of a file, or a refusal.

def write_pages_one_by_one(path, array):
    for plane in array:
        tifffile.imwrite(str(path), plane, append=True, photometric="minisblack")


def write_two_series(path, array):
    tifffile.imwrite(str(path), array[:2], photometric="minisblack")
    tifffile.imwrite(str(path), array[2:4], append=True, photometric="minisblack")


def write_imagej(path, array):
    tifffile.imwrite(str(path), array, imagej=True)


@pytest.mark.parametrize("write, expected", [(write_pages_one_by_one, lambda v: v),
                                             (write_imagej, lambda v: v),
                                             (write_two_series, lambda v: v[:4])])
def test_every_page_of_a_tiff_is_read(tmp_path, volume, write, expected):
    write(tmp_path / "stack.tif", volume)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        image = lithokit.load(tmp_path / "stack.tif")
    np.testing.assert_array_equal(image, expected(volume))
    # Series of more than one page put together are named; pages one by one are a stack as written.
    messages = [str(warning.message) for warning in caught]
    if write is write_two_series:
        assert messages == [f"path: {str(tmp_path / 'stack.tif')!r} holds 2 series of shape (2, 6, 7), read one "
                            "after another as one volume of shape (4, 6, 7)"]
    else:
        assert messages == []


def cut(data, fraction):
    return data[:int(len(data) * fraction)]


def damaged_zlib_page(path):
    """A compressed stack whose third page's data are overwritten."""
    with tifffile.TiffFile(str(path)) as tiff:
        start, length = tiff.pages[2].dataoffsets[0], tiff.pages[2].databytecounts[0]
    data = path.read_bytes()
    return data[:start] + b"\xff" * length + data[start + length:]


# name, contents (bytes, or a function of the bytes of a good file of that
# kind), message; {path} is the file's full path.
BAD_FILES = [
    ("empty.tif", b"", "path: {path!r} is not a readable TIFF file (not a TIFF file b'')"),
    ("six.tif", b"II*\x00\x08\x00", "path: {path!r} is not a readable TIFF file (unpack requires a buffer of 4 bytes)"),
    ("header.tif", lambda good: good[:8], "path: {path!r} is a TIFF header without images (a file cut short?)"),
    ("half.tif", lambda good: cut(good, 0.5),
     "path: {path!r} is a damaged TIFF file, cut short or corrupt (invalid page offset 676)"),
    ("half-page.tif", lambda good: cut(good, 0.5),
     "path: {path!r} is cut short: the TIFF file holds 4328 bytes, its header describes 8656"),
    ("half-zlib.tif", lambda good: cut(good, 0.5),
     "path: {path!r} is a damaged TIFF file, cut short or corrupt (invalid offset to page 4 @770 raised "
     "error('unpack requires a buffer of 4 bytes'))"),
    ("junk-zlib.tif", None, "path: {path!r} is not a readable TIFF file (Error -3 while decompressing data: "
                            "incorrect header check)"),
    ("mixed.tif", None, "path: {path!r} holds 2 series of different shapes or types ((5, 6, 7) uint16, (5, 3, 7) "
                        "uint16), which make no one volume; read the one meant with tifffile.imread(path, series=N)"),
    ("half.npy", lambda good: good[:400], "path: {path!r} is cut short: the .npy file holds 400 bytes, its header "
                                          "describes 548"),
    ("empty.npy", b"", "path: {path!r} is not a readable .npy file (EOF: reading magic string, expected 8 bytes got "
                       "0)"),
    ("file.zarr", b"x", "path: {path!r} is a file, but a Zarr store is a folder"),
    ("empty.zarr", None, "path: {path!r} is not a readable Zarr store (nothing found at path '')"),
    ("empty.off", b"", "path: {path!r} is not a readable OFF mesh (not enough values to unpack (expected 3, got 1))"),
    ("junk.ply", b"hello", "path: {path!r} is not a readable PLY mesh (Not a ply file!)"),
    ("beyond.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 9\n",
     "path: {path!r} line 5: the face corner 9 names no vertex (the file defines 4)"),
    ("back.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 -9\n",
     "path: {path!r} line 5: the face corner -9 names no vertex (OBJ numbers them from 1, or from -1 back; 4 "
     "defined so far)"),
    ("zero.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n",
     "path: {path!r} line 4: the face corner 0 names no vertex (OBJ numbers them from 1, or from -1 back; 3 "
     "defined so far)"),
    ("beyond.off", b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n",
     "path: {path!r}: face 0 has the vertex index 3, but the vertices are numbered 0 to 2"),
    ("back.ply", b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                 b"element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 -1\n",
     "path: {path!r}: face 0 has the vertex index -1, but the vertices are numbered 0 to 2"),
]


def good_file(tmp_path, name, volume):
    """The bytes of a good file of the kind of `name`."""
    path = tmp_path / f"good-{name}"
    if name.endswith(".npy"):
        np.save(path, volume)
    elif "zlib" in name:
        tifffile.imwrite(str(path), volume, compression="zlib", photometric="minisblack")
    else:
        # One page: its image data follow the page's tags.
        write_tiff(path, np.zeros((60, 70), np.uint16) if "page" in name else volume)
    return path.read_bytes()


def write_bad_file(tmp_path, name, contents, volume):
    path = tmp_path / name
    if name == "mixed.tif":
        write_tiff(path, volume)
        tifffile.imwrite(str(path), volume[:, :3], append=True, photometric="minisblack")
    elif name == "empty.zarr":
        path.mkdir()
    elif name == "junk-zlib.tif":
        good_file(tmp_path, name, volume)
        path.write_bytes(damaged_zlib_page(tmp_path / f"good-{name}"))
    else:
        path.write_bytes(contents(good_file(tmp_path, name, volume)) if callable(contents) else contents)
    return path



# Refusals that name the same fault in other words, depending on where the
# release of the reader library in use stops reading: a cut TIFF header, and
# an OFF face index beyond the vertices (which newer trimesh releases refuse
# themselves).
_SAME_FAULT = [("is a TIFF header without images", "is a damaged TIFF file, cut short or corrupt"),
               ("is not a readable OFF mesh", "face 0 has the vertex index 3, but the vertices are numbered 0 to 2")]


def assertSameRefusal(said, expected):
    """Our words exactly; the cause quoted in parentheses is the reader
    library's own text, which changes between its releases."""
    assert "\n" not in said
    if said == expected:
        return
    ours, theirs = said.split(" (")[0], expected.split(" (")[0]
    assert ours == theirs or any(ours.endswith(fault) and theirs.endswith(fault) for fault in _SAME_FAULT), (
        said, expected)

@pytest.mark.parametrize("name, contents, message", BAD_FILES, ids=[case[0] for case in BAD_FILES])
def test_bad_files_are_refused_in_one_line_naming_them(tmp_path, volume, name, contents, message):
    path = write_bad_file(tmp_path, name, contents, volume)
    with pytest.raises(ValueError) as refusal:
        lithokit.load(path)
    assertSameRefusal(str(refusal.value), message.format(path=str(path)))


@pytest.mark.parametrize("junk, message", [
    (b"junk", "path: {slice!r} is not a readable TIFF file (not a TIFF file b'junk')"),
    (None, "path: the slice {slice!r} is (6, 3) uint16, but the first slice {first!r} is (6, 7) uint16; the slices "
           "of a folder make one stack"),
])
def test_a_bad_slice_in_a_folder_is_named(tmp_path, volume, junk, message):
    write_tiff_folder(tmp_path / "slices", volume)
    bad = tmp_path / "slices" / "slice7.tif"
    if junk is None:
        write_tiff(bad, volume[0, :, :3])
    else:
        bad.write_bytes(junk)
    with pytest.raises(ValueError) as refusal:
        lithokit.load(tmp_path / "slices")
    assertSameRefusal(str(refusal.value), message.format(slice=str(bad), first=str(tmp_path / "slices" / "slice0.tif")))


def test_a_damaged_chunk_of_a_lazy_store_is_named_with_its_voxels(tmp_path, volume):
    pytest.importorskip("dask.array")
    write_zarr(tmp_path / "scan.zarr", volume)
    image = lithokit.load(tmp_path / "scan.zarr", dask=True)
    store = tmp_path / "scan.zarr"
    # Zarr 2 names the chunk 1.1.1, Zarr 3 c/1/1/1.
    chunk = next(path for path in (store / "1.1.1", store / "c" / "1" / "1" / "1") if path.exists())
    chunk.write_bytes(b"damaged")
    np.testing.assert_array_equal(image[:2, :3, :4].compute(scheduler="sync"), volume[:2, :3, :4])
    with pytest.raises(ValueError) as refusal:
        image.compute(scheduler="sync")
    assert str(refusal.value).startswith(f"path: {str(tmp_path / 'scan.zarr')!r} is not a readable Zarr store at "
                                         "[2:4, 3:6, 4:7] (")
