"""Minkowski functionals of segmented images from exact counts of their
2×2×2 cell configurations (2×2 in 2-D): volume, surface area, integral of
mean curvature and Euler characteristic, for the whole image or as local
maps, in memory or on Dask."""

from __future__ import annotations

import itertools
import math
import os
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native
from ._checks import (
    check_integer_range,
    check_label_image,
    check_mask,
    check_phase,
    check_threads,
    check_voxel_size,
    is_dask_array,
    warn_absent_phase,
)
from ._results import length_unit, write_csv

__all__ = ["MinkowskiResult", "MinkowskiMap", "minkowski", "minkowski_map"]

_NAMES_3D = ("volume", "surface_area", "integral_mean_curvature", "euler_characteristic")
_DENSITIES = ("V_V", "S_V", "M_V", "chi_V")
_BOUNDARIES = ("closed", "window")


def _frozen(array: np.ndarray) -> np.ndarray:
    array.setflags(write=False)
    return array


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plotting needs matplotlib, which is not installed: pip install 'lithoscope[demo]'") from None
    return plt


@dataclass(frozen=True)
class MinkowskiResult:
    """Minkowski functionals of one phase, and the configuration counts they
    are made of (arrays are read-only).

    In 2-D ``volume`` is the area, ``surface_area`` the perimeter and
    ``integral_mean_curvature`` NaN; densities are then per unit area.
    Lengths are in the unit of ``voxel_size`` (voxels when it is 1).

    Attributes
    ----------
    volume : float
        The phase's volume (area in 2-D), length³ (length²).
    surface_area : float
        Its surface area (perimeter in 2-D), length² (length).
    integral_mean_curvature : float
        ∫ (k1 + k2)/2 dS over its surface, length; NaN in 2-D.
    euler_characteristic : float
        Components − tunnels + cavities (components − holes in 2-D); no unit.
    V_V, S_V, M_V, chi_V : float
        Each functional divided by ``sample_volume``: none, 1/length,
        1/length², 1/length³ (in 2-D per unit area).
    counts : numpy.ndarray of int64
        Cells per configuration: 256 classes in 3-D, 16 in 2-D; class index
        ``sum(2**(4*dz + 2*dy + dx))`` over the cell's corners (dz, dy, dx)
        in the phase (``2*dy + dx`` in 2-D).
    cells : int
        Cells counted, ``counts.sum()``.
    sample_volume : float
        What the densities divide by, length³ (length²): the image's (or the
        mask's) voxels with ``boundary="closed"``, the counted cells with
        ``boundary="window"``, times the voxel volume.
    connectivity : int
        The phase's connectivity (the rest takes the complementary one).
    boundary : str
        ``"closed"`` or ``"window"``.
    voxel_size : tuple of float
        The voxel's side along each axis (z, y, x), in the length unit.
    """

    volume: float
    surface_area: float
    integral_mean_curvature: float
    euler_characteristic: float
    V_V: float
    S_V: float
    M_V: float
    chi_V: float
    counts: np.ndarray
    cells: int
    sample_volume: float
    connectivity: int
    boundary: str
    voxel_size: Tuple[float, ...]

    @property
    def ndim(self) -> int:
        """2 or 3: the image's dimensions."""
        return 3 if self.counts.size == 256 else 2

    def table(self) -> Dict[str, np.ndarray]:
        """The columns name, value and density, one row per functional (2-D
        names in 2-D)."""
        if self.ndim == 3:
            names: Sequence[str] = _NAMES_3D
            fields: Sequence[str] = _NAMES_3D
            densities: Sequence[str] = _DENSITIES
        else:
            names = ("area", "perimeter", "euler_characteristic")
            fields = ("volume", "surface_area", "euler_characteristic")
            densities = ("V_V", "S_V", "chi_V")
        return {
            "name": np.array(names),
            "value": np.array([getattr(self, f) for f in fields], np.float64),
            "density": np.array([getattr(self, d) for d in densities], np.float64),
        }

    def to_csv(self, path: Union[str, os.PathLike]) -> None:
        """Writes :meth:`table` as CSV, numbers as the text that reads back to
        the same bits; ``"-"`` writes to standard output."""
        write_csv(path, self.table())

    def plot(self, ax: Any = None) -> Any:
        """Bar chart of the configuration counts (log scale) into `ax` (the
        current Axes when None); returns the Axes. Needs matplotlib."""
        if ax is None:
            ax = _pyplot().gca()
        present = np.flatnonzero(self.counts)
        ax.bar(present, self.counts[present], width=1.0)
        ax.set_yscale("log")
        ax.set_xlabel("configuration")
        ax.set_ylabel("cells")
        ax.set_title(f"χ = {self.euler_characteristic:g}, S_V = {self.S_V:.4g}")
        return ax


