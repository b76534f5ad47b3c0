"""Exact two-point statistics of segmented images: the two-point probability
S2 and the cluster function C2 (radial, along one axis or a lattice
direction), the lineal-path function and chord lengths, counted over every
voxel pair inside the image and an optional mask.

Each function checks its arguments once, then counts an in-memory image with
one native call, or a Dask image block by block (the ``_on_dask`` forms, on
the block engine): the blocks' counts add up to the in-memory call's, bit for
bit, and the function makes the same result of either.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from typing import Any, Callable, ClassVar, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native
from ._blocks import Block, block_threads, count_blocks, count_chords, dask_array, known_chunks
from ._checks import (
    check_axis,
    check_block,
    check_connectivity,
    check_direction,
    check_flag,
    check_distance,
    check_labels_and_mask,
    check_threads,
    check_voxel_size,
    in_voxels,
    is_dask_array,
    select_phase,
    warn_absent_phase,
)
from ._results import Curve, length_unit

__all__ = ["TwoPointResult", "LinealPathResult", "ChordLengthResult", "two_point_probability", "cluster_probability",
           "lineal_path", "chord_lengths"]


def _frozen(array: np.ndarray) -> np.ndarray:
    array.setflags(write=False)
    return array


def _ratio(numerator: np.ndarray, denominator: np.ndarray) -> np.ndarray:
    ratio = np.full(numerator.shape, np.nan)
    np.divide(numerator, denominator, out=ratio, where=denominator != 0)
    return ratio


def _checked(image: Any, phase: Any, mask: Optional[Any], threads: int, voxel_size: Any) -> tuple:
    """The arguments every statistic here takes, checked in one order (image,
    mask, threads, phase, voxel size), the phase as the native calls take it:
    the image reduced to one label (see ``select_phase``), whether it can
    occur in the image, its value, and the labels given. A Dask image and its
    mask come back as they were given."""
    if is_dask_array(image):
        known_chunks(image)
        if is_dask_array(mask):
            known_chunks(mask, "mask")
    image, mask = check_labels_and_mask(image, mask)
    threads = check_threads(threads)
    image, value, occurs, labels = select_phase(image, phase)
    sides = check_voxel_size(voxel_size, image.ndim)
    return image, mask, threads, occurs, value, labels, sides


@dataclass(frozen=True)
class TwoPointResult(Curve):
    """Two-point probability per distance row (arrays are read-only).

    Iterates as ``(distance, probability)``, so ``plt.plot(*result)`` draws
    it; :meth:`plot` draws it with the φ and φ² guides, :meth:`to_csv`
    writes its table.

    Attributes
    ----------
    distance : numpy.ndarray of float64
        The row's distance in the unit of `voxel_size` (voxels by default):
        for radial rows of cubic voxels the exact length of its offsets in
        voxels (rounded to float32 as ``lithoscope`` rounds it) times the
        side, of anisotropic voxels their physical length rounded to float32;
        the lag times the voxel side along the axis for rows along an axis.
    probability : numpy.ndarray of float64
        ``phase_pairs / pairs``; NaN where ``pairs`` is 0.
    pairs : numpy.ndarray of int64
        Ordered voxel pairs (x, x + d), d among the row's offsets, with both
        voxels inside the image and the mask.
    phase_pairs : numpy.ndarray of int64
        Those of the pairs with both voxels in the phase (for C2: in the same
        connected cluster of the phase).
    voxel_size : tuple of float
        The voxel's side along each axis the distances are measured with.
    statistic : str
        ``"S2"`` or ``"C2"``, for the plot and the table.
    phase_fraction : float or None
        φ when the rows do not start with distance 0 alone (a binned result);
        None: φ is the first row's probability.
    """

    distance: np.ndarray
    probability: np.ndarray
    pairs: np.ndarray
    phase_pairs: np.ndarray
    voxel_size: Tuple[float, ...] = (1.0, 1.0, 1.0)
    statistic: str = "S2"
    phase_fraction: Optional[float] = None

    @property
    def porosity(self) -> float:
        """The phase fraction φ inside the image and the mask: S2 (and C2) at distance 0."""
        return float(self.probability[0]) if self.phase_fraction is None else self.phase_fraction

    @property
    def normalised(self) -> np.ndarray:
        """``probability / φ``: the probability that x + r is in the phase (in
        x's cluster, for C2) given that x is; 1 at r = 0, φ far away for S2."""
        phi = self.porosity
        return _frozen(self.probability / phi if phi else np.full(self.probability.shape, np.nan))

    def binned(self, edges: Any) -> "TwoPointResult":
        """The rows pooled into distance bins, exactly.

        Parameters
        ----------
        edges : sequence of float
            Increasing bin edges in the unit of `distance`: bin i holds the rows
            with ``edges[i] <= distance < edges[i + 1]``, the last bin also its
            right edge (as ``numpy.histogram``); rows outside every bin are left out.

        Returns
        -------
        TwoPointResult
            One row per bin: `distance` the bin's centre, `pairs` and
            `phase_pairs` the sums of its rows' counts (0 for a bin without
            rows, whose probability is NaN), φ kept from this result.

        Raises
        ------
        ValueError
            For fewer than two edges, or edges that are not finite and increasing.
        """
        edges = np.asarray(edges, dtype=np.float64)
        if edges.ndim != 1 or len(edges) < 2 or not np.all(np.isfinite(edges)) or np.any(np.diff(edges) <= 0):
            raise ValueError(f"edges must be at least two finite, increasing distances, got {edges.tolist()!r}")
        at = np.searchsorted(edges, self.distance, side="right") - 1
        at[self.distance == edges[-1]] = len(edges) - 2
        kept = (at >= 0) & (at < len(edges) - 1)
        bins = len(edges) - 1
        pairs = np.zeros(bins, np.int64)
        np.add.at(pairs, at[kept], self.pairs[kept])
        phase_pairs = np.zeros(bins, np.int64)
        np.add.at(phase_pairs, at[kept], self.phase_pairs[kept])
        return TwoPointResult(distance=_frozen((edges[:-1] + edges[1:]) / 2),
                              probability=_frozen(_ratio(phase_pairs, pairs)), pairs=_frozen(pairs),
                              phase_pairs=_frozen(phase_pairs), voxel_size=self.voxel_size, statistic=self.statistic,
                              phase_fraction=self.porosity)

    def labels(self) -> Tuple[str, str]:
        return f"distance r ({length_unit(self.voxel_size)})", f"{self.statistic}(r)"

    def _draw(self, ax: Any) -> None:
        ax.plot(*self, "o-", markersize=3, label=f"{self.statistic}(r)")
        phi = self.porosity
        if np.isfinite(phi):
            ax.axhline(phi, color="0.4", linestyle="--", linewidth=1, label=f"φ = {phi:.4g} (r = 0)")
            ax.axhline(phi * phi, color="0.4", linestyle=":", linewidth=1, label=f"φ² = {phi * phi:.4g} (r → ∞)")
        ax.legend(loc="upper right", fontsize="small")


@dataclass(frozen=True)
class LinealPathResult(Curve):
    """Lineal-path function per segment length (arrays are read-only).

    Iterates as ``(distance, probability)``; :meth:`plot` draws it on a
    logarithmic probability axis, :meth:`to_csv` writes its table.

    Attributes
    ----------
    distance : numpy.ndarray of float64
        r times the voxel side along the axis, r = 0, 1, …: the segment spans
        r + 1 consecutive voxels.
    probability : numpy.ndarray of float64
        ``phase_segments / segments``; NaN where ``segments`` is 0.
    segments : numpy.ndarray of int64
        Segments of r + 1 voxels along the axis with every voxel inside the
        image and the mask.
    phase_segments : numpy.ndarray of int64
        Those of the segments lying entirely in the phase.
    voxel_size : tuple of float
        The voxel's side along each axis.
    """

    distance: np.ndarray
    probability: np.ndarray
    segments: np.ndarray
    phase_segments: np.ndarray
    voxel_size: Tuple[float, ...] = (1.0, 1.0, 1.0)

    def labels(self) -> Tuple[str, str]:
        return f"segment length r ({length_unit(self.voxel_size)})", "L(r)"

    def _draw(self, ax: Any) -> None:
        ax.semilogy(*self, "o-", markersize=3)


@dataclass(frozen=True)
class ChordLengthResult(Curve):
    """Histogram of chord lengths (arrays are read-only).

    Iterates as ``(length, count)``; as an array (``np.asarray(result)``) it
    is the histogram `count`. :meth:`plot` draws the histogram with the mean
    chord length, :meth:`to_csv` writes its table.

    Attributes
    ----------
    length : numpy.ndarray of float64
        L times the voxel side along the axis (the length of one step along
        a direction), for L = 0 … the longest chord the lines allow.
    count : numpy.ndarray of int64
        Chords of exactly L voxels (entry 0 is always 0).
    voxel_size : tuple of float
        The voxel's side along each axis.
    """

    length: np.ndarray
    count: np.ndarray
    voxel_size: Tuple[float, ...] = (1.0, 1.0, 1.0)
    _x: ClassVar[str] = "length"
    _y: ClassVar[str] = "count"

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        return self.count if dtype is None else self.count.astype(dtype)

    def __len__(self) -> int:
        return len(self.count)

    @property
    def total(self) -> int:
        """The number of chords counted."""
        return int(self.count.sum())

    @property
    def mean(self) -> float:
        """The mean chord length, in the unit of `length`; NaN without chords."""
        total = self.total
        return float(np.dot(self.length, self.count) / total) if total else math.nan

    @property
    def mean_chord_length(self) -> float:
        """The mean chord length (as `mean`), in the unit of `length`; NaN without chords."""
        return self.mean

    def labels(self) -> Tuple[str, str]:
        return f"chord length ({length_unit(self.voxel_size)})", "chords"

    def _draw(self, ax: Any) -> None:
        step = self.length[1] - self.length[0] if len(self.length) > 1 else 1.0
        ax.bar(self.length, self.count, width=step)
        ax.set_yscale("log")
        counted = np.flatnonzero(self.count)
        ax.set_xlim(0, self.length[counted[-1]] + step if len(counted) else self.length[-1] + step)
        if self.total:
            ax.axvline(self.mean, color="C3", linestyle="--", label=f"mean {self.mean:.4g}")
            ax.legend(loc="upper right", fontsize="small")


def _checked_distance(max_distance: Any, axis: Optional[int], shape: Tuple[int, ...],
                      sides: Tuple[float, ...]) -> Tuple[int, float, Optional[Tuple[float, ...]], float]:
    """(native axis (−1: radial), max_distance as the native call takes it,
    the voxel sides it takes (None: rows in voxels), the factor from its
    distances to the voxel size's unit) of a two-point call."""
    if axis is None:
        anisotropic = len(set(sides)) > 1
        # The diagonal's length rounded to float32, as every row's distance is.
        lengths = [(n - 1) * (side if anisotropic else 1.0) for n, side in zip(shape, sides)]
        diagonal = float(np.float32(math.pow(float(sum(length ** 2 for length in lengths)), 0.5)))
        if anisotropic:
            checked = check_distance(max_distance, diagonal, "the length of the image's diagonal")
            return -1, checked, sides, 1.0
        checked = check_distance(max_distance, diagonal * sides[0], "the length of the image's diagonal")
        return -1, min(in_voxels(checked, sides[0]), diagonal), None, sides[0]
    native_axis = check_axis(axis, len(shape))
    side = sides[native_axis]
    limit = float(shape[native_axis] - 1) * side
    checked = check_distance(max_distance, limit, f"the image's extent along axis {native_axis} minus one voxel")
    return native_axis, min(in_voxels(checked, side), float(shape[native_axis] - 1)), None, side


def two_point_probability(
    image: Any,
    phase: int = 1,
    max_distance: float = 10.0,
    *,
    mask: Optional[Any] = None,
    axis: Optional[Union[int, Sequence[int]]] = None,
    voxel_size: Any = 1.0,
    threads: int = 0,
    periodic: bool = False,
    second_phase: Any = None,
) -> TwoPointResult:
    """Two-point probability S2 of one phase of a label image, counted exactly.

    For each row, every ordered voxel pair (x, x + d) with d among the row's
    offsets and both voxels inside the image (and the mask) is counted; S2 is
    the fraction of those pairs with both voxels in the phase. Each row is
    normalised by its own pair count, so every voxel of the image takes part
    at every distance, and a mask (a cylindrical core in its box, a region to
    ignore) removes its voxels from pairs and phase pairs alike.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D
        Labels; the measured phase is ``image == phase``. Read in place (any
        strides), never converted to floats or copied (one bool copy when
        `phase` names several labels).
    phase : int or sequence of int, default 1
        The label of the measured phase, or several labels counted as one
        phase.
    max_distance : float, default 10.0
        The largest distance reported, in the unit of `voxel_size`: radial
        rows up to and including it, lags 0 … floor(max_distance / side)
        along an axis.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample, of the image's shape.
    axis : int or sequence of int, optional
        None: radial, one row per exact distance shell, i.e. every distinct
        length (rounded to float32) of an integer offset that fits in the
        image, up to max_distance; with anisotropic voxels, every distinct
        physical length (rounded to float32) instead, each offset counted in
        the row of its own length. 0, 1 (or 2): offsets along that axis only,
        both directions. A lattice direction, one component in {-1, 0, 1}
        per axis (a direction and its opposite are the same): the pairs
        (x, x ± k·d), at distance k times the direction's physical length
        (not with `second_phase`).
    voxel_size : float or sequence of float, default 1.0
        The voxel's side, or one side per axis, in the caller's length unit;
        distances in and out are in that unit.
    threads : int, default 0
        Threads to count on; 0 uses every core. The counts never depend on it.
    periodic : bool, default False
        True: the image is one period of a periodic medium, and every pair
        wraps around it: the partner of x at offset d is x + d taken modulo
        the image's shape, so every voxel has a partner at every offset and
        ``pairs`` is the voxel count times the row's offsets. The offsets of
        a row are the same as without wrapping (each component shorter than
        the image along its axis). A mask is refused: a region cut out of a
        periodic medium is not periodic.
    second_phase : int or sequence of int, optional
        The cross-phase probability S2ᵢⱼ: ``phase_pairs`` counts the ordered
        pairs (x, x + d) with x in `phase` and x + d in `second_phase` (a
        label, or several counted as one), over every offset of the row, so
        that radial and axis rows are symmetric. None (the default) is
        `phase` itself.

    Returns
    -------
    TwoPointResult
        ``distance``, ``probability``, ``pairs`` and ``phase_pairs`` per row.

    Raises
    ------
    TypeError
        For a float image, a mask that is neither bool nor integer, a
        non-integer phase, axis or thread count, or a max_distance or
        voxel_size that is not a number.
    ValueError
        For an image that looks unsegmented (more than 256 distinct values),
        is not 2-D or 3-D, a mask of another shape, an axis outside 0 …
        ndim − 1, a negative thread count, a max_distance that is negative
        or reaches beyond the image, or a mask with periodic=True.

    Warns
    -----
    RuntimeWarning
        When no voxel of the phase (or of the second phase) lies inside the
        image (and the mask).

    Notes
    -----
    The phase and the mask are packed into bit planes (one bit per voxel
    each). Rows of few offsets are counted offset by offset by popcounts;
    rows of many (radial rows at large distances) by exact number-theoretic
    transforms, whichever is estimated to be faster for the call; periodic
    pairs always by transforms. Both give the same integers. The transforms
    take at most about twice the image's size as float32 in extra memory
    (the frequencies are taken in classes when the whole transform would
    not fit); the popcounts a few MiB of tables.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> image = (np.random.default_rng(0).random((64, 64, 64)) < 0.3).astype(np.uint8)
    >>> s2 = lithokit.two_point_probability(image, phase=1, max_distance=5)
    >>> s2.distance[:4]
    array([0.        , 1.        , 1.41421354, 1.73205078])
    """
    given = image
    image, mask, threads, occurs, value, labels, sides = _checked(image, phase, mask, threads, voxel_size)
    periodic = _checked_periodic(periodic, mask)
    axis = None if axis is None else check_direction(axis, image.ndim)
    if isinstance(axis, tuple):
        if second_phase is not None:
            raise ValueError("second_phase is counted over radial rows or rows along an axis, not along a lattice "
                             f"direction; got axis={axis}: pass axis=None or an axis number")
        return _two_point_along(image, mask, threads, occurs, value, labels, sides, axis, max_distance, periodic)
    native_axis, distance, native_sides, scale = _checked_distance(max_distance, axis, image.shape, sides)
    if second_phase is not None:
        distances, phase_pairs, pairs, absent = _cross_pair_counts(given, phase, second_phase, mask, native_axis,
                                                                   distance, native_sides, threads, periodic)
        for every in absent:
            warn_absent_phase(every, mask is not None)
    else:
        if is_dask_array(image):
            distances, phase_pairs, pairs = _pair_counts_on_dask(image, mask, value, occurs, native_axis, distance,
                                                                 native_sides, threads, periodic)
        else:
            distances, phase_pairs, pairs = _native.pair_counts(
                image, mask, value, occurs, native_axis, distance, None, threads, native_sides, periodic=periodic
            )
        if phase_pairs[0] == 0:
            warn_absent_phase(labels, mask is not None)
    return TwoPointResult(
        distance=_frozen(distances * scale if scale != 1.0 else distances),
        probability=_frozen(_ratio(phase_pairs, pairs)),
        pairs=_frozen(pairs),
        phase_pairs=_frozen(phase_pairs),
        voxel_size=sides,
    )


def _unit(axis: int, ndim: int) -> Tuple[int, ...]:
    return tuple(int(a == axis) for a in range(ndim))


def _step(direction: Tuple[int, ...], sides: Tuple[float, ...]) -> float:
    """The physical length of one step along a lattice direction."""
    moving = [side for c, side in zip(direction, sides) if c]
    return moving[0] if len(moving) == 1 else math.sqrt(sum(side * side for side in moving))


def _checked_lag(max_distance: Any, shape: Tuple[int, ...], direction: Tuple[int, ...],
                 sides: Tuple[float, ...]) -> Tuple[int, float]:
    """(the largest lag along the direction, the length of one step) of a
    call along a lattice direction: lags reach at most one voxel short of the
    longest line."""
    moving = [a for a, c in enumerate(direction) if c]
    longest = min(shape[a] for a in moving)
    step = _step(direction, sides)
    limit = float(longest - 1) if step == 1.0 else (longest - 1) * step
    text = (f"the image's extent along axis {moving[0]} minus one voxel" if len(moving) == 1
            else f"the longest line along direction {direction} minus one step")
    checked = check_distance(max_distance, limit, text)
    return min(int(math.floor(in_voxels(checked, step))), longest - 1), step


def _selected(image: Any, mask: Optional[Any], value: int, occurs: bool) -> Any:
    """Where the phase lies inside the mask, as bools (a Dask image block by block)."""
    if occurs:
        selected = image == value
    elif is_dask_array(image):
        selected = dask_array().zeros(image.shape, bool, chunks=image.chunks)
    else:
        selected = np.zeros(image.shape, bool)
    return selected if mask is None else selected & mask


def _two_point_along(image: Any, mask: Optional[Any], threads: int, occurs: bool, value: int,
                     labels: Tuple[int, ...], sides: Tuple[float, ...], direction: Tuple[int, ...],
                     max_distance: Any, periodic: bool) -> TwoPointResult:
    """S2 of the pairs (x, x ± k·d) along a lattice direction d, counted
    directly; with `periodic`, x + k·d wraps around the image."""
    lag, step = _checked_lag(max_distance, image.shape, direction, sides)
    selected = _selected(image, mask, value, occurs)
    if is_dask_array(image):
        _, phase_pairs, pairs = _label_pairs_on_dask(selected, mask, direction, lag, None, periodic, threads)
    else:
        shape = list(image.shape)
        _, phase_pairs = _native.label_pair_counts(selected, shape, list(direction), lag, None, periodic, None,
                                                   threads)
        _, pairs = _native.label_pair_counts(mask, shape, list(direction), lag, None, periodic, None, threads)
    if phase_pairs[0] == 0:
        warn_absent_phase(labels, mask is not None, stacklevel=4)
    return TwoPointResult(distance=_frozen(np.arange(lag + 1, dtype=np.float64) * step),
                          probability=_frozen(_ratio(phase_pairs, pairs)), pairs=_frozen(pairs),
                          phase_pairs=_frozen(phase_pairs), voxel_size=sides)


def _scipy_ndimage() -> Any:
    try:
        from scipy import ndimage
    except ImportError as error:
        raise ImportError('cluster_probability labels clusters with scipy: pip install "lithoscope[cluster]"') \
            from error
    return ndimage


def _face_layers(components: Any) -> list:
    """Per axis, the last and the first layer of the labels along it: the
    voxels that touch across that face when the image wraps around."""
    layers = []
    for axis in range(components.ndim):
        for layer in (slice(-1, None), slice(0, 1)):
            layers.append(components[tuple(layer if a == axis else slice(None) for a in range(components.ndim))])
    return layers


def _wrapped_labels(layers: Sequence[np.ndarray], count: int, rank: int) -> np.ndarray:
    """The relabelling (indexed by label) that merges the clusters touching
    across the image's faces when it wraps around (`layers` as
    ``_face_layers`` gives them); 0 stays 0."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    ndim = layers[0].ndim
    neighbours = np.argwhere(_scipy_ndimage().generate_binary_structure(ndim, rank)) - 1
    first, second = [], []
    for axis in range(ndim):
        # The two layers side by side, grown by one wrapped voxel along the
        # other axes, so that each neighbour across the face is one slice.
        slab = np.concatenate([np.asarray(layers[2 * axis]), np.asarray(layers[2 * axis + 1])], axis=axis)
        slab = np.pad(slab, [(0, 0) if a == axis else (1, 1) for a in range(ndim)], mode="wrap")
        inner = tuple(slice(0, 1) if a == axis else slice(1, -1) for a in range(ndim))
        for offset in neighbours[neighbours[:, axis] == 1]:
            across = tuple(slice(1, 2) if a == axis else slice(1 + offset[a], slab.shape[a] - 1 + offset[a])
                           for a in range(ndim))
            u, v = slab[inner].ravel(), slab[across].ravel()
            touching = (u != 0) & (v != 0) & (u != v)
            first.append(u[touching])
            second.append(v[touching])
    u, v = np.concatenate(first).astype(np.int64), np.concatenate(second).astype(np.int64)
    graph = coo_matrix((np.ones(len(u), np.int8), (u, v)), shape=(count + 1, count + 1))
    _, cluster = connected_components(graph, directed=False)
    relabelling = (cluster + 1).astype(np.int32)
    relabelling[0] = 0
    return relabelling


def _relabelled(block: np.ndarray, relabelling: np.ndarray) -> np.ndarray:
    return relabelling[block]


def _clusters(selected: np.ndarray, rank: int, periodic: bool) -> np.ndarray:
    """The connected clusters of the selected voxels, one label each (0: none)."""
    ndimage = _scipy_ndimage()
    components, count = ndimage.label(selected, ndimage.generate_binary_structure(selected.ndim, rank))
    if periodic and count:
        components = _wrapped_labels(_face_layers(components), int(count), rank)[components]
    return components


def cluster_probability(
    image: Any,
    phase: int = 1,
    max_distance: float = 10.0,
    *,
    mask: Optional[Any] = None,
    axis: Optional[Any] = None,
    connectivity: Optional[int] = None,
    periodic: bool = False,
    voxel_size: Any = 1.0,
    threads: int = 0,
) -> TwoPointResult:
    """Two-point cluster function C2 of one phase, counted exactly.

    C2(r) is the fraction of the voxel pairs of a row (as for
    :func:`two_point_probability`) whose two voxels lie in the same connected
    cluster of the phase. Clusters are formed by the phase's voxels inside the
    mask, connected through `connectivity`; C2 ≤ S2 row by row, equal at
    r = 0 (φ), and it falls to 0 where no cluster spans r, whereas S2 tends
    to φ².

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D
        Labels; the measured phase is ``image == phase``.
    phase : int or sequence of int, default 1
        The label of the measured phase, or several labels counted as one.
    max_distance : float, default 10.0
        The largest distance reported, in the unit of `voxel_size`, as for
        :func:`two_point_probability`.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample, of the image's shape.
    axis : int or sequence of int, optional
        None: radial rows (the exact distance shells); an axis; or a lattice
        direction, one component in {-1, 0, 1} per axis (a direction and its
        opposite are the same): the pairs (x, x ± k·d), at distance k times
        the direction's physical length.
    connectivity : int, optional
        Which neighbours connect: 6 (faces), 18 (and edges) or 26 (and
        corners) in 3-D, 4 or 8 in 2-D; None: faces.
    periodic : bool, default False
        True: the image wraps around, every pair (x, (x + d) mod the shape)
        counts and clusters touching across opposite faces are one.
    voxel_size : float or sequence of float, default 1.0
        The voxel's side, or one side per axis, in the caller's length unit.
    threads : int, default 0
        Threads to count on; 0 uses every core. The counts never depend on it.

    Returns
    -------
    TwoPointResult
        ``pairs`` as for S2 (wrapped with `periodic`), ``phase_pairs`` the
        pairs in one cluster, ``statistic`` ``"C2"``.

    Raises
    ------
    ImportError
        Without scipy (clusters are labelled by ``scipy.ndimage.label``; on
        Dask by ``dask_image.ndmeasure.label``).
    TypeError
        As :func:`two_point_probability`, and for a non-integer
        connectivity or a `periodic` that is not a bool.
    ValueError
        As :func:`two_point_probability`, and for a connectivity the image's
        dimension has not, or a direction outside the lattice's.

    Warns
    -----
    RuntimeWarning
        When no voxel of the phase lies inside the image (and the mask).

    Notes
    -----
    The pairs of equal cluster labels are counted directly, offset by
    offset, on one int32 label per voxel: cost grows as the number of
    offsets (r³ for radial rows) times the voxels.
    """
    image, mask, threads, occurs, value, labels, sides = _checked(image, phase, mask, threads, voxel_size)
    rank = check_connectivity(connectivity, image.ndim)
    periodic = check_flag(periodic, "periodic")
    axis = None if axis is None else check_direction(axis, image.ndim)
    if axis is None:
        _, distance, native_sides, scale = _checked_distance(max_distance, None, image.shape, sides)
        direction = None
    else:
        direction = _unit(axis, image.ndim) if isinstance(axis, int) else axis
        lag, scale = _checked_lag(max_distance, image.shape, direction, sides)
        distance, native_sides = float(lag), None
    selected = _selected(image, mask, value, occurs)
    if is_dask_array(image):
        distances, cluster_pairs, pairs = _cluster_pairs_on_dask(selected, mask, rank, periodic, direction, distance,
                                                                native_sides, threads)
    else:
        shape, rows = list(image.shape), None if direction is None else list(direction)
        distances, cluster_pairs = _native.label_pair_counts(_clusters(selected, rank, periodic), shape, rows,
                                                             distance, native_sides, periodic, None, threads)
        if mask is None or periodic or isinstance(axis, tuple):
            _, pairs = _native.label_pair_counts(mask, shape, rows, distance, native_sides, periodic, None, threads)
        else:
            # Pairs inside the mask are the mask's own phase pairs, counted on
            # S2's bit planes: far faster than label by label.
            _, pairs, _ = _native.pair_counts(mask, None, 1, True, -1 if axis is None else axis, distance, None,
                                              threads, native_sides)
    if cluster_pairs[0] == 0:
        warn_absent_phase(labels, mask is not None)
    return TwoPointResult(distance=_frozen(distances * scale if scale != 1.0 else distances),
                          probability=_frozen(_ratio(cluster_pairs, pairs)), pairs=_frozen(pairs),
                          phase_pairs=_frozen(cluster_pairs), voxel_size=sides, statistic="C2")


def _checked_line(axis: Any, ndim: int) -> Tuple[Union[int, Tuple[int, ...]], Tuple[int, ...]]:
    """(the axis or direction, the direction) of a call along lines."""
    checked = check_direction(axis, ndim)
    return checked, _unit(checked, ndim) if isinstance(checked, int) else checked


def _checked_periodic(periodic: Any, mask: Any) -> bool:
    """`periodic` as a bool, refused with a mask."""
    periodic = check_flag(periodic, "periodic")
    if periodic and mask is not None:
        raise ValueError("mask cannot be used with periodic=True: pairs that wrap around the image need every "
                         "voxel of it; pass mask=None or periodic=False")
    return bool(periodic)


def _phase_pair(labels: np.ndarray, phase: Any, second_phase: Any) -> Tuple[tuple, tuple]:
    """The two phases of a cross-phase count as (image, value, occurs, labels)."""
    return select_phase(labels, phase), select_phase(labels, second_phase, "second_phase")


def _cross_counts(labels: np.ndarray, mask: Optional[np.ndarray], owned: Optional[list], phase: Any,
                  second_phase: Any, axis: int, distance: float, sides: Optional[Tuple[float, ...]], threads: int,
                  periodic: bool, offset_extent: Optional[Tuple[int, ...]] = None) -> Tuple[np.ndarray, ...]:
    """(distances, phase pairs (first phase at x, second at x + d), pairs,
    voxels of each phase) of the pairs starting in the owned box."""
    first, second = _phase_pair(labels, phase, second_phase)
    counts = _native.pair_counts(first[0], mask, first[1], first[2], axis, distance, owned, threads, sides,
                                 second_image=second[0], second_phase=second[1], second_occurs=second[2],
                                 periodic=periodic, offset_extent=offset_extent)
    voxels = [_native.pair_counts(image, mask, value, occurs, -1, 0.0, owned, threads)[1][0]
              for image, value, occurs, _ in (first, second)]
    return counts + (np.array(voxels, np.int64),)


def _cross_pair_counts(image: Any, phase: Any, second_phase: Any, mask: Any, axis: int, distance: float,
                       sides: Optional[Tuple[float, ...]], threads: int,
                       periodic: bool) -> Tuple[np.ndarray, np.ndarray, np.ndarray, list]:
    """(distances, phase pairs, pairs, the phases given that have no voxel)
    of a cross-phase count, in memory or on Dask."""
    labels, _ = check_labels_and_mask(image, None)
    select_phase(labels, second_phase, "second_phase")
    if is_dask_array(labels):
        distances, phase_pairs, pairs, voxels = _pair_counts_on_dask(labels, mask, phase, True, axis, distance,
                                                                     sides, threads, periodic, second_phase)
    else:
        distances, phase_pairs, pairs, voxels = _cross_counts(labels, mask, None, phase, second_phase, axis,
                                                              distance, sides, threads, periodic)
    return distances, phase_pairs, pairs, [given for given, n in zip((phase, second_phase), voxels) if n == 0]


def lineal_path(
    image: Any,
    phase: int = 1,
    axis: Any = 0,
    max_distance: float = 10,
    *,
    mask: Optional[Any] = None,
    periodic: bool = False,
    voxel_size: Any = 1.0,
    threads: int = 0,
) -> LinealPathResult:
    """Lineal-path function L(r) of one phase along an axis or a lattice
    direction, counted exactly.

    L(r) is the fraction of the segments of r + 1 consecutive voxels x,
    x + d, …, x + r·d along the direction d, all inside the image and the
    mask, that lie entirely in the phase; L(0) is the phase fraction inside
    the mask.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D
        Labels; the measured phase is ``image == phase``. Read in place.
    phase : int or sequence of int, default 1
        The label of the measured phase, or several labels counted as one.
    axis : int or sequence of int, default 0
        The axis the segments run along, 0 … ndim − 1, or a lattice
        direction: one component in {-1, 0, 1} per axis, not all 0 (a
        direction and its opposite are the same).
    max_distance : float, default 10
        The largest r, in the unit of `voxel_size`: r = 0 … floor(max_distance
        / step), the step being the voxel side along the axis (the length of
        one step along a direction), at most the longest line's voxels
        minus one.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample, of the image's shape.
    periodic : bool, default False
        True: lines wrap around the image (a line along a direction closes
        after the least common multiple of the extents it crosses), so every
        voxel inside the mask starts a segment of every r; a line wholly in
        the phase holds phase segments all along it.
    voxel_size : float or sequence of float, default 1.0
        The voxel's side, or one side per axis, in the caller's length unit.
    threads : int, default 0
        Threads to count on; 0 uses every core. The counts never depend on it.

    Returns
    -------
    LinealPathResult
        ``distance`` (r times the step), ``probability``, ``segments`` and
        ``phase_segments``.

    Raises
    ------
    TypeError
        For a float image, a mask that is neither bool nor integer, a
        non-integer phase, axis, component or thread count, a max_distance
        that is not a number, or a `periodic` that is not a bool.
    ValueError
        For an image that looks unsegmented, is not 2-D or 3-D, a mask of
        another shape, an axis outside 0 … ndim − 1, a direction that is not
        one of the lattice's, a negative thread count, or a max_distance that
        is negative or not shorter than the longest line.

    Warns
    -----
    RuntimeWarning
        When no voxel of the phase lies inside the image (and the mask).
    """
    image, mask, threads, occurs, value, labels, sides = _checked(image, phase, mask, threads, voxel_size)
    axis, direction = _checked_line(axis, image.ndim)
    periodic = check_flag(periodic, "periodic")
    length, step = _checked_lag(max_distance, image.shape, direction, sides)
    if is_dask_array(image):
        if isinstance(axis, int) and not periodic:
            phase_segments, segments = _segment_counts_on_dask(image, mask, value, occurs, axis, length, threads)
        else:
            phase_segments, segments = _line_segments_on_dask(image, mask, value, occurs, direction, periodic,
                                                              length, threads)
    elif isinstance(axis, int) and not periodic:
        phase_segments, segments = _native.segment_counts(image, mask, value, occurs, axis, length, None, threads)
    else:
        phase_segments, segments = _native.line_segment_counts(image, mask, value, occurs, list(direction), periodic,
                                                               length, None, threads)
    if phase_segments[0] == 0:
        warn_absent_phase(labels, mask is not None)
    return LinealPathResult(
        distance=_frozen(np.arange(length + 1, dtype=np.float64) * step),
        probability=_frozen(_ratio(phase_segments, segments)),
        segments=_frozen(segments),
        phase_segments=_frozen(phase_segments),
        voxel_size=sides,
    )


def _chords_along(image: Any, mask: Optional[Any], value: int, occurs: bool, axis: Union[int, Tuple[int, ...]],
                  trim: bool, periodic: bool, threads: int) -> Tuple[np.ndarray, int]:
    """(chord-length histogram, phase voxels) along one axis or direction."""
    direction = _unit(axis, image.ndim) if isinstance(axis, int) else axis
    plain = isinstance(axis, int) and trim and not periodic
    if is_dask_array(image):
        if plain:
            return _chord_counts_on_dask(image, mask, value, occurs, axis, threads)
        return _line_chords_on_dask(image, mask, value, occurs, direction, periodic, trim, threads)
    if plain:
        return _native.chord_counts(image, mask, value, occurs, axis, threads)
    return _native.line_chord_counts(image, mask, value, occurs, list(direction), periodic, trim, threads)


def chord_lengths(
    image: Any,
    phase: int = 1,
    axis: Any = 0,
    *,
    mask: Optional[Any] = None,
    trim: bool = True,
    periodic: bool = False,
    voxel_size: Any = 1.0,
    threads: int = 0,
) -> ChordLengthResult:
    """Histogram of the chord lengths of one phase along an axis, a lattice
    direction or every axis.

    A chord is a maximal run of phase voxels along the lines of `axis`
    bounded on both sides by voxels inside the image and the mask that are
    not of the phase. With ``trim=True`` runs that touch the image border or
    a voxel outside the mask, their true length unknown, are **not counted**;
    with ``trim=False`` they are counted at the length they have inside.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D
        Labels; the measured phase is ``image == phase``. Read in place.
    phase : int or sequence of int, default 1
        The label of the measured phase, or several labels counted as one.
    axis : int, sequence of int or "all", default 0
        The axis the chords run along, 0 … ndim − 1; a lattice direction,
        one component in {-1, 0, 1} per axis (a direction and its opposite
        are the same); or ``"all"``: the histograms along every axis added up
        (for voxels of one side along every axis).
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample, of the image's shape.
    trim : bool, default True
        Whether runs cut by the border or the mask are left out.
    periodic : bool, default False
        True: lines wrap around the image, so that a run crossing the border
        is one chord. A line wholly in the phase has no end: with
        ``trim=True`` it is no chord, with ``trim=False`` one chord of the
        line's length (its voxels, for a direction: the least common multiple
        of the extents it crosses).
    voxel_size : float or sequence of float, default 1.0
        The voxel's side, or one side per axis, in the caller's length unit.
    threads : int, default 0
        Threads to count on; 0 uses every core. The counts never depend on it.

    Returns
    -------
    ChordLengthResult
        ``count[L]`` is the number of chords of exactly L voxels (entry 0 is
        always 0), for L up to the longest line's voxels (along an axis with
        ``trim=True`` and no wrap-around, L = 0 … ``image.shape[axis] - 1``);
        ``length[L]`` their length in the unit of `voxel_size` (L steps along
        a direction); ``mean_chord_length``; ``np.asarray(result)`` is
        `count`.

    Raises
    ------
    TypeError
        For a float image, a mask that is neither bool nor integer, a
        non-integer phase, axis, component or thread count, or a `trim` or
        `periodic` that is not a bool.
    ValueError
        For an image that looks unsegmented, is not 2-D or 3-D, a mask of
        another shape, an axis outside 0 … ndim − 1, a direction that is not
        one of the lattice's, ``"all"`` with voxels of different sides, or a
        negative thread count.

    Warns
    -----
    RuntimeWarning
        When no voxel of the phase lies inside the image (and the mask).
    """
    image, mask, threads, occurs, value, labels, sides = _checked(image, phase, mask, threads, voxel_size)
    if isinstance(axis, str):
        if axis != "all":
            raise ValueError(f'axis must be an axis, a direction or "all", got {axis!r}')
        if len(set(sides)) > 1:
            raise ValueError(f'axis="all" adds chords of one voxel side; voxel_size gives several: {sides}')
        axes: list = list(range(image.ndim))
    else:
        axes = [_checked_line(axis, image.ndim)[0]]
    trim = check_flag(trim, "trim")
    periodic = check_flag(periodic, "periodic")
    counted = [_chords_along(image, mask, value, occurs, a, trim, periodic, threads) for a in axes]
    histogram = np.zeros(max(len(h) for h, _ in counted), np.int64)
    for h, _ in counted:
        histogram[:len(h)] += h
    if counted[0][1] == 0:
        warn_absent_phase(labels, mask is not None)
    step = sides[axes[0]] if isinstance(axes[0], int) else _step(axes[0], sides)
    return ChordLengthResult(length=_frozen(np.arange(len(histogram), dtype=np.float64) * step),
                             count=_frozen(histogram), voxel_size=sides)


# The counts of a Dask image, block by block. The block kernels run on the
# workers, so each brings its window of labels to native byte order itself.


def _labels(block: np.ndarray) -> np.ndarray:
    """A block of labels in native byte order, as the kernels read them,
    refused when it looks unsegmented."""
    return check_block(block)


def _pair_block(window: np.ndarray, mask: Optional[np.ndarray], owned: Tuple[Tuple[int, int], ...], value: Any,
                occurs: bool, axis: int, distance: float, sides: Optional[Tuple[float, ...]], rows: np.ndarray,
                threads: int, offset_extent: Optional[Tuple[int, ...]], second_phase: Any) -> np.ndarray:
    """[phase pairs, pairs] per row of `rows` of the pairs starting in the owned
    box; with a second phase (`value` then the first phase as given), a third
    row holding each phase's voxels in the owned box."""
    labels, threads = _labels(window), block_threads(threads, window.size)
    if second_phase is None:
        distances, phase_pairs, pairs = _native.pair_counts(labels, mask, value, occurs, axis, distance, list(owned),
                                                            threads, sides, offset_extent=offset_extent)
    else:
        distances, phase_pairs, pairs, voxels = _cross_counts(labels, mask, list(owned), value, second_phase, axis,
                                                              distance, sides, threads, False, offset_extent)
    at = np.searchsorted(rows, distances)
    if len(distances) and (at[-1] >= len(rows) or not np.array_equal(rows[at], distances)):
        raise RuntimeError("a block found distance rows the whole image does not have")
    counts = np.zeros((2 if second_phase is None else 3, len(rows)), np.int64)
    counts[0, at] = phase_pairs
    counts[1, at] = pairs
    if second_phase is not None:
        counts[2, :2] = voxels
    return counts


