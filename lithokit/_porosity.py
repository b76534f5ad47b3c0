"""Local porosity: label images in the percent convention, dense porosity
maps and local porosity distributions for representative-volume studies.

The map and the study check their arguments once, then compute an in-memory
image with one native call, or a Dask image block by block (the ``_on_dask``
forms, on the block engine), to the same bits.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Any, Iterable, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native
from ._blocks import (Block, block_threads, blocks_between, bounded_chunks, count_blocks, dask_array, known_chunks,
                      map_blocks)
from ._checks import (check_integer_range, check_label_image, check_mask, check_phase, check_threads,
                      is_dask_array)

_INT32_MAX = 2**31 - 1
# A porosity-map chunk of a Dask image holds at most this many points (8 MiB
# of float32): a block in flight holds its map part twice on its way to a
# store (the values and their compressed copy), so a worker's memory is set
# by this, not by the image's chunks.
_MAP_CHUNK_POINTS = 1 << 21

#: The percent convention of the porosity functions: 0–100 percent pore,
#: above 100 counted as 100, 255 ignored.
PERCENT_CONVENTION = "uint8 values 0-100 (percent pore, above 100 counted as 100), 255 ignored"


def _integer(value: Any, name: str, *, low: int, high: int) -> int:
    return check_integer_range(value, low, high, name)


def _threads(threads: Any) -> int:
    # More threads than cores run as many as there are cores.
    return min(check_threads(threads), _INT32_MAX)


def _array(value: Any, name: str) -> np.ndarray:
    try:
        return value if isinstance(value, np.ndarray) else np.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be an array, got {type(value).__name__} ({error})") from None


def _percent_image(image: Any, name: str = "image") -> Any:
    """A 3-D image in the percent convention as C-contiguous uint8: uint8
    itself, or another integer type whose values all lie in 0–255. A Dask
    image comes back as it is, its values of another type than uint8 checked
    in one pass over it (its lowest and highest together) before anything
    else is computed."""
    lazy = is_dask_array(image)
    array = known_chunks(image, name) if lazy else _array(image, name)
    if array.dtype.kind == "b":
        raise TypeError(
            f"{name} must be {PERCENT_CONVENTION}; a bool image would read as 0 and 1 percent.\n"
            "Convert a label image first: lithokit.porosity_image(labels, pore=...)."
        )
    if array.dtype.kind not in "iu":
        raise TypeError(
            f"{name} must be {PERCENT_CONVENTION}, got dtype {array.dtype}.\n"
            "Convert a label image with lithokit.porosity_image(labels, pore=...)."
        )
    if array.ndim != 3:
        raise ValueError(f"{name} must be a 3-D image (z, y, x), got shape {array.shape}")
    if max(array.shape) > _INT32_MAX:
        raise ValueError(f"{name} must have extents below 2**31, got shape {array.shape}")
    if array.dtype != np.uint8 and array.size > 0:
        if lazy:
            import dask

            low, high = (int(value) for value in dask.compute(array.min(), array.max()))
        else:
            low, high = int(array.min()), int(array.max())
        if low < 0 or high > 255:
            raise ValueError(
                f"{name} must be {PERCENT_CONVENTION}, got {array.dtype} values from {low} to {high}.\n"
                "Convert a label image with lithokit.porosity_image(labels, pore=...)."
            )
    if lazy:
        return array
    return np.ascontiguousarray(array, dtype=np.uint8)


def porosity_image(labels: Any, pore: Union[int, Iterable[int]] = 1, *, mask: Any = None) -> np.ndarray:
    """A label image in the percent convention of the porosity functions.

    Parameters
    ----------
    labels : array_like of integers or bools
        The segmented image, 1-D to 3-D and not empty (the porosity
        functions take 3-D images, axes (z, y, x)).
    pore : int or iterable of int, default 1
        The label (or labels) of the pore phase. For a bool image, ``True``
        (1) or ``False`` (0).
    mask : array_like of bool, optional
        Where the sample is, the same shape as `labels`; voxels outside it
        become 255 and are ignored by every porosity function.

    Returns
    -------
    numpy.ndarray of uint8
        100 where `labels` holds a pore label, 0 elsewhere, 255 outside the
        mask; the shape of `labels`.

    Raises
    ------
    TypeError
        `labels` is not an integer or bool array, `pore` not integers, or
        `mask` not bool.
    ValueError
        Labels of no voxel or of more than three dimensions, a pore label
        outside the range of the labels' type, or a mask of another shape.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> lithokit.porosity_image(np.array([[[0, 1, 2]]]), pore=(1, 2))
    array([[[  0, 100, 100]]], dtype=uint8)
    """
    array = check_label_image(labels, "labels", ndims=(1, 2, 3))
    inside = check_mask(mask, array.shape)
    values = []
    for label in [pore] if isinstance(pore, (numbers.Integral, np.bool_)) else _pore_list(pore):
        representable, value = check_phase(label, array.dtype, "pore")
        if not representable:
            low, high = (0, 1) if array.dtype == np.bool_ else (np.iinfo(array.dtype).min, np.iinfo(array.dtype).max)
            raise ValueError(f"pore must be a label of the {array.dtype} image, from {low} to {high}; got {value}")
        values.append(value)
    if len(values) == 1:
        selected = array == array.dtype.type(values[0])
    else:
        selected = np.isin(array, np.array(values, dtype=array.dtype))
    image = np.multiply(selected, 100, dtype=np.uint8)
    if inside is not None:
        image[~inside] = 255
    return image


def _pore_list(pore: Any) -> list:
    if isinstance(pore, (str, bytes)) or not isinstance(pore, Iterable):
        raise TypeError(f"pore must be an integer label or several, got {type(pore).__name__} {pore!r}")
    values = list(pore)
    if not values:
        raise ValueError("pore must name at least one label, got none")
    return values


def porosity_map(image: Any, half_size: int, step: int = 1, *, threads: int = 0) -> np.ndarray:
    """Local porosity at every `step`-th voxel of an image.

    Entry (i, j, k) is the mean of the image in the cube of side
    2·`half_size` + 1 centred on voxel (i·step, j·step, k·step), clipped to
    the image, with values above 100 counted as 100 and 255 ignored: to the
    bit what ``lithoscope.porosityFieldBinary`` gives at that point with that
    half-size, computed without any arrays of points.

    Parameters
    ----------
    image : array_like, 3-D
        uint8 in the percent convention (0–100 percent pore, 255 ignored;
        see :func:`porosity_image`), axes (z, y, x). Other integer types are
        accepted when every value lies in 0–255.
    half_size : int
        Half the side of the window, 0 to 2**31 − 1.
    step : int, default 1
        Spacing of the map's points along every axis, at least 1.
    threads : int, default 0
        Threads to use; 0 uses every core (``OMP_NUM_THREADS`` honoured).

    Returns
    -------
    numpy.ndarray of float32
        Shape ``ceil(image.shape / step)``, percent; NaN where a window holds
        only 255 voxels.

    Raises
    ------
    TypeError
        A bool, float or other non-integer image; non-integer sizes.
    ValueError
        An image that is not 3-D or holds values outside 0–255; a negative
        half-size; a step below 1.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> image = lithokit.porosity_image(np.eye(4, dtype=int)[None].repeat(4, 0))
    >>> lithokit.porosity_map(image, 1, step=2).shape
    (2, 2, 2)
    """
    radius = _integer(half_size, "half_size", low=0, high=_INT32_MAX)
    spacing = _integer(step, "step", low=1, high=_INT32_MAX)
    team = _threads(threads)
    volume = _percent_image(image)
    shape = tuple(-(-extent // spacing) for extent in volume.shape)
    if is_dask_array(volume):
        return _porosity_map_on_dask(volume, shape, spacing, radius, team)
    result = np.empty(shape, dtype=np.float32)
    _native.porosity_map(volume, result, 0, 0, 0, spacing, radius, team)
    return result


@dataclass(frozen=True)
class LocalPorosity:
    """Local porosity distributions, one per window size.

    Attributes
    ----------
    half_sizes : numpy.ndarray of int64, shape (H,)
        The half-sizes r studied; the windows are cubes of side L = 2r + 1.
    centres : numpy.ndarray of int32, shape (H, count, 3)
        The window centres (z, y, x), drawn uniformly among the voxels whose
        window lies inside the image.
    values : numpy.ndarray of float32, shape (H, count)
        Local porosity of each window, percent, as
        ``lithoscope.porosityFieldBinary`` gives it; NaN for a window of 255
        voxels only.
    mean, std : numpy.ndarray of float64, shape (H,)
        Mean and sample standard deviation (ddof = 1) of each row of
        `values`, NaN windows left out; NaN where fewer values remain than
        they need.
    """

    half_sizes: np.ndarray
    centres: np.ndarray
    values: np.ndarray
    mean: np.ndarray
    std: np.ndarray

    @property
    def sides(self) -> np.ndarray:
        """Window sides L = 2r + 1, voxels."""
        return 2 * self.half_sizes + 1

    def representative_half_size(self, tolerance: float) -> Optional[int]:
        """The smallest half-size from which on the standard deviation stays
        within `tolerance` (percentage points) for every larger half-size
        studied, or None when the largest does not reach it."""
        if isinstance(tolerance, (bool, np.bool_)) or not isinstance(tolerance, numbers.Real):
            raise TypeError(f"tolerance must be a number of percentage points, got {tolerance!r}")
        if not tolerance >= 0:
            raise ValueError(f"tolerance must be a non-negative number of percentage points, got {tolerance}")
        order = np.argsort(self.half_sizes, kind="stable")
        found = None
        for index in order[::-1]:
            if not self.std[index] <= tolerance:
                break
            found = int(self.half_sizes[index])
        return found


def _half_sizes(half_sizes: Any, shape: tuple) -> np.ndarray:
    if isinstance(half_sizes, np.ndarray) and half_sizes.ndim == 0:
        half_sizes = half_sizes.item()
    if isinstance(half_sizes, numbers.Integral):
        listed = [half_sizes]
    elif isinstance(half_sizes, Iterable) and not isinstance(half_sizes, (str, bytes)):
        listed = list(half_sizes)
    else:
        raise TypeError(f"half_sizes must be an integer or a sequence of integers, got {half_sizes!r}")
    if not listed:
        raise ValueError("half_sizes must hold at least one half-size, got none")
    smallest = min(shape)
    radii = []
    for value in listed:
        radius = _integer(value, "half_sizes", low=0, high=_INT32_MAX)
        if 2 * radius + 1 > smallest:
            raise ValueError(
                f"half_sizes must give windows that fit inside the image of shape {shape}: half-size {radius} "
                f"(side {2 * radius + 1}) does not; the largest that fits is {(smallest - 1) // 2}"
            )
        radii.append(radius)
    return np.array(radii, dtype=np.int64)


def _seed(seed: Any) -> np.random.Generator:
    if isinstance(seed, np.random.Generator):
        return seed
    if seed is not None:
        _integer(seed, "seed", low=0, high=2**128 - 1)
    return np.random.default_rng(seed)


def _stats(values: np.ndarray) -> tuple:
    """Mean and sample standard deviation of each row, NaN left out."""
    mean = np.full(len(values), np.nan)
    std = np.full(len(values), np.nan)
    for row, samples in enumerate(values):
        finite = samples[~np.isnan(samples)].astype(np.float64)
        if finite.size >= 1:
            mean[row] = finite.mean()
        if finite.size >= 2:
            std[row] = finite.std(ddof=1)
    return mean, std


def _windows(shape: tuple, half_sizes: Any, count: Any, threads: Any, seed: Any) -> tuple:
    """The checked half-sizes and thread count of a local_porosity call and
    its window centres (z, y, x), shape (H, count, 3), drawn before any voxel
    is read, so that one seed gives an image in memory and on Dask the same
    windows."""
    radii = _half_sizes(half_sizes, shape)
    windows = _integer(count, "count", low=1, high=_INT32_MAX // len(radii))
    team = _threads(threads)
    generator = _seed(seed)
    extents = np.array(shape, dtype=np.int64)
    centres = np.empty((len(radii), windows, 3), dtype=np.int32)
    for row, radius in enumerate(radii):
        centres[row] = generator.integers(radius, extents - radius, size=(windows, 3))
    return radii, team, centres


def _study(radii: np.ndarray, centres: np.ndarray, values: np.ndarray) -> LocalPorosity:
    """The read-only result of local_porosity from its values, shape (H, count)."""
    mean, std = _stats(values)
    for array in (radii, centres, values, mean, std):
        array.setflags(write=False)
    return LocalPorosity(half_sizes=radii, centres=centres, values=values, mean=mean, std=std)


def local_porosity(image: Any, half_sizes: Union[int, Sequence[int]], *, count: int = 1000, seed: Any = 0,
                   threads: int = 0) -> LocalPorosity:
    """Local porosity distributions μ(φ, L) for a representative-volume study.

    For each half-size r, `count` windows (cubes of side L = 2r + 1) whose
    centres are drawn uniformly among the voxels whose window lies wholly
    inside the image, all computed in one call; the spread of the values
    falls as L grows, and the smallest L where it stays within a tolerance
    is a representative elementary volume
    (:meth:`LocalPorosity.representative_half_size`).

    Parameters
    ----------
    image : array_like, 3-D
        uint8 in the percent convention (see :func:`porosity_map`).
    half_sizes : int or sequence of int
        The half-sizes to study; each window must fit inside the image.
    count : int, default 1000
        Windows per half-size.
    seed : int, numpy.random.Generator or None, default 0
        Where the centres come from; the same seed gives the same centres.
    threads : int, default 0
        Threads to use; 0 uses every core.

    Returns
    -------
    LocalPorosity
        Values, centres, mean and standard deviation per half-size. Each
        value is to the bit ``lithoscope.porosityFieldBinary`` at its centre.

    Raises
    ------
    TypeError
        An image or sizes of the wrong type (see :func:`porosity_map`).
    ValueError
        A half-size whose window does not fit inside the image, a count
        below 1.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> rng = np.random.default_rng(0)
    >>> image = lithokit.porosity_image(rng.random((40, 40, 40)) < 0.3)
    >>> study = lithokit.local_porosity(image, [1, 4, 9], count=200)
    >>> bool(study.std[0] > study.std[-1])
    True
    """
    volume = _percent_image(image)
    radii, team, centres = _windows(volume.shape, half_sizes, count, threads, seed)
    if is_dask_array(volume):
        return _study(radii, centres, _window_values_on_dask(volume, radii, centres, team))
    flat = centres.reshape(-1, 3)
    sums = np.empty(len(flat), dtype=np.uint64)
    counts = np.empty(len(flat), dtype=np.uint64)
    values = np.empty(len(flat), dtype=np.float32)
    _native.window_totals(volume, flat, np.repeat(radii, centres.shape[1]).astype(np.int32), sums, counts, values,
                          team)
    return _study(radii, centres, values.reshape(centres.shape[:2]))


# A Dask image, block by block.


def _porosity_block(window: np.ndarray, first: Tuple[int, ...], shape: Tuple[int, ...], step: int, half_size: int,
                    threads: int) -> np.ndarray:
    """The map points of one block: `shape` points from `first` (in window coordinates), `step` apart."""
    result = np.empty(shape, np.float32)
    _native.porosity_map(_percent_image(window), result, *first, step, half_size,
                         block_threads(threads, window.size))
    return result


def _porosity_map_on_dask(image: Any, shape: Tuple[int, ...], step: int, half_size: int, threads: int) -> Any:
    """The porosity map of a Dask image, of `shape` points: a lazy float32 Dask array.

    The map's chunks are the image's (first) chunk shape divided by `step`
    (rounded up), halved along its longest axis until a chunk holds at most
    _MAP_CHUNK_POINTS points, so that a map of a Zarr image can be stored
    with ``to_zarr`` chunk by chunk and each block in flight holds a small
    part of the map and a window little larger than it.
    """
    if 0 in shape:
        return dask_array().zeros(shape, np.float32)
    out_chunks = bounded_chunks([-(-c[0] // step) for c in image.chunks], shape, _MAP_CHUNK_POINTS)
    out_edges = [np.concatenate(([0], np.cumsum(c))) for c in out_chunks]
    # A block owns the voxels from its first map point up to the next block's.
    edges = [[min(int(e) * step, n) for e in out] for out, n in zip(out_edges, image.shape)]
    blocks = blocks_between(edges, half_size)
    extras = [(tuple(c.start - w.start for c, w in zip(b.core, b.window)),
               tuple(c[i] for c, i in zip(out_chunks, b.index))) for b in blocks]
    return map_blocks(_porosity_block, image, blocks, out_chunks, dtype=np.float32, extras=extras,
                      arguments=(step, half_size, threads))


def _window_block(window: np.ndarray, mask: None, owned: Tuple[Tuple[int, int], ...], centres: np.ndarray,
                  half_sizes: np.ndarray, rows: np.ndarray, total: int, threads: int) -> np.ndarray:
    """[sums, counts] over all `total` windows of the parts of the windows in
    this block (centres relative to the block)."""
    sums = np.empty(len(centres), np.uint64)
    counts = np.empty(len(centres), np.uint64)
    values = np.empty(len(centres), np.float32)
    _native.window_totals(_percent_image(window), centres, half_sizes, sums, counts, values,
                          block_threads(threads, window.size))
    out = np.zeros((2, total), np.int64)
    out[0, rows] = sums
    out[1, rows] = counts
    return out


def _window_values_on_dask(image: Any, radii: np.ndarray, centres: np.ndarray, threads: int) -> np.ndarray:
    """The local porosity of every window of a Dask image, shape (H, count):
    each block adds the exact sums and counts of its part of every window,
    one division at the end, in float32 as in memory."""
    flat = centres.reshape(-1, 3).astype(np.int64)
    reach = np.repeat(radii, centres.shape[1])[:, None]

    def extras(block: Block) -> Optional[Tuple[Any, ...]]:
        lo = np.array([c.start for c in block.core])
        hi = np.array([c.stop for c in block.core])
        rows = np.flatnonzero(np.all((flat + reach >= lo) & (flat - reach < hi), axis=1))
        if not len(rows):
            return None
        return ((flat[rows] - lo).astype(np.int32), reach[rows, 0].astype(np.int32), rows, len(flat))

    totals = count_blocks(_window_block, image, 0, extras=extras, arguments=(threads,)).compute()
    with np.errstate(invalid="ignore", divide="ignore"):
        values = totals[0].astype(np.float32) / totals[1].astype(np.float32)
    return values.reshape(centres.shape[:2])