@dataclass(frozen=True)
class MinkowskiMap:
    """Window densities of the Minkowski functionals around every
    ``step``-th voxel (arrays are read-only, of shape ⌈shape / step⌉;
    NaN where a window holds no counted cell; ``M_V`` is None in 2-D).

    Attributes
    ----------
    V_V, S_V, M_V, chi_V : numpy.ndarray of float64 (dask arrays on Dask)
        Each functional of the window [c − half_size, c + half_size]
        (clipped to the image) measured with ``boundary="window"``, per unit
        volume of its counted cells: none, 1/length, 1/length², 1/length³
        (in 2-D per unit area), lengths in the unit of ``voxel_size``.
    half_size, step : int
        The window's half size and the points' spacing, in voxels.
    voxel_size : tuple of float
        The voxel's side along each axis (z, y, x).
    """

    V_V: Any
    S_V: Any
    M_V: Any
    chi_V: Any
    half_size: int
    step: int
    voxel_size: Tuple[float, ...]

    def _fields(self) -> List[str]:
        return [name for name in _DENSITIES if getattr(self, name) is not None]

    def coordinates(self) -> List[np.ndarray]:
        """The scan coordinates of the points along each axis (z, y, x), in
        the unit of ``voxel_size``: point i of an axis lies at voxel
        ``i * step``."""
        shape = np.shape(self.V_V)
        return [np.arange(n) * (self.step * side) for n, side in zip(shape, self.voxel_size)]

    def table(self) -> Dict[str, np.ndarray]:
        """One row per point: its scan coordinates (z, y, x; y, x in 2-D)
        and its densities."""
        axes = ("z", "y", "x")[3 - len(self.voxel_size):]
        grids = np.meshgrid(*self.coordinates(), indexing="ij")
        columns = {axis: grid.reshape(-1) for axis, grid in zip(axes, grids)}
        columns.update({name: np.asarray(getattr(self, name)).reshape(-1) for name in self._fields()})
        return columns

    def to_csv(self, path: Union[str, os.PathLike]) -> None:
        """Writes :meth:`table` as CSV; ``"-"`` writes to standard output."""
        write_csv(path, self.table())

    def save(self, path: Any) -> None:
        """Writes the maps to a ``.npz`` file, one array per density."""
        np.savez(path, **{name: np.asarray(getattr(self, name)) for name in self._fields()})

    def plot(self, ax: Any = None, field: str = "S_V", plane: Optional[int] = None) -> Any:
        """One density as an image with scan coordinates: plane `plane` of the
        points along z (the middle one when None) of a 3-D map, the 2-D map
        itself; into `ax` (the current Axes when None). Returns the Axes."""
        if field not in self._fields():
            raise ValueError(f"field must be one of {', '.join(self._fields())}, got {field!r}")
        if ax is None:
            ax = _pyplot().gca()
        values = np.asarray(getattr(self, field))
        where = ""
        if values.ndim == 3:
            plane = values.shape[0] // 2 if plane is None else check_integer_range(plane, 0, values.shape[0] - 1,
                                                                                  "plane")
            where = f" at z = {self.coordinates()[0][plane]:g}"
            values = values[plane]
        ys, xs = self.coordinates()[-2:]
        dy, dx = self.step * self.voxel_size[-2], self.step * self.voxel_size[-1]
        shown = ax.imshow(values, origin="upper", interpolation="nearest",
                          extent=(xs[0] - dx / 2, xs[-1] + dx / 2, ys[-1] + dy / 2, ys[0] - dy / 2))
        unit = length_unit(self.voxel_size)
        ax.figure.colorbar(shown, ax=ax, label=field)
        ax.set_xlabel(f"x ({unit})")
        ax.set_ylabel(f"y ({unit})")
        ax.set_title(f"{field}{where}, windows of {2 * self.half_size + 1} voxels")
        return ax