def _pair_counts_on_dask(image: Any, mask: Any, value: Any, occurs: bool, axis: int, distance: float,
                         sides: Optional[Tuple[float, ...]], threads: int, periodic: bool = False,
                         second_phase: Any = None) -> Tuple[np.ndarray, ...]:
    """(distances, phase pairs, pairs) per row of a Dask image, as
    ``_native.pair_counts`` gives them for the whole image in memory; with a
    second phase (`value` then the first phase as given, `image` the labels)
    also each phase's voxels."""
    # Every offset of a row lies within `reach` along each axis, and within
    # the image: that is the halo, and a box of reach + 1 voxels per axis
    # holds every row's offsets.
    if sides is None:
        reach = [int(math.floor(distance))] * image.ndim
    else:
        reach = [int(math.floor(distance / side * (1 + 2**-20))) for side in sides]
    halo = [min(reach[a], n - 1) if axis in (-1, a) else 0 for a, n in enumerate(image.shape)]
    box = tuple(h + 1 for h in halo)
    rows = _native.pair_counts(np.zeros(box, np.uint8), None, 0, False, axis, distance, None, 1, sides)[0]
    extras = None
    offset_extent = None
    if periodic:
        # The image extended by its wrapped-around border, in chunks of its
        # own and of the border: the blocks of the image count the pairs.
        shape, chunks = image.shape, image.chunks
        image = dask_array().pad(image, [(h, h) for h in halo], mode="wrap").rechunk(
            tuple(((h,) if h else ()) + tuple(c) + ((h,) if h else ()) for h, c in zip(halo, chunks)))
        offset_extent = tuple(shape)

        def extras(block: Any) -> Optional[tuple]:
            inside = all(h <= c.start and c.stop <= h + n for c, h, n in zip(block.core, halo, shape))
            return () if inside else None
    total = count_blocks(_pair_block, image, halo, mask=mask, extras=extras,
                         arguments=(value, occurs, axis, distance, sides, rows, threads, offset_extent,
                                    second_phase)).compute()
    if second_phase is not None:
        return rows, total[0], total[1], total[2, :2]
    return rows, total[0], total[1]



