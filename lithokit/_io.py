"""Reading scans and meshes from files: TIFF stacks, .npy, raw files, Zarr,
PLY/OBJ/STL."""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import math
import os
import pathlib
import re
import warnings
from typing import Any, Iterator, List, Literal, Optional, Sequence, Tuple, Union

import numpy as np

from ._mesh import Mesh

_TIFF = (".tif", ".tiff")
_MESHES = (".ply", ".obj", ".stl", ".off")
_ZARR_MARKERS = (".zarray", ".zgroup", "zarr.json")
Order = Literal["C", "F"]
_KIND_NAMES = {"npy": "a .npy file", "zarr": "a Zarr store", "tiff": "a TIFF file", "tiff-folder": "a folder of TIFF files",
               "mesh": "a mesh file"}


def _import(module: str, extra: str, what: str) -> Any:
    """The module, or an ImportError that names the extra bringing it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        package = module.split(".")[0]
        raise ImportError(f"{what} needs {package}, which is not installed: pip install 'lithoscope[{extra}]'") \
            from None


def _kind(path: pathlib.Path) -> str:
    suffix = path.suffix.lower()
    if path.is_dir():
        if suffix == ".zarr" or any((path / marker).exists() for marker in _ZARR_MARKERS):
            return "zarr"
        if any(child.suffix.lower() in _TIFF for child in path.iterdir()):
            return "tiff-folder"
        raise ValueError(f"path: the folder {str(path)!r} is neither a Zarr store nor a folder of TIFF slices")
    if suffix in _TIFF:
        return "tiff"
    if suffix == ".npy":
        return "npy"
    if suffix in _MESHES:
        return "mesh"
    if suffix == ".zarr":
        return "zarr"
    return "raw"


def _shape(shape: Any) -> Tuple[int, ...]:
    try:
        values = tuple(shape)
    except TypeError:
        raise TypeError(f"shape: expected a sequence of positive integers such as (256, 256, 256), got "
                        f"{type(shape).__name__}") from None
    if not values or not all(isinstance(n, (int, np.integer)) and not isinstance(n, bool) and n > 0
                             for n in values):
        raise ValueError(f"shape: expected positive integers such as (256, 256, 256), got {values!r}")
    return tuple(int(n) for n in values)


def _dtype(dtype: Any) -> np.dtype:
    try:
        result = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype: {dtype!r} is not a NumPy dtype (expected e.g. 'uint8' or '<u2')") from None
    if result.kind not in "biuf" or result.shape:
        raise ValueError(f"dtype: a raw file holds numbers; {result} is not a number type")
    return result


def _threshold(dask: Union[bool, int]) -> Optional[int]:
    """None: in memory; otherwise the size in bytes above which a Dask array is returned."""
    if dask is False:
        return None
    if dask is True:
        return 0
    if isinstance(dask, (int, np.integer)) and not isinstance(dask, bool):
        if dask < 0:
            raise ValueError(f"dask: expected True, False or a size in bytes (>= 0), got {dask}")
        return int(dask)
    raise TypeError(f"dask: expected True, False or a size in bytes, got {type(dask).__name__}")


class _MappedFile:
    """A raw or .npy file seen as an array whose reads map the file anew.

    Only the path, layout and offset travel when a Dask graph is sent to
    worker processes, never the data (a NumPy memmap would pickle its
    contents)."""

    def __init__(self, path: pathlib.Path, dtype: np.dtype, shape: Tuple[int, ...], offset: int,
                 order: Order) -> None:
        self.path = str(path)
        self.dtype = dtype
        self.shape = shape
        self.offset = offset
        self.order = order

    @property
    def ndim(self) -> int:
        return len(self.shape)

    def _map(self) -> np.memmap:
        return np.memmap(self.path, dtype=self.dtype, mode="r", shape=self.shape, offset=self.offset,
                         order=self.order)

    def __getitem__(self, key: Any) -> np.ndarray:
        return np.array(self._map()[key])


def _unreadable(path: pathlib.Path, what: str, error: BaseException) -> ValueError:
    """The one-line refusal of a file a reader could not read, naming it and the cause."""
    cause = " ".join(str(error).split()) or type(error).__name__
    return ValueError(f"path: {str(path)!r} is not a readable {what} ({cause})")


def _check_size(path: pathlib.Path, what: str, needed: int) -> None:
    size = path.stat().st_size
    if size < needed:
        raise ValueError(f"path: {str(path)!r} is cut short: {what} holds {size} bytes, its header describes "
                         f"{needed}")


def _npy_layout(path: pathlib.Path) -> Tuple[np.dtype, Tuple[int, ...], int, Order]:
    with open(path, "rb") as file:
        try:
            version = np.lib.format.read_magic(file)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(file)
            else:
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(file)
        except MemoryError:
            raise
        except Exception as error:
            raise _unreadable(path, ".npy file", error) from None
        offset = file.tell()
    if dtype.hasobject:
        raise ValueError(f"path: {str(path)!r} holds Python objects, not numbers")
    _check_size(path, "the .npy file", offset + math.prod(shape) * dtype.itemsize)
    order: Order = "F" if fortran else "C"
    return dtype, tuple(shape), offset, order


class _StoredBlocks:
    """A Zarr array read block by block, whose damaged chunks are refused in
    one line naming the store and the voxels, on whichever worker reads them."""

    def __init__(self, array: Any, path: pathlib.Path) -> None:
        self.array = array
        self.path = str(path)
        self.dtype = array.dtype
        self.shape = tuple(array.shape)

    @property
    def ndim(self) -> int:
        return len(self.shape)

    def __getitem__(self, key: Any) -> np.ndarray:
        try:
            return np.asarray(self.array[key])
        except MemoryError:
            raise
        except Exception as error:
            where = ", ".join(f"{part.start}:{part.stop}" if isinstance(part, slice) else str(part)
                              for part in (key if isinstance(key, tuple) else (key,)))
            raise _unreadable(pathlib.Path(self.path), f"Zarr store at [{where}]", error) from None


def _as_dask(source: Any, what: str, chunks: Any = "auto") -> Any:
    array = _import("dask.array", "dask", what)
    return array.from_array(source, chunks=chunks, lock=False, asarray=False,
                            meta=np.empty((0,) * source.ndim, source.dtype))


def _mapped(path: pathlib.Path, dtype: np.dtype, shape: Tuple[int, ...], offset: int, order: Order,
            threshold: Optional[int]) -> Any:
    nbytes = math.prod(shape) * dtype.itemsize
    if threshold is not None and nbytes > threshold:
        return _as_dask(_MappedFile(path, dtype, shape, offset, order), "dask=True")
    if nbytes == 0:  # nothing to map
        return np.zeros(shape, dtype, order=order)
    return np.memmap(path, dtype=dtype, mode="r", shape=shape, offset=offset, order=order)


def _raw(path: pathlib.Path, shape: Any, dtype: Any, threshold: Optional[int]) -> Any:
    if shape is None or dtype is None:
        missing = " and ".join(name for name, value in (("shape", shape), ("dtype", dtype)) if value is None)
        raise ValueError(f"{missing}: {str(path)!r} is read as a raw file (its suffix is none of .tif, .tiff, "
                         f".npy, .zarr, {', '.join(_MESHES)}), which needs both shape and dtype")
    shape, dtype = _shape(shape), _dtype(dtype)
    expected = math.prod(shape) * dtype.itemsize
    size = path.stat().st_size
    if size != expected:
        raise ValueError(f"shape, dtype: the raw file {str(path)!r} holds {size} bytes, but {shape} of "
                         f"{dtype} is {expected} bytes")
    return _mapped(path, dtype, shape, 0, "C", threshold)


def _zarr(path: pathlib.Path, threshold: Optional[int]) -> Any:
    zarr = _import("zarr", "io", "reading Zarr stores")
    if not path.is_dir():
        raise ValueError(f"path: {str(path)!r} is a file, but a Zarr store is a folder")
    try:
        opened = zarr.open(str(path), mode="r")
    except MemoryError:
        raise
    except Exception as error:
        raise _unreadable(path, "Zarr store", error) from None
    if not hasattr(opened, "shape"):
        names = sorted(opened.array_keys())
        hint = f"; its arrays: {', '.join(names)} (give e.g. {str(path / names[0])!r})" if names else ""
        raise ValueError(f"path: {str(path)!r} is a Zarr group, not an array{hint}")
    if threshold is not None and opened.nbytes > threshold:
        return _as_dask(_StoredBlocks(opened, path), "dask=True", opened.chunks)
    try:
        return opened[...]
    except MemoryError:
        raise
    except Exception as error:
        raise _unreadable(path, "Zarr store", error) from None


class _Records(logging.Handler):
    """Collects the log records of a reader."""

    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.messages: List[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


@contextlib.contextmanager
def _tifffile_reading(path: pathlib.Path) -> Iterator[Any]:
    """tifffile, inside a block that reads `path`: its exceptions, and the
    errors it only logs (a page list cut short, a series it could not put
    together, which it then reads in part), become one ValueError naming the
    file."""
    tifffile = _import("tifffile", "io", "reading TIFF files")
    logger = logging.getLogger("tifffile")
    records = _Records()
    level = logger.level
    # Errors are collected here even where tifffile's log lines are silenced.
    if logger.getEffectiveLevel() > logging.ERROR:
        logger.setLevel(logging.ERROR)
    logger.addHandler(records)
    try:
        yield tifffile
    except MemoryError:
        raise
    except Exception as error:
        raise _unreadable(path, "TIFF file", error) from None
    finally:
        logger.removeHandler(records)
        logger.setLevel(level)
    if records.messages:
        # tifffile's messages begin with the object that logged them.
        cause = records.messages[0].split("> ", 1)[-1]
        raise ValueError(f"path: {str(path)!r} is a damaged TIFF file, cut short or corrupt ({cause})")


@dataclasses.dataclass(frozen=True)
class _TiffContents:
    """What a TIFF file holds: the shape and type of each series, in the file's
    byte order, and where the image data of a lone uncompressed series start
    when they lie in one piece (None otherwise)."""

    shapes: Tuple[Tuple[int, ...], ...]
    dtypes: Tuple[np.dtype, ...]
    dataoffset: Optional[int]


def _shapes_text(contents: _TiffContents) -> str:
    return ", ".join(f"{shape} {dtype.newbyteorder('=')}" for shape, dtype in zip(contents.shapes, contents.dtypes))


def _tiff_contents(path: pathlib.Path) -> _TiffContents:
    """The series of a TIFF file, refused unless they make one volume: one
    series, or several of one shape and type."""
    with _tifffile_reading(path) as tifffile:
        with tifffile.TiffFile(str(path)) as tiff:
            series = list(tiff.series)
            contents = _TiffContents(
                tuple(tuple(int(n) for n in one.shape) for one in series),
                tuple(np.dtype(one.dtype).newbyteorder(tiff.byteorder) for one in series),
                int(series[0].dataoffset) if len(series) == 1 and series[0].dataoffset is not None else None)
    if not series:
        raise ValueError(f"path: {str(path)!r} is a TIFF header without images (a file cut short?)")
    if len(set(contents.shapes)) > 1 or len(set(contents.dtypes)) > 1:
        raise ValueError(f"path: {str(path)!r} holds {len(series)} series of different shapes or types "
                         f"({_shapes_text(contents)}), which make no one volume; read the one meant with "
                         "tifffile.imread(path, series=N)")
    if contents.dataoffset is not None:
        _check_size(path, "the TIFF file", contents.dataoffset + math.prod(contents.shapes[0])
                    * contents.dtypes[0].itemsize)
    return contents


def _tiff_file(path: pathlib.Path, contents: _TiffContents) -> np.ndarray:
    """The volume of a TIFF file read into memory: its one series, or its
    series one after another (pages written one by one are series of one
    page each)."""
    with _tifffile_reading(path) as tifffile:
        with tifffile.TiffFile(str(path)) as tiff:
            if len(contents.shapes) == 1:
                return tiff.asarray()
            pages = len(contents.shapes[0]) == 2
            volume = np.empty((len(contents.shapes),) + contents.shapes[0] if pages
                              else (len(contents.shapes) * contents.shapes[0][0],) + contents.shapes[0][1:],
                              contents.dtypes[0])
            step = 1 if pages else contents.shapes[0][0]
            for index in range(len(contents.shapes)):
                volume[index * step:(index + 1) * step] = tiff.asarray(series=index)
    if not pages:
        warnings.warn(f"path: {str(path)!r} holds {len(contents.shapes)} series of shape {contents.shapes[0]}, read "
                      f"one after another as one volume of shape {volume.shape}", stacklevel=4)
    return volume


def _tiff_folder(path: pathlib.Path) -> np.ndarray:
    """A folder of TIFF slices as one stack, refused when a slice is
    unreadable or differs from the first in shape or type."""
    tifffile = _import("tifffile", "io", "reading TIFF files")
    names = tifffile.natural_sorted(str(child) for child in path.iterdir() if child.suffix.lower() in _TIFF)
    volume = None
    for index, name in enumerate(names):
        piece = pathlib.Path(name)
        plane = _tiff_file(piece, _tiff_contents(piece))
        if volume is None:
            volume = np.empty((len(names),) + plane.shape, plane.dtype)
        elif plane.shape != volume.shape[1:] or plane.dtype != volume.dtype:
            raise ValueError(f"path: the slice {name!r} is {plane.shape} {plane.dtype}, but the first slice "
                             f"{names[0]!r} is {volume.shape[1:]} {volume.dtype}; the slices of a folder make "
                             "one stack")
        volume[index] = plane
    assert volume is not None
    return volume


def _tiff(path: pathlib.Path, folder: bool, threshold: Optional[int]) -> Any:
    if folder:
        return _tiff_folder(path)
    contents = _tiff_contents(path)
    if contents.dataoffset is not None:
        return _mapped(path, contents.dtypes[0], contents.shapes[0], contents.dataoffset, "C", threshold)
    if threshold is not None:
        raise ValueError(f"dask: {str(path)!r} is compressed (or its pages lie apart) and is read into memory; Dask "
                         "arrays come from uncompressed TIFF files, Zarr stores, .npy and raw files")
    return _tiff_file(path, contents)


def is_raw(path: Union[str, os.PathLike]) -> bool:
    """Whether :func:`load` reads this file as a raw file, which needs a shape and a type."""
    path = pathlib.Path(path)
    return not path.is_dir() and _kind(path) == "raw"


def readable_in_blocks(path: Union[str, os.PathLike]) -> bool:
    """Whether :func:`load` can give this file as a Dask array read block by block."""
    path = pathlib.Path(path)
    if not path.exists():
        return False
    kind = _kind(path)
    return kind in ("zarr", "npy", "raw") or (kind == "tiff" and _tiff_contents(path).dataoffset is not None)


def _mesh(path: pathlib.Path) -> Mesh:
    trimesh = _import("trimesh", "io", "reading meshes")
    suffix = path.suffix.lower()
    if suffix == ".obj":
        _check_obj_faces(path)
    # No processing: the vertices keep the file's order, so per-vertex results
    # line up with the file.
    try:
        loaded = trimesh.load(str(path), force="mesh", process=False, maintain_order=True, skip_materials=True)
        faces = np.asarray(loaded.faces, np.int64).reshape(-1, 3)
        vertices = np.asarray(loaded.vertices, np.float64).reshape(-1, 3)
    except MemoryError:
        raise
    except Exception as error:
        raise _unreadable(path, f"{suffix[1:].upper()} mesh", error) from None
    if len(faces) == 0:
        raise ValueError(f"path: {str(path)!r} holds no triangles")
    outside = (faces < 0) | (faces >= len(vertices))
    if outside.any():
        face = int(np.flatnonzero(outside.any(axis=1))[0])
        raise ValueError(f"path: {str(path)!r}: face {face} has the vertex index {int(faces[outside][0])}, but the "
                         f"vertices are numbered 0 to {len(vertices) - 1}")
    if path.suffix.lower() == ".stl":
        # STL stores every triangle with its own corners; corners at the same
        # point are one vertex, numbered in order of first appearance.
        unique, first, inverse = np.unique(vertices, axis=0, return_index=True, return_inverse=True)
        order = np.argsort(first)
        rank = np.empty_like(order)
        rank[order] = np.arange(len(order))
        faces = rank[inverse.reshape(-1)][faces]
        vertices = unique[order]
    return Mesh(faces=np.ascontiguousarray(faces), vertices=np.ascontiguousarray(vertices))


def _check_obj_faces(path: pathlib.Path) -> None:
    """Refuses an OBJ face corner that names no vertex: OBJ numbers vertices
    from 1 in order of definition, or from -1 back from the last one defined
    so far; 0 is none (a reader that takes it for zero-based would shift the
    whole face)."""
    defined = 0
    highest = (0, 0)
    with open(path, "rb") as file:
        for number, line in enumerate(file, 1):
            fields = line.split()
            if not fields:
                continue
            if fields[0] == b"v":
                defined += 1
            elif fields[0] == b"f":
                for corner in fields[1:]:
                    try:
                        index = int(corner.split(b"/")[0])
                    except ValueError:
                        raise ValueError(f"path: {str(path)!r} line {number}: the face corner "
                                         f"{corner.decode(errors='replace')!r} is no vertex number") from None
                    if index == 0 or index < -defined:
                        raise ValueError(f"path: {str(path)!r} line {number}: the face corner {index} names no "
                                         f"vertex (OBJ numbers them from 1, or from -1 back; {defined} defined so "
                                         "far)")
                    highest = max(highest, (index, number))
    if highest[0] > defined:
        raise ValueError(f"path: {str(path)!r} line {highest[1]}: the face corner {highest[0]} names no vertex "
                         f"(the file defines {defined})")


def load(path: Union[str, os.PathLike], *, shape: Optional[Sequence[int]] = None, dtype: Any = None,
         dask: Union[bool, int] = False) -> Any:
    """Reads an image or a triangle mesh from a file.

    The format follows from the path:

    - ``.tif``/``.tiff``: a TIFF stack (all pages, (z, y, x)), memory-mapped
      read-only when its image data lie uncompressed in one piece, read into
      memory otherwise; a folder of TIFF files is read as one stack, one slice
      per file in natural order of names (``slice2`` before ``slice10``).
      Needs tifffile.
    - ``.npy``: memory-mapped read-only, nothing is read until used.
    - a Zarr store (a folder ending in ``.zarr`` or holding Zarr metadata): the
      array it holds; for a group, give the path of one of its arrays. Needs zarr.
    - ``.ply``, ``.obj``, ``.stl``, ``.off``: a triangle mesh as a :class:`Mesh`
      (polygons split into triangles). Needs trimesh.
    - anything else: a raw file of ``shape`` and ``dtype`` in C order without a
      header, memory-mapped read-only.

    The readers come with the ``io`` extra (``pip install 'lithoscope[io]'``);
    a missing one gives an ImportError that says so.

    Parameters
    ----------
    path : str or path-like
        The file or folder.
    shape : sequence of int, optional
        The array's shape (z, y, x) of a raw file; only for raw files.
    dtype : numpy dtype or str, optional
        The element type of a raw file, with its byte order when not the
        machine's (e.g. ``'>u2'``); only for raw files.
    dask : bool or int
        ``True``: a ``dask.array.Array`` for a Zarr store (its chunks), a
        ``.npy``, raw or mapped TIFF file (automatic chunks), each block read
        when computed;
        an int: a Dask array only when the array is larger than that many bytes,
        the in-memory result otherwise. Needs the ``dask`` extra.

    Returns
    -------
    numpy.ndarray, numpy.memmap, dask.array.Array or Mesh
        The image (read-only when mapped, in the file's byte order), or the
        mesh.

    Raises
    ------
    ValueError
        The format cannot be read with the arguments given (a raw file without
        shape or dtype, a size that does not match them, shape or dtype for a
        format that records its own, a Zarr group, ``dask`` for a compressed
        TIFF, a folder of TIFF slices or a mesh).
    TypeError
        ``shape``, ``dtype`` or ``dask`` of the wrong type.
    ImportError
        The reader of the format is not installed.
    FileNotFoundError
        No such file.

    Examples
    --------
    >>> image = lithokit.load("scan.tif")                                   # doctest: +SKIP
    >>> image = lithokit.load("scan.raw", shape=(512, 512, 512), dtype="uint8")  # doctest: +SKIP
    >>> mesh = lithokit.load("surface.ply")                                 # doctest: +SKIP
    >>> result = lithokit.curvatures(mesh)                                  # doctest: +SKIP
    """
    path = pathlib.Path(path)
    threshold = _threshold(dask)
    if not path.exists():
        raise FileNotFoundError(f"path: no such file or folder: {str(path)!r}")
    kind = _kind(path)
    if kind != "raw" and (shape is not None or dtype is not None):
        raise ValueError(f"shape, dtype: {str(path)!r} is {_KIND_NAMES[kind]}, which records its own shape and "
                         "type; shape and dtype are for raw files only")
    if kind in ("tiff-folder", "mesh") and threshold is not None:
        raise ValueError(f"dask: {str(path)!r} is read into memory; Dask arrays come from uncompressed TIFF "
                         "files, Zarr stores, .npy and raw files")
    if kind == "raw":
        return _raw(path, shape, dtype, threshold)
    if kind == "npy":
        return _mapped(path, *_npy_layout(path), threshold)
    if kind == "zarr":
        return _zarr(path, threshold)
    if kind == "mesh":
        return _mesh(path)
    return _tiff(path, kind == "tiff-folder", threshold)


def _tiff_voxel_size(path: pathlib.Path) -> Optional[Tuple[float, ...]]:
    tifffile = _import("tifffile", "io", "reading TIFF files")
    with tifffile.TiffFile(str(path)) as tiff:
        page = tiff.pages[0]
        ndim = len(tiff.series[0].shape)
        if tiff.is_ome and tiff.ome_metadata:
            sizes = {axis: float(value) for axis, value in
                     re.findall(r'PhysicalSize([XYZ])="([0-9.eE+-]+)"', tiff.ome_metadata)}
            if "X" in sizes and "Y" in sizes:
                plane = (sizes["Y"], sizes["X"])
                return (sizes.get("Z", sizes["X"]),) * (ndim - 2) + plane
        tags = page.tags
        if "XResolution" not in tags or "YResolution" not in tags:
            return None
        # Resolutions are pixels per unit; the voxel's side is their inverse.
        per_x = tags["XResolution"].value
        per_y = tags["YResolution"].value
        x = per_x[1] / per_x[0] if per_x[0] else None
        y = per_y[1] / per_y[0] if per_y[0] else None
        if x is None or y is None:
            return None
        imagej = tiff.imagej_metadata or {}
        unit = tags["ResolutionUnit"].value if "ResolutionUnit" in tags else 2
        # Writers put 1 pixel per no unit when they record no size.
        if x == y == 1 and unit == 1 and "spacing" not in imagej and "unit" not in imagej:
            return None
        z = float(imagej.get("spacing", x))
        return (z,) * (ndim - 2) + (y, x)


def read_voxel_size(path: Union[str, os.PathLike]) -> Optional[Tuple[float, ...]]:
    """The voxel size a scan file records, one side per axis (z, y, x), or None.

    - TIFF: OME ``PhysicalSizeZ/Y/X``; else the X and Y resolution tags
      (pixels per unit, inverted) with ImageJ's ``spacing`` between slices
      (the X side when absent). Files without resolution tags give None.
    - Zarr: the array's ``voxel_size`` attribute, else its ``spacing`` (a
      porosity map's, as lithokit writes it).
    - .npy, raw, folders of TIFF slices and meshes record none: None.

    The unit is the file's own (ImageJ's ``unit``, OME's ``PhysicalSizeXUnit``,
    often µm); lithokit does not convert it. Pass the result as `voxel_size`.

    Raises
    ------
    FileNotFoundError
        No such file.
    ImportError
        The reader of the format is not installed.
    """
    path = pathlib.Path(path)
    if not path.exists():
        raise FileNotFoundError(f"path: no such file or folder: {str(path)!r}")
    kind = _kind(path)
    if kind == "tiff":
        return _tiff_voxel_size(path)
    if kind == "zarr":
        zarr = _import("zarr", "io", "reading Zarr stores")
        attributes = zarr.open(str(path), mode="r").attrs
        stored = attributes.get("voxel_size", attributes.get("spacing"))
        return tuple(float(side) for side in stored) if stored is not None else None
    return None