def _check_phases(phase: Any, dtype: np.dtype) -> Tuple[List[int], List[int]]:
    """(labels, occurring): every label of the phase, and those the dtype can hold."""
    labels = list(phase) if isinstance(phase, (list, tuple, np.ndarray)) else [phase]
    if not labels:
        raise ValueError("phase must name at least one label")
    checked = [check_phase(label, dtype) for label in labels]
    return [value for _, value in checked], [value for occurs, value in checked if occurs]


def _check_connectivity(connectivity: Any, ndim: int) -> int:
    if connectivity is None:
        return 26 if ndim == 3 else 8
    allowed = (6, 26) if ndim == 3 else (4, 8)
    value = check_integer_range(connectivity, 0, 26, "connectivity")
    if value not in allowed:
        raise ValueError(f"connectivity must be {allowed[0]} or {allowed[1]} for a {ndim}-D image, got {value}")
    return value


def _check_boundary(boundary: Any) -> str:
    if boundary not in _BOUNDARIES:
        raise ValueError(f"boundary must be 'closed' or 'window', got {boundary!r}")
    return str(boundary)


def _cell_range(shape: Tuple[int, ...], closed: bool) -> Tuple[List[int], List[int]]:
    """First corners of the counted cells of a whole image."""
    if closed:
        return [-1] * len(shape), list(shape)
    return [0] * len(shape), [max(n - 1, 0) for n in shape]


def _result(
    counts: np.ndarray,
    ndim: int,
    connectivity: int,
    voxel_size: Tuple[float, ...],
    boundary: str,
    sample_voxels: int,
    phase_labels: List[int],
    masked: bool,
) -> MinkowskiResult:
    cells = int(counts.sum())
    volume_cells = sample_voxels if boundary == "closed" else cells
    values, densities = _native.minkowski_functionals(counts, ndim, connectivity, list(voxel_size), volume_cells)
    if ndim == 2:
        values = (values[0], values[1], math.nan, values[2])
        densities = (densities[0], densities[1], math.nan, densities[2])
    # Class 0 is the one configuration without a corner in the phase.
    if not np.any(counts[1:]):
        if len(phase_labels) == 1:
            warn_absent_phase(phase_labels[0], masked, stacklevel=4)
        else:
            where = "image inside mask" if masked else "image"
            warnings.warn(
                f"no phase {phase_labels} occurs in a counted cell of {where}; every functional is 0",
                RuntimeWarning,
                stacklevel=4,
            )
    return MinkowskiResult(
        volume=values[0],
        surface_area=values[1],
        integral_mean_curvature=values[2],
        euler_characteristic=values[3],
        V_V=densities[0],
        S_V=densities[1],
        M_V=densities[2],
        chi_V=densities[3],
        counts=_frozen(counts),
        cells=cells,
        sample_volume=volume_cells * math.prod(voxel_size),
        connectivity=connectivity,
        boundary=boundary,
        voxel_size=voxel_size,
    )