def _segment_block(window: np.ndarray, mask: Optional[np.ndarray], owned: Tuple[Tuple[int, int], ...], value: int,
                   occurs: bool, axis: int, length: int, threads: int) -> np.ndarray:
    """[phase segments, segments] per r of the segments whose first voxel is in the owned box."""
    phase_segments, segments = _native.segment_counts(_labels(window), mask, value, occurs, axis, length, list(owned),
                                                      block_threads(threads, window.size))
    return np.stack([phase_segments, segments]).astype(np.int64)


def _segment_counts_on_dask(image: Any, mask: Any, value: int, occurs: bool, axis: int, length: int,
                            threads: int) -> Tuple[np.ndarray, np.ndarray]:
    """(phase segments, segments) per r of a Dask image, as
    ``_native.segment_counts`` gives them for the whole image in memory."""
    # Segments run in the + direction from their first voxel.
    halo = [(0, length) if a == axis else 0 for a in range(image.ndim)]
    total = count_blocks(_segment_block, image, halo, mask=mask,
                         arguments=(value, occurs, axis, length, threads)).compute()
    return total[0], total[1]


def _chord_histogram(block: np.ndarray, mask: Optional[np.ndarray], value: int, axis: int, threads: int,
                     occurs: bool) -> Tuple[np.ndarray, int]:
    """The native (chords bounded inside the block, phase voxels)."""
    return _native.chord_counts(_labels(block), mask, value, occurs, axis, threads)


