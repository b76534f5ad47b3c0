"""Exact two-point statistics of segmented images: the two-point probability
S2 (radial or along one axis), the lineal-path function and chord lengths,
counted over every voxel pair inside the image and an optional mask.

Each function checks its arguments once, then counts an in-memory image with
one native call, or a Dask image block by block (the ``_on_dask`` forms, on
the block engine): the blocks' counts add up to the in-memory call's, bit for
bit, and the function makes the same result of either.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from typing import Any, ClassVar, Optional, Tuple

import numpy as np

from . import _native
from ._blocks import block_threads, count_blocks, count_chords, dask_array, known_chunks
from ._checks import (
    check_axis,
    check_block,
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

__all__ = ["TwoPointResult", "LinealPathResult", "ChordLengthResult", "two_point_probability", "lineal_path",
           "chord_lengths"]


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
        Those of the pairs with both voxels in the phase.
    voxel_size : tuple of float
        The voxel's side along each axis the distances are measured with.
    """

    distance: np.ndarray
    probability: np.ndarray
    pairs: np.ndarray
    phase_pairs: np.ndarray
    voxel_size: Tuple[float, ...] = (1.0, 1.0, 1.0)

    @property
    def porosity(self) -> float:
        """The phase fraction φ inside the image and the mask: S2 at distance 0."""
        return float(self.probability[0])

    def labels(self) -> Tuple[str, str]:
        return f"distance r ({length_unit(self.voxel_size)})", "S2(r)"

    def _draw(self, ax: Any) -> None:
        ax.plot(*self, "o-", markersize=3, label="S2(r)")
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
        L times the voxel side along the axis, for L = 0 …
        ``image.shape[axis] - 1`` voxels.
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
    axis: Optional[int] = None,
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
    axis : int, optional
        None: radial, one row per exact distance shell, i.e. every distinct
        length (rounded to float32) of an integer offset that fits in the
        image, up to max_distance; with anisotropic voxels, every distinct
        physical length (rounded to float32) instead, each offset counted in
        the row of its own length. 0, 1 (or 2): offsets along that axis only,
        both directions.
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


def _checked_periodic(periodic: Any, mask: Any) -> bool:
    """`periodic` as a bool, refused with a mask."""
    if not isinstance(periodic, (bool, np.bool_)):
        raise TypeError(f"periodic must be True or False, got {periodic!r}")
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
    axis: int = 0,
    max_distance: float = 10,
    *,
    mask: Optional[Any] = None,
    voxel_size: Any = 1.0,
    threads: int = 0,
) -> LinealPathResult:
    """Lineal-path function L(r) of one phase along an axis, counted exactly.

    L(r) is the fraction of the segments of r + 1 consecutive voxels along
    `axis`, all inside the image and the mask, that lie entirely in the phase;
    L(0) is the phase fraction inside the mask.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D
        Labels; the measured phase is ``image == phase``. Read in place.
    phase : int or sequence of int, default 1
        The label of the measured phase, or several labels counted as one.
    axis : int, default 0
        The axis the segments run along, 0 … ndim − 1.
    max_distance : float, default 10
        The largest r, in the unit of `voxel_size`, at most the image's
        extent along `axis` minus one voxel: r = 0 … floor(max_distance /
        side) voxels.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample, of the image's shape.
    voxel_size : float or sequence of float, default 1.0
        The voxel's side, or one side per axis, in the caller's length unit.
    threads : int, default 0
        Threads to count on; 0 uses every core. The counts never depend on it.

    Returns
    -------
    LinealPathResult
        ``distance`` (r), ``probability``, ``segments`` and ``phase_segments``.

    Raises
    ------
    TypeError
        For a float image, a mask that is neither bool nor integer, a
        non-integer phase, axis or thread count, or a max_distance that is
        not a number.
    ValueError
        For an image that looks unsegmented, is not 2-D or 3-D, a mask of
        another shape, an axis outside 0 … ndim − 1, a negative thread count,
        or a max_distance that is negative or not shorter than the image
        along `axis`.

    Warns
    -----
    RuntimeWarning
        When no voxel of the phase lies inside the image (and the mask).
    """
    image, mask, threads, occurs, value, labels, sides = _checked(image, phase, mask, threads, voxel_size)
    axis = check_axis(axis, image.ndim)
    side = sides[axis]
    limit = image.shape[axis] - 1 if side == 1.0 else (image.shape[axis] - 1) * side
    checked = check_distance(max_distance, limit, f"the image's extent along axis {axis} minus one voxel")
    length = min(int(math.floor(in_voxels(checked, side))), image.shape[axis] - 1)
    if is_dask_array(image):
        phase_segments, segments = _segment_counts_on_dask(image, mask, value, occurs, axis, length, threads)
    else:
        phase_segments, segments = _native.segment_counts(image, mask, value, occurs, axis, length, None, threads)
    if phase_segments[0] == 0:
        warn_absent_phase(labels, mask is not None)
    return LinealPathResult(
        distance=_frozen(np.arange(length + 1, dtype=np.float64) * side),
        probability=_frozen(_ratio(phase_segments, segments)),
        segments=_frozen(segments),
        phase_segments=_frozen(phase_segments),
        voxel_size=sides,
    )


def chord_lengths(
    image: Any,
    phase: int = 1,
    axis: int = 0,
    *,
    mask: Optional[Any] = None,
    voxel_size: Any = 1.0,
    threads: int = 0,
) -> ChordLengthResult:
    """Histogram of the chord lengths of one phase along an axis.

    A chord is a maximal run of phase voxels along `axis` bounded on both
    sides by voxels inside the image and the mask that are not of the phase.
    Runs that touch the image border or a voxel outside the mask are cut by
    it, their true length unknown, and are **not counted**.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D
        Labels; the measured phase is ``image == phase``. Read in place.
    phase : int or sequence of int, default 1
        The label of the measured phase, or several labels counted as one.
    axis : int, default 0
        The axis the chords run along, 0 … ndim − 1.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample, of the image's shape.
    voxel_size : float or sequence of float, default 1.0
        The voxel's side, or one side per axis, in the caller's length unit.
    threads : int, default 0
        Threads to count on; 0 uses every core. The counts never depend on it.

    Returns
    -------
    ChordLengthResult
        ``count[L]`` is the number of chords of exactly L voxels, for L = 0 …
        ``image.shape[axis] - 1`` (entry 0 is always 0), ``length[L]`` their
        length in the unit of `voxel_size`; ``np.asarray(result)`` is
        `count`.

    Raises
    ------
    TypeError
        For a float image, a mask that is neither bool nor integer, or a
        non-integer phase, axis or thread count.
    ValueError
        For an image that looks unsegmented, is not 2-D or 3-D, a mask of
        another shape, an axis outside 0 … ndim − 1 or a negative thread
        count.

    Warns
    -----
    RuntimeWarning
        When no voxel of the phase lies inside the image (and the mask).
    """
    image, mask, threads, occurs, value, labels, sides = _checked(image, phase, mask, threads, voxel_size)
    axis = check_axis(axis, image.ndim)
    if is_dask_array(image):
        histogram, phase_voxels = _chord_counts_on_dask(image, mask, value, occurs, axis, threads)
    else:
        histogram, phase_voxels = _native.chord_counts(image, mask, value, occurs, axis, threads)
    if phase_voxels == 0:
        warn_absent_phase(labels, mask is not None)
    return ChordLengthResult(length=_frozen(np.arange(len(histogram), dtype=np.float64) * sides[axis]),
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