def minkowski(
    image: Any,
    phase: Union[int, Sequence[int]] = 1,
    *,
    mask: Optional[Any] = None,
    voxel_size: Any = 1.0,
    connectivity: Optional[int] = None,
    boundary: str = "closed",
    threads: int = 0,
) -> MinkowskiResult:
    """Minkowski functionals of one phase, from exact configuration counts.

    Every 2×2×2 cell of voxels (2×2 in 2-D) is classified by which of its
    corners lie in the phase; the 256 (16) counts are exact, and each
    functional is a fixed sum over them:

    - volume: the phase's voxels, exactly (each cell holds an eighth of
      each corner);
    - surface area: the discrete Crofton formula over the 13 lattice steps
      d = (i h_z, j h_y, k h_x), i, j, k in {−1, 0, 1} (h the voxel's
      sides), S = 2 Σ w_d T_d V / |d|: T_d the voxel pairs (x, x + d) of
      which exactly one is in the phase, V / |d| the area each line along d
      takes (V the voxel's volume), w_d the solid angle of d's Voronoi cell
      among the 26 normalised steps ±d over 2π (for cubic voxels: axes
      0.0915558, face diagonals 0.0739613, body diagonals 0.0703913); in
      2-D L = π/2 · Σ w_d T_d A / |d| over the 4 steps, w_d the arc of d's
      Voronoi cell among the 8 steps ±d over π (¼ each for square pixels);
    - integral of mean curvature M = ∫ (k1 + k2)/2 dS (4πr for a ball): the
      Crofton formula M = 2π Σ w'_m Σ_planes χ(section) / |m/h| over the 13
      families of lattice planes (the faces, diagonal rectangles and corner
      triangles of the cells): their normals are the reciprocal steps m/h =
      (i/h_z, j/h_y, k/h_x), the planes 1/|m/h| apart, w'_m the Voronoi
      share of m/h among the 26 normalised reciprocal steps (in-plane
      connectivity 4 with 6, 8 with 26);
    - Euler characteristic: exact for the chosen connectivity of the phase,
      the rest taking the complementary one.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D, or dask.array.Array
        Labels, read in place (any strides).
    phase : int or sequence of int, default 1
        The label(s) counted as the phase.
    mask : array_like of bool, optional
        True inside the sample. With ``boundary="window"`` only cells wholly
        inside the mask count; with ``"closed"`` voxels outside it are
        background. Densities are per unit volume of the mask (closed) or of
        the counted cells (window).
    voxel_size : float or sequence of float, default 1.0
        The voxel's side, or one side per axis (z, y, x); results are in its
        unit. Volume and Euler characteristic do not depend on the shape of
        the voxel; the Crofton sums follow the lattice's steps. Their mean
        over orientations is exact (a ball converges at any spacing), but a
        plane's estimate depends on its normal: from 0.93 to 1.02 of the
        truth for cubic voxels, 0.84 to 1.10 for sides 1 : 0.7 : 0.4, so a
        surface with a preferred orientation, sampled anisotropically,
        keeps a bias of a few percent at any resolution.
    connectivity : int, optional
        The phase's connectivity: 26 (default) or 6 in 3-D, 8 (default) or 4
        in 2-D; the rest takes the complementary one (6/26, 4/8).
    boundary : {"closed", "window"}, default "closed"
        ``"closed"``: the phase is closed at the image border (the image as
        if padded with background, as ``skimage.measure.euler_number`` does);
        ``"window"``: the image is an observation window of a larger medium,
        only cells wholly inside it count and the densities carry no edge
        bias.
    threads : int, default 0
        Threads to count on; 0 uses every core. Results never depend on it.

    Returns
    -------
    MinkowskiResult

    Raises
    ------
    TypeError
        For a float image, a mask that is not bool, a non-integer phase,
        connectivity or thread count, or a voxel_size that is not numbers.
    ValueError
        For an image that is not 2-D or 3-D, a mask of another shape, an
        unknown boundary or connectivity, a negative thread count, or a
        voxel_size that is not positive and finite or not one per axis.

    Warns
    -----
    RuntimeWarning
        When no voxel of the phase lies in a counted cell.

    Notes
    -----
    quantimpy's ``minkowski.functionals`` reports, for the same cells as
    ``boundary="window"``, V, S/8, M/(2π²) and 3χ/(4π) (Mecke's
    normalisation). Extra memory is a few rows of bytes per thread.
    """
    dask = is_dask_array(image)
    image, mask = _checked_image(image, mask)
    threads = check_threads(threads)
    labels, occurring = _check_phases(phase, image.dtype)
    connectivity = _check_connectivity(connectivity, image.ndim)
    size = check_voxel_size(voxel_size, image.ndim)
    boundary = _check_boundary(boundary)
    form = _dask_counts if dask else _memory_counts
    counts, sample_voxels = form(image, mask, occurring, boundary == "closed", threads)
    return _result(counts, image.ndim, connectivity, size, boundary, sample_voxels, labels, mask is not None)