def _chord_counts_on_dask(image: Any, mask: Any, value: int, occurs: bool, axis: int,
                          threads: int) -> Tuple[np.ndarray, int]:
    """(chord-length histogram, phase voxels) of a Dask image, as
    ``_native.chord_counts`` gives them for the whole image in memory."""
    histogram = np.zeros(image.shape[axis], np.int64)
    phase_voxels = 0
    if occurs:
        counts, voxels = count_chords(functools.partial(_chord_histogram, occurs=occurs), image, value,
                                      axis, mask=mask, threads=threads).compute()
        histogram[:len(counts)] = counts[:len(histogram)]
        phase_voxels = int(voxels[0])
    return histogram, phase_voxels


def _owned_in(region: Optional[Sequence[Tuple[int, int]]]) -> Callable[[Block], Optional[Tuple[Any, ...]]]:
    """The extras of `count_blocks` that give each block the part of its
    core inside `region` ([lo, hi) per axis of a padded image; None: the
    whole core), relative to its window; None for a block without any."""
    def owned(block: Block) -> Optional[Tuple[Any, ...]]:
        if region is None:
            return (block.owned,)
        kept = []
        for core, window, (lo, hi) in zip(block.core, block.window, region):
            first, stop = max(core.start, lo), min(core.stop, hi)
            if first >= stop:
                return None
            kept.append((first - window.start, stop - window.start))
        return (tuple(kept),)
    return owned