def _checked_image(image: Any, mask: Any) -> Tuple[Any, Any]:
    """The image and mask checked, in memory or on Dask (a mask on Dask, or
    beside a Dask image, as a Dask array of the image's chunks)."""
    if is_dask_array(image):
        _check_dask_image(image)
        return image, _dask_mask(mask, image)
    image = check_label_image(image)
    if is_dask_array(mask):
        mask = mask.compute()
    return image, check_mask(mask, image.shape)


def _memory_counts(image: np.ndarray, mask: Optional[np.ndarray], phases: List[int], closed: bool, threads: int):
    """(counts, sample voxels) of an image in memory."""
    lo, hi = _cell_range(image.shape, closed)
    counts = _native.cell_counts(image, mask, phases, not closed, lo, hi, threads)
    sample_voxels = int(np.count_nonzero(mask)) if mask is not None else int(image.size)
    return counts, sample_voxels


def minkowski_map(
    image: Any,
    half_size: int,
    step: int = 1,
    *,
    phase: Union[int, Sequence[int]] = 1,
    mask: Optional[Any] = None,
    voxel_size: Any = 1.0,
    connectivity: Optional[int] = None,
    threads: int = 0,
) -> MinkowskiMap:
    """Local densities of the Minkowski functionals in a window around every
    ``step``-th voxel.

    The window around voxel c is the cube [c − half_size, c + half_size]
    clipped to the image; its densities equal those of
    ``minkowski(crop, boundary="window")`` for that crop (and the mask's
    crop). Running sums of the cells' features give every window at a cost
    per point independent of half_size.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D, or dask.array.Array
        Labels, read in place.
    half_size : int
        The window's half size in voxels, ≥ 0.
    step : int, default 1
        Spacing of the points, ≥ 1: the map has shape ⌈shape / step⌉.
    phase, mask, voxel_size, connectivity, threads
        As for `minkowski`.

    Returns
    -------
    MinkowskiMap

    Raises
    ------
    TypeError, ValueError
        As for `minkowski`, and for a half_size or step that is not an
        integer or out of range.
    """
    dask = is_dask_array(image)
    image, mask = _checked_image(image, mask)
    shape = tuple(int(n) for n in image.shape)
    ndim = len(shape)
    half_size = check_integer_range(half_size, 0, 2**40, "half_size")
    step = check_integer_range(step, 1, max(shape), "step")
    threads = check_threads(threads)
    _, occurring = _check_phases(phase, image.dtype)
    connectivity = _check_connectivity(connectivity, ndim)
    size = check_voxel_size(voxel_size, ndim)
    if dask:
        maps = _map_dask(image, mask, occurring, connectivity, half_size, step, size, threads)
    else:
        native = _native.minkowski_map(image, mask, occurring, connectivity, half_size, step, None, None, list(size),
                                       threads)
        maps = [_frozen(m) for m in native]
    if ndim == 2:
        maps = [maps[0], maps[1], None, maps[2]]
    return MinkowskiMap(
        V_V=maps[0], S_V=maps[1], M_V=maps[2], chi_V=maps[3], half_size=half_size, step=step, voxel_size=size
    )


# Dask: each cell is counted in the block that holds its first corner, the
# block read with one more voxel on the high side of each axis.


def _check_dask_image(image: Any) -> None:
    if np.dtype(image.dtype).kind not in "biu":
        raise TypeError(f"image must be an integer or bool array of labels, got dtype {image.dtype}")
    if image.ndim not in (2, 3):
        raise ValueError(f"image must be a 2-D or 3-D array, got shape {tuple(image.shape)}")
    if image.size == 0:
        raise ValueError(f"image must not be empty, got shape {tuple(image.shape)}")


def _dask_mask(mask: Any, image: Any) -> Any:
    import dask.array as da

    if mask is None:
        return None
    if not is_dask_array(mask):
        mask = check_mask(mask, tuple(image.shape))
    elif mask.dtype != np.bool_:
        raise TypeError(f"mask must be a bool array (True inside the sample), got dtype {mask.dtype}")
    elif tuple(mask.shape) != tuple(image.shape):
        raise ValueError(f"mask must have the image's shape {tuple(image.shape)}, got shape {tuple(mask.shape)}")
    return da.asarray(mask).rechunk(image.chunks)