def _wrapped(array: Any, halo: Sequence[Tuple[int, int]]) -> Any:
    """A Dask array grown by the halo with the voxels across the opposite
    face, so that windows of the grown array read wrapped-around partners."""
    return None if array is None else dask_array().pad(array, [tuple(h) for h in halo], mode="wrap")


def _label_pair_block(window: np.ndarray, mask: Optional[np.ndarray], owned: Tuple[Tuple[int, int], ...],
                      counted: Tuple[Tuple[int, int], ...], direction: Optional[Tuple[int, ...]], distance: float,
                      sides: Optional[Tuple[float, ...]], shape: Tuple[int, ...], threads: int) -> np.ndarray:
    """[pairs of equal nonzero labels, pairs inside the mask] per row of the
    pairs starting in the `counted` box, with the rows of an image of `shape`."""
    rows = None if direction is None else list(direction)
    block = block_threads(threads, window.size)
    _, equal = _native.label_pair_counts(np.ascontiguousarray(window), list(window.shape), rows, distance, sides,
                                         False, list(counted), block, list(shape))
    _, inside = _native.label_pair_counts(mask, list(window.shape), rows, distance, sides, False, list(counted), block,
                                          list(shape))
    return np.stack([equal, inside]).astype(np.int64)


def _label_pairs_on_dask(labels: Any, mask: Any, direction: Optional[Tuple[int, ...]], distance: float,
                         sides: Optional[Tuple[float, ...]], periodic: bool,
                         threads: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(distances, pairs of equal nonzero labels, pairs inside the mask) per
    row of a Dask label image, as ``_native.label_pair_counts`` gives them
    for the whole image in memory."""
    shape = tuple(labels.shape)
    if direction is not None:
        reach = [int(distance) if c else 0 for c in direction]
    elif sides is None:
        reach = [int(math.floor(distance))] * labels.ndim
    else:
        reach = [int(math.floor(distance / side * (1 + 2**-20))) for side in sides]
    halo = [(min(r, n - 1),) * 2 for r, n in zip(reach, shape)]
    rows = _native.label_pair_counts(None, list(shape), None if direction is None else list(direction), distance,
                                     sides, False, None, 1)[0]
    region = None
    if periodic:
        region = [(before, before + n) for (before, _), n in zip(halo, shape)]
        labels, mask = _wrapped(labels, halo), _wrapped(mask, halo)
    total = count_blocks(_label_pair_block, labels, halo, mask=mask, extras=_owned_in(region),
                         arguments=(direction, distance, sides, shape, threads)).compute()
    return rows, total[0], total[1]


def _cluster_pairs_on_dask(selected: Any, mask: Any, rank: int, periodic: bool, direction: Optional[Tuple[int, ...]],
                           distance: float, sides: Optional[Tuple[float, ...]],
                           threads: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(distances, pairs in one cluster, pairs) per row of a Dask image's
    selected voxels: clusters labelled across chunks by dask-image."""
    try:
        from dask_image import ndmeasure
    except ImportError as error:
        raise ImportError('cluster_probability on Dask arrays needs dask-image: pip install "lithoscope[dask]"') \
            from error
    components, count = ndmeasure.label(selected, _scipy_ndimage().generate_binary_structure(selected.ndim, rank))
    if periodic:
        import dask

        # The labels are found once for the count and the faces together.
        count, *layers = dask.compute(count, *_face_layers(components))
        if count:
            components = components.map_blocks(_relabelled, _wrapped_labels(layers, int(count), rank),
                                               dtype=np.int32)
    return _label_pairs_on_dask(components, mask, direction, distance, sides, periodic, threads)


def _line_segment_block(window: np.ndarray, mask: Optional[np.ndarray], owned: Tuple[Tuple[int, int], ...],
                        counted: Tuple[Tuple[int, int], ...], value: int, occurs: bool, direction: Tuple[int, ...],
                        length: int, threads: int) -> np.ndarray:
    """[phase segments, segments] per r of the segments along the direction
    whose first voxel is in the `counted` box."""
    phase_segments, segments = _native.line_segment_counts(_labels(window), mask, value, occurs, list(direction),
                                                           False, length, list(counted),
                                                           block_threads(threads, window.size))
    return np.stack([phase_segments, segments]).astype(np.int64)


def _line_segments_on_dask(image: Any, mask: Any, value: int, occurs: bool, direction: Tuple[int, ...],
                           periodic: bool, length: int, threads: int) -> Tuple[np.ndarray, np.ndarray]:
    """(phase segments, segments) per r along a lattice direction of a Dask
    image, as ``_native.line_segment_counts`` gives them in memory."""
    # Segments run in the + direction from their first voxel.
    halo = [(0, length) if c > 0 else (length, 0) if c < 0 else (0, 0) for c in direction]
    region = None
    if periodic:
        region = [(before, before + n) for (before, _), n in zip(halo, image.shape)]
        image, mask = _wrapped(image, halo), _wrapped(mask, halo)
    total = count_blocks(_line_segment_block, image, halo, mask=mask, extras=_owned_in(region),
                         arguments=(value, occurs, direction, length, threads)).compute()
    return total[0], total[1]


def _line_chord_block(window: np.ndarray, mask: Optional[np.ndarray], owned: Tuple[Tuple[int, int], ...],
                      value: int, occurs: bool, direction: Tuple[int, ...], periodic: bool, trim: bool,
                      threads: int) -> np.ndarray:
    """The block's chord histogram, its phase voxels last: its lines are whole."""
    histogram, phase_voxels = _native.line_chord_counts(_labels(window), mask, value, occurs, list(direction),
                                                        periodic, trim, block_threads(threads, window.size))
    return np.append(histogram, phase_voxels).astype(np.int64)


def _line_chords_on_dask(image: Any, mask: Any, value: int, occurs: bool, direction: Tuple[int, ...],
                         periodic: bool, trim: bool, threads: int) -> Tuple[np.ndarray, int]:
    """(chord-length histogram, phase voxels) along a lattice direction of a
    Dask image, as ``_native.line_chord_counts`` gives them in memory: the
    image is rechunked whole along the axes the direction moves on, so that
    every line (and its wrap-around) lies in one block."""
    image = image.rechunk({a: -1 for a, c in enumerate(direction) if c})
    total = count_blocks(_line_chord_block, image, 0, mask=mask,
                         arguments=(value, occurs, direction, periodic, trim, threads)).compute()
    return total[:-1], int(total[-1])