def _product(spans: List[List[Tuple[int, int]]]) -> List[Tuple[Tuple[int, int], ...]]:
    return [tuple((int(a), int(b)) for a, b in combination) for combination in itertools.product(*spans)]


def _block_counts(block: np.ndarray, mask: Optional[np.ndarray], phases: List[int], window: bool, lo, hi, threads):
    return _native.cell_counts(np.ascontiguousarray(block), mask, phases, window, lo, hi, threads)


def _tree_sum(parts: List[Any]) -> Any:
    import dask

    while len(parts) > 1:
        parts = [
            dask.delayed(np.add)(*parts[k : k + 2]) if k + 1 < len(parts) else parts[k]
            for k in range(0, len(parts), 2)
        ]
    return parts[0]


def _dask_counts(image: Any, mask: Any, phases: List[int], closed: bool, threads: int):
    """(counts, sample voxels) of an image on Dask, summed over its blocks."""
    import dask

    shape = tuple(int(n) for n in image.shape)
    parts = []
    for spans in _product([list(zip(np.cumsum((0,) + c)[:-1], np.cumsum(c))) for c in image.chunks]):
        region = tuple(slice(a, min(b + 1, n)) for (a, b), n in zip(spans, shape))
        lo = [-1 if closed and a == 0 else 0 for a, _ in spans]
        hi = [b - a if b < n or closed else b - a - 1 for (a, b), n in zip(spans, shape)]
        block_mask = None if mask is None else mask[region]
        parts.append(dask.delayed(_block_counts)(image[region], block_mask, phases, not closed, lo, hi, threads))
    voxels = mask.sum() if mask is not None else int(np.prod(shape))
    counts, sample_voxels = dask.compute(_tree_sum(parts), voxels)
    return np.asarray(counts, np.int64), int(sample_voxels)


def _block_map(block, mask, phases, connectivity, half_size, step, origin, count, voxel_size, threads):
    return _native.minkowski_map(
        np.ascontiguousarray(block), mask, phases, connectivity, half_size, step, origin, count, list(voxel_size),
        threads,
    )


def _map_dask(image, mask, phases, connectivity, half_size, step, voxel_size, threads) -> List[Any]:
    """Each block of the image gives the map's points inside it, read with
    half_size voxels more on every side."""
    import dask
    import dask.array as da

    shape = tuple(int(n) for n in image.shape)
    functionals = 4 if image.ndim == 3 else 3
    pieces: dict = {}
    index_spans = [list(enumerate(zip(np.cumsum((0,) + c)[:-1], np.cumsum(c)))) for c in image.chunks]
    for combination in itertools.product(*index_spans):
        index = tuple(i for i, _ in combination)
        spans = [(int(a), int(b)) for _, (a, b) in combination]
        first = [-(-a // step) for a, _ in spans]
        count = [max(0, -(-b // step) - f) for f, (_, b) in zip(first, spans)]
        if 0 in count:
            continue
        region = tuple(slice(max(0, a - half_size), min(n, b + half_size)) for (a, b), n in zip(spans, shape))
        origin = [f * step - r.start for f, r in zip(first, region)]
        block_mask = None if mask is None else mask[region]
        maps = dask.delayed(_block_map, nout=functionals)(
            image[region], block_mask, phases, connectivity, half_size, step, origin, count, voxel_size, threads
        )
        pieces[index] = [da.from_delayed(maps[k], tuple(count), np.float64) for k in range(functionals)]
    grid = [sorted({key[a] for key in pieces}) for a in range(image.ndim)]

    def nest(k: int, prefix: Tuple[int, ...]) -> Any:
        axis = len(prefix)
        if axis == image.ndim:
            return pieces[prefix][k]
        return [nest(k, prefix + (i,)) for i in grid[axis]]

    return [da.block(nest(k, ())) for k in range(functionals)]
