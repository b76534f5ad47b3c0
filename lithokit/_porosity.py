"""Porosity: the phase fraction of a sample, of each label and of each plane
along an axis; dense local-porosity maps and local porosity distributions for
representative-volume studies, of label images (or of images in the percent
convention of ``lithoscope``).

The map and the study check their arguments once, then compute an in-memory
image with one native call, or a Dask image block by block (the ``_on_dask``
forms, on the block engine), to the same bits.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Any, ClassVar, Iterable, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native
from ._blocks import (Block, any_block, block_threads, blocks_between, bounded_chunks, count_blocks, dask_array,
                      known_chunks, map_blocks)
from ._checks import (check_axis, check_block, check_integer_range, check_label_image, check_labels_and_mask,
                      check_mask, check_phases, check_segmented, check_threads, check_voxel_size, is_dask_array,
                      phase_text, warn_absent_phase)
from ._maps import PorosityMap, as_porosity_map
from ._results import Curve, length_unit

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
    _check_percent(array, name, lazy)
    if lazy:
        return array
    return np.ascontiguousarray(array, dtype=np.uint8)


def _check_percent(array: Any, name: str, lazy: bool) -> None:
    """Refuses an image that is not in the percent convention (see
    :func:`_percent_image`), reading it only for the range of a type other
    than uint8."""
    if array.dtype.kind == "b":
        raise TypeError(
            f"{name} must be {PERCENT_CONVENTION}; a bool image would read as 0 and 1 percent.\n"
            "Measure labels without percent=True, or convert them first: lithokit.porosity_image(labels, pore=...)."
        )
    if array.dtype.kind not in "iu":
        raise TypeError(
            f"{name} must be {PERCENT_CONVENTION}, got dtype {array.dtype}.\n"
            "Measure labels without percent=True, or convert them with lithokit.porosity_image(labels, pore=...)."
        )
    if array.ndim not in (2, 3):
        raise ValueError(f"{name} must be a 2-D or 3-D image ((y, x) or (z, y, x)), got shape {array.shape}")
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
                "Measure labels without percent=True, or convert them with lithokit.porosity_image(labels, pore=...)."
            )


def porosity_image(labels: Any, pore: Union[int, Iterable[int]] = 1, *, mask: Any = None) -> np.ndarray:
    """A label image in the percent convention of ``lithoscope``'s porosity
    function (what :func:`porosity_map` with ``percent=True`` reads).

    Parameters
    ----------
    labels : array_like of integers or bools
        The segmented image, 1-D to 3-D and not empty.
    pore : int or iterable of int, default 1
        The label (or labels) of the pore phase. For a bool image, ``True``
        (1) or ``False`` (0).
    mask : array_like of bool or int, optional
        Where the sample is (True or nonzero), the same shape as `labels`;
        voxels outside it become 255 and are ignored by every porosity
        function.

    Returns
    -------
    numpy.ndarray of uint8
        100 where `labels` holds a pore label, 0 elsewhere, 255 outside the
        mask; the shape of `labels`.

    Raises
    ------
    TypeError
        `labels` is not an integer or bool array, `pore` not integers, or
        `mask` neither bool nor integer.
    ValueError
        Labels of no voxel or of more than three dimensions, labels that look
        unsegmented, a pore label outside the range of the labels' type, or a
        mask of another shape.

    Warns
    -----
    RuntimeWarning
        When no voxel of `labels` (inside the mask) holds a pore label.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> lithokit.porosity_image(np.array([[[0, 1, 2]]]), pore=(1, 2))
    array([[[  0, 100, 100]]], dtype=uint8)
    """
    array = check_segmented(check_label_image(labels, "labels", ndims=(1, 2, 3)), "labels")
    image, present = _pore_percent(array, check_mask(mask, array.shape), pore)
    if not present:
        warn_absent_phase(_labels_of(pore, array.dtype), mask is not None, "labels")
    return image


def _labels_of(pore: Any, dtype: np.dtype) -> Tuple[int, ...]:
    return check_phases(pore, dtype, "pore")[1]


def _pore_percent(array: np.ndarray, inside: Optional[np.ndarray], pore: Any) -> Tuple[np.ndarray, bool]:
    """(percent image, whether a pore voxel lies inside) of checked labels
    and mask."""
    held, every = check_phases(pore, array.dtype, "pore")
    if len(held) < len(every):
        low, high = (0, 1) if array.dtype == np.bool_ else (np.iinfo(array.dtype).min, np.iinfo(array.dtype).max)
        value = next(label for label in every if label not in held)
        raise ValueError(f"pore must be a label of the {array.dtype} image, from {low} to {high}; got {value}")
    if len(held) == 1:
        selected = array == array.dtype.type(held[0])
    else:
        selected = np.isin(array, np.array(held, dtype=array.dtype))
    image = np.multiply(selected, 100, dtype=np.uint8)
    if inside is not None:
        image[~inside] = 255
        return image, bool(np.any(selected & inside))
    return image, bool(selected.any())


def _percent_block(labels: np.ndarray, inside: Optional[np.ndarray], pore: Any) -> np.ndarray:
    return _pore_percent(check_block(labels), inside, pore)[0]


# A percent image of more voxels than this is made and measured a slab of
# planes at a time (about 64 MiB each, with the temporaries of converting
# labels a few times that), so that a large, strided or broadcast view is
# read where it lies instead of copied whole.
SLAB_VOXELS = 1 << 26


class _Planes:
    """A 3-D percent image made a slab of planes at a time from the image it
    stands for (labels with their phase and mask, or a percent image of any
    layout): ``planes(low, high)`` is the C-contiguous uint8 of planes
    [low, high); ``present`` records whether a slab made so far held the
    phase (labels only)."""

    def __init__(self, shape: Tuple[int, ...], make: Any) -> None:
        self.shape = shape
        self.present = False
        self._make = make

    def planes(self, low: int, high: int) -> np.ndarray:
        volume, present = self._make(low, high)
        self.present = self.present or present
        return volume

    def slab_planes(self, halo: int = 0) -> int:
        """Planes of a slab: about SLAB_VOXELS voxels, and at least four
        times the `halo` each slab reads beyond its own planes, so that the
        halo at most doubles the planes read."""
        plane = max(1, self.shape[1] * self.shape[2])
        return max(1, SLAB_VOXELS // plane, 4 * halo)


def _in_slabs(array: np.ndarray) -> bool:
    """Whether an image of labels or percent values is read a slab at a time:
    when its whole percent image (or copy) would be large."""
    return array.size > SLAB_VOXELS


def _percent_of(image: Any, phase: Any, mask: Any, percent: bool, stacklevel: int = 4) -> Tuple[Any, Any]:
    """The image of a porosity map or study in the percent convention: the
    image itself when `percent`, else its labels of `phase` as 100, the rest
    0 and voxels outside the mask 255 (block by block for a Dask image; a
    slab at a time through :class:`_Planes` for a large one, 3-D planes of a
    2-D image's single plane).

    Second, for a Dask label image, which can tell of an absent phase only
    once computed: whether any voxel is of the phase (inside the mask), a
    lazy bool, and ``warn(stacklevel)`` to call when it is not; for a label
    image read in slabs, ``warn(stacklevel)`` alone, to call once every slab
    is measured (it checks the planes no slab made); else None. Computed with
    the map or study, the Dask check reads the percent blocks they read, one
    comparison per voxel, without reading the labels again (a map whose
    windows read every voxel replaces it: :func:`_phase_in_map`)."""
    if percent:
        if mask is not None:
            raise ValueError("mask with percent=True: mark the ignored voxels 255 in the percent image instead")
        if not is_dask_array(image):
            array = _array(image, "image")
            # A C-contiguous uint8 image is read whole where it lies.
            if _in_slabs(array) and not (array.dtype == np.uint8 and array.flags.c_contiguous):
                _check_percent(array, "image", False)
                solid = array if array.ndim == 3 else array[None]
                return _Planes(solid.shape, lambda low, high: (np.ascontiguousarray(solid[low:high],
                                                                                    dtype=np.uint8), False)), None
        return _percent_image(image), None
    labels, inside = check_labels_and_mask(image, mask)
    every = check_phases(phase, labels.dtype)[1]
    if is_dask_array(labels):
        _pore_percent(np.zeros((1,) * labels.ndim, np.dtype(labels.dtype).newbyteorder("=")), None, phase)
        if inside is None:
            volume = labels.map_blocks(_percent_block, None, phase, dtype=np.uint8)
        else:
            inside = dask_array().asarray(inside).rechunk(labels.chunks)
            volume = dask_array().map_blocks(_percent_block, labels, inside, phase, dtype=np.uint8)

        def warn(level: int) -> None:
            # level 1 is warn's caller.
            warn_absent_phase(every, mask is not None, stacklevel=level + 2)

        return volume, (any_block([(volume, _holds_phase, (0,) * volume.ndim)]), warn)
    if _in_slabs(labels):
        # The phase refused, if it must be, before any slab is made.
        _pore_percent(np.zeros((1,) * labels.ndim, np.dtype(labels.dtype).newbyteorder("=")), None, phase)
        solid = labels if labels.ndim == 3 else labels[None]
        within = None if inside is None else (inside if inside.ndim == 3 else inside[None])
        source = _Planes(solid.shape, lambda low, high: _pore_percent(
            solid[low:high], None if within is None else within[low:high], phase))

        def warn_unless_present(level: int) -> None:
            # Planes between the windows may never have been made: when no
            # slab held the phase, every slab is made to look.
            step = source.slab_planes()
            for low in range(0, solid.shape[0], step):
                if source.present:
                    return
                source.planes(low, min(low + step, solid.shape[0]))
            if not source.present:
                warn_absent_phase(every, mask is not None, stacklevel=level + 2)

        return source, warn_unless_present
    volume, present = _pore_percent(labels, inside, phase)
    if not present:
        warn_absent_phase(every, mask is not None, stacklevel=stacklevel)
    return volume, None


def porosity_map(image: Any, half_size: int, step: int = 1, *, phase: Any = 1, mask: Any = None,
                 percent: bool = False, voxel_size: Any = 1.0, threads: int = 0) -> PorosityMap:
    """Local porosity at every `step`-th voxel of a label image.

    Entry (i, j, k) is the percentage of `phase` voxels among the voxels
    inside the mask in the cube of side 2·`half_size` + 1 centred on voxel
    (i·step, j·step, k·step), clipped to the image (a square for a 2-D
    image): to the bit what ``lithoscope.porosityFieldBinary`` gives at that
    point with that half-size on :func:`porosity_image` of the labels,
    computed without any arrays of points.

    Parameters
    ----------
    image : array_like, 2-D or 3-D
        Labels (any integer or bool type), axes (z, y, x) or (y, x); with
        ``percent=True``, an image in ``lithoscope``'s percent convention
        instead (uint8 0–100 percent pore, above 100 counted as 100, 255
        ignored; other integer types whose values all lie in 0–255). Read
        where it lies, any strides: a large one (or a broadcast view) a slab
        of planes at a time, never copied whole.
    half_size : int
        Half the side of the window in voxels, 0 to 2**31 − 1.
    step : int, default 1
        Spacing of the map's points along every axis in voxels, at least 1.
    phase : int or sequence of int, default 1
        The label of the pore phase, or several labels counted as one.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample; voxels outside take no part in
        any window. Not with ``percent=True`` (mark them 255 there).
    percent : bool, default False
        Read `image` in the percent convention instead of as labels.
    voxel_size : float or sequence of float, default 1.0
        The scan's voxel side(s), recorded in the map's metadata (the window
        and the step stay in voxels).
    threads : int, default 0
        Threads to use; 0 uses every core (``OMP_NUM_THREADS`` honoured).

    Returns
    -------
    PorosityMap
        float32 of shape ``ceil(image.shape / step)``, percent; NaN where a
        window holds no voxel inside the mask. Point (i, j, k) lies at voxel
        (i·step, j·step, k·step): the map's origin is voxel 0; ``metadata``
        records it and ``to_zarr`` writes it. For a Dask image, a lazy Dask
        array with the same ``metadata`` and ``to_zarr``.

    Raises
    ------
    TypeError
        A float or other non-integer image (a bool one with ``percent``);
        non-integer sizes.
    ValueError
        An image that is not 2-D or 3-D, labels that look unsegmented, a
        percent image with values outside 0–255; a negative half-size; a step
        below 1.

    Warns
    -----
    RuntimeWarning
        When no voxel of the labels (inside the mask) is of the phase.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> labels = np.eye(4, dtype=int)[None].repeat(4, 0)
    >>> lithokit.porosity_map(labels, 1, step=2).shape
    (2, 2, 2)
    """
    radius = _integer(half_size, "half_size", low=0, high=_INT32_MAX)
    spacing = _integer(step, "step", low=1, high=_INT32_MAX)
    team = check_threads(threads)
    volume, absent = _percent_of(image, phase, mask, percent)
    if isinstance(volume, _Planes):
        ndim = np.ndim(image)
        sides = check_voxel_size(voxel_size, ndim)
        values = _map_in_slabs(volume, radius, spacing, team)
        if absent is not None:
            absent(2)
        return as_porosity_map(values if ndim == 3 else values[0], radius, spacing, sides)
    sides = check_voxel_size(voxel_size, volume.ndim)
    values = _map_of(volume if volume.ndim == 3 else volume[None], radius, spacing, team)
    if volume.ndim == 2:
        values = values[0]
    if absent is not None:
        absent = (_phase_in_map(volume, values, radius, spacing, absent[0]), absent[1])
    return as_porosity_map(values, radius, spacing, sides, absent)


def _phase_in_map(volume: Any, values: Any, radius: int, step: int, present: Any) -> Any:
    """Whether any voxel of a lazy percent image is of the phase (inside the
    mask), from its map `values` where the windows leave no voxel out: a
    window holding such a voxel has a value above 0 (NaN only without a voxel
    inside), so the map's blocks, a step³-th of the image, are reduced
    instead of the percent blocks, which are then freed as soon as the map
    has read them. Only the planes past the last windows along an axis are
    read for themselves; where windows skip voxels between them, `present`
    (the check over every percent block) is the answer."""
    if step > 2 * radius + 1:
        return present
    parts = [(values, _above_zero, (0,) * values.ndim)]
    for axis, extent in enumerate(volume.shape):
        covered = (extent - 1) // step * step + radius + 1
        if covered < extent:
            parts.append((volume, _holds_phase, (0,) * axis + (covered,) + (0,) * (volume.ndim - axis - 1)))
    return any_block(parts)


def _holds_phase(percent: np.ndarray) -> bool:
    return bool((percent == 100).any())


def _above_zero(values: np.ndarray) -> bool:
    return bool((values > 0).any())


def _map_in_slabs(source: _Planes, radius: int, step: int, team: int) -> np.ndarray:
    """The map of a percent image made a slab at a time: each slab holds a
    run of map planes' windows whole (clipped only where the image ends), so
    its points are the whole image's."""
    extent = source.shape[0]
    shape = tuple(-(-n // step) for n in source.shape)
    result = np.empty(shape, dtype=np.float32)
    run = max(1, (source.slab_planes(2 * radius) - 2 * radius) // step)
    for first in range(0, shape[0], run):
        last = min(first + run, shape[0])
        low = max(first * step - radius, 0)
        high = min((last - 1) * step + radius + 1, extent)
        _native.porosity_map(source.planes(low, high), result[first:last], first * step - low, 0, 0, step, radius,
                             team)
    return result


def _map_of(volume: Any, radius: int, spacing: int, team: int) -> Any:
    """The map of a checked 3-D percent image."""
    shape = tuple(-(-extent // spacing) for extent in volume.shape)
    if is_dask_array(volume):
        return _porosity_map_on_dask(volume, shape, spacing, radius, team)
    result = np.empty(shape, dtype=np.float32)
    _native.porosity_map(volume, result, 0, 0, 0, spacing, radius, team)
    return result


@dataclass(frozen=True)
class LocalPorosity(Curve):
    """Local porosity distributions, one per window size.

    Iterates as ``(sides, std)``, the spread against the window's side;
    :meth:`plot` draws the mean with its spread and, given a tolerance, the
    band and the representative size; :meth:`to_csv` writes ``half_sizes``,
    ``mean`` and ``std``.

    Attributes
    ----------
    half_sizes : numpy.ndarray of int64, shape (H,)
        The half-sizes r studied; the windows are cubes of side L = 2r + 1.
    centres : numpy.ndarray of int32, shape (H, count, ndim)
        The window centres ((z, y, x), or (y, x) for a 2-D image), drawn uniformly among the voxels whose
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

    _x: ClassVar[str] = "sides"
    _y: ClassVar[str] = "std"

    def table(self) -> dict:
        return {"half_sizes": self.half_sizes, "mean": self.mean, "std": self.std}

    def labels(self) -> Tuple[str, str]:
        return "window side 2r+1 (voxels)", "standard deviation of the local porosity (% pore)"

    def plot(self, ax: Any = None, tolerance: Optional[float] = None) -> Any:
        """Draws the spread against the window's side on logarithmic axes into
        `ax` (the current Axes when None); with `tolerance` (percentage
        points), the band below it and the representative size found
        (:meth:`representative_half_size`). Returns the Axes. Needs
        matplotlib."""
        ax = super().plot(ax)
        if tolerance is not None:
            low, high = ax.get_ylim()
            ax.axhspan(low, tolerance, color="tab:green", alpha=0.15, label=f"within {tolerance:g} points")
            ax.set_ylim(low, max(high, tolerance))
            found = self.representative_half_size(tolerance)
            if found is not None:
                ax.axvline(2 * found + 1, color="tab:green", linestyle="--",
                           label=f"representative: side {2 * found + 1} (r = {found})")
            ax.legend(loc="upper right", fontsize="small")
        return ax

    def _draw(self, ax: Any) -> None:
        ax.loglog(*self, "o-")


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
    its window centres, shape (H, count, ndim), drawn before any voxel is
    read, so that one seed gives an image in memory and on Dask the same
    windows."""
    radii = _half_sizes(half_sizes, shape)
    windows = _integer(count, "count", low=1, high=_INT32_MAX // len(radii))
    team = check_threads(threads)
    generator = _seed(seed)
    extents = np.array(shape, dtype=np.int64)
    centres = np.empty((len(radii), windows, len(shape)), dtype=np.int32)
    for row, radius in enumerate(radii):
        centres[row] = generator.integers(radius, extents - radius, size=(windows, len(shape)))
    return radii, team, centres


def _study(radii: np.ndarray, centres: np.ndarray, values: np.ndarray) -> LocalPorosity:
    """The read-only result of local_porosity from its values, shape (H, count)."""
    mean, std = _stats(values)
    for array in (radii, centres, values, mean, std):
        array.setflags(write=False)
    return LocalPorosity(half_sizes=radii, centres=centres, values=values, mean=mean, std=std)


def local_porosity(image: Any, half_sizes: Union[int, Sequence[int]], *, phase: Any = 1, mask: Any = None,
                   percent: bool = False, count: int = 1000, seed: Any = 0, threads: int = 0) -> LocalPorosity:
    """Local porosity distributions μ(φ, L) for a representative-volume study.

    For each half-size r, `count` windows (cubes of side L = 2r + 1; squares
    for a 2-D image) whose centres are drawn uniformly among the voxels whose
    window lies wholly inside the image, all computed in one call; the spread
    of the values falls as L grows, and the smallest L where it stays within
    a tolerance is a representative elementary volume
    (:meth:`LocalPorosity.representative_half_size`).

    Parameters
    ----------
    image : array_like, 2-D or 3-D
        Labels, or with ``percent=True`` an image in the percent convention
        (see :func:`porosity_map`).
    half_sizes : int or sequence of int
        The half-sizes to study, in voxels; each window must fit inside the
        image.
    phase : int or sequence of int, default 1
        The label of the pore phase, or several labels counted as one.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample; voxels outside take no part in
        any window. Not with ``percent=True``.
    percent : bool, default False
        Read `image` in the percent convention instead of as labels.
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
        below 1, labels that look unsegmented.

    Warns
    -----
    RuntimeWarning
        When no voxel of the labels (inside the mask) is of the phase.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> rng = np.random.default_rng(0)
    >>> study = lithokit.local_porosity(rng.random((40, 40, 40)) < 0.3, [1, 4, 9], count=200, phase=True)
    >>> bool(study.std[0] > study.std[-1])
    True
    """
    volume, absent = _percent_of(image, phase, mask, percent)
    ndim = np.ndim(image) if isinstance(volume, _Planes) else volume.ndim
    # A slab source is 3-D; a 2-D image's own shape is its last two extents.
    radii, team, centres = _windows(tuple(volume.shape[-ndim:]), half_sizes, count, threads, seed)
    flat = centres.reshape(-1, ndim)
    if ndim == 2:
        flat = np.concatenate([np.zeros((len(flat), 1), np.int32), flat], axis=1)
    if isinstance(volume, _Planes):
        values = _window_values_in_slabs(volume, radii, flat, team)
        if absent is not None:
            absent(2)
        return _study(radii, centres, values.reshape(centres.shape[:2]))
    if ndim == 2:
        volume = volume[None]
    if is_dask_array(volume):
        values, present = _window_values_on_dask(volume, radii, flat, team, None if absent is None else absent[0])
        if absent is not None and not present:
            absent[1](2)
        return _study(radii, centres, values.reshape(centres.shape[:2]))
    sums = np.empty(len(flat), dtype=np.uint64)
    counts = np.empty(len(flat), dtype=np.uint64)
    values = np.empty(len(flat), dtype=np.float32)
    _native.window_totals(volume, np.ascontiguousarray(flat), np.repeat(radii, centres.shape[1]).astype(np.int32),
                          sums, counts, values, team)
    return _study(radii, centres, values.reshape(centres.shape[:2]))


# The simple numbers: fractions of the whole sample, of each label, of each plane.


class PhaseFraction(float):
    """A phase fraction: a float (NaN without voxels), with the exact counts
    it is the quotient of.

    Attributes
    ----------
    phase_voxels : int
        Voxels of the phase inside the image and the mask.
    voxels : int
        Voxels inside the image and the mask.
    """

    phase_voxels: int
    voxels: int

    def __new__(cls, phase_voxels: int, voxels: int) -> "PhaseFraction":
        fraction = super().__new__(cls, phase_voxels / voxels if voxels else float("nan"))
        fraction.phase_voxels = int(phase_voxels)
        fraction.voxels = int(voxels)
        return fraction

    def __repr__(self) -> str:
        return f"PhaseFraction({float(self)!r}, phase_voxels={self.phase_voxels}, voxels={self.voxels})"

    def __reduce__(self) -> Any:
        return PhaseFraction, (self.phase_voxels, self.voxels)


def _counted(image: Any, mask: Any) -> Tuple[Any, Any]:
    """The checked labels and mask of a count; a Dask image's blocks are
    checked as they are read."""
    labels, inside = check_labels_and_mask(image, mask)
    if is_dask_array(labels):
        labels = labels.map_blocks(check_block, dtype=np.dtype(labels.dtype).newbyteorder("="))
    return labels, inside


def _computed(*values: Any) -> Tuple[Any, ...]:
    """The values, Dask ones computed together."""
    if any(is_dask_array(value) for value in values):
        return tuple(dask_array().compute(*values))
    return values


def _phase_counts(labels: Any, inside: Any, phase: Any, axes: Optional[Tuple[int, ...]]) -> Tuple[Any, Any, tuple]:
    """(phase voxels, voxels, labels given) summed over `axes` (None: all),
    inside the mask; a Dask image lazily."""
    held, every = check_phases(phase, labels.dtype)
    if not held:
        selected = np.zeros_like(labels, dtype=bool) if inside is None else inside & False
    elif len(held) == 1:
        selected = labels == labels.dtype.type(held[0])
    else:
        selected = np.isin(labels, np.array(held, dtype=labels.dtype))
    if inside is not None:
        selected = selected & inside
        voxels = np.count_nonzero(inside, axis=axes)
    else:
        voxels = int(np.prod([labels.shape[a] for a in range(labels.ndim) if axes is None or a in axes]))
    return np.count_nonzero(selected, axis=axes), voxels, every


def porosity(image: Any, phase: Any = 1, *, mask: Any = None) -> PhaseFraction:
    """The porosity of a sample: the fraction of its voxels of the phase.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D, or a Dask array
        Labels.
    phase : int or sequence of int, default 1
        The label of the pore phase, or several labels counted as one.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample; only voxels inside count.

    Returns
    -------
    PhaseFraction
        A float, ``phase_voxels / voxels``, with both exact counts as
        attributes; NaN for an empty mask.

    Raises
    ------
    TypeError, ValueError
        As :func:`two_point_probability` for the image, phase and mask.

    Warns
    -----
    RuntimeWarning
        When no voxel (inside the mask) is of the phase.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> phi = lithokit.porosity(np.array([[0, 1], [1, 2]]), phase=1)
    >>> float(phi), phi.phase_voxels, phi.voxels
    (0.5, 2, 4)
    """
    labels, inside = _counted(image, mask)
    phase_voxels, voxels, every = _phase_counts(labels, inside, phase, None)
    phase_voxels, voxels = _computed(phase_voxels, voxels)
    if phase_voxels == 0:
        warn_absent_phase(every, mask is not None)
    return PhaseFraction(int(phase_voxels), int(voxels))


@dataclass(frozen=True)
class PhaseFractions(Curve):
    """Every label of an image with its voxel count and fraction (arrays are
    read-only). Iterates as ``(label, fraction)``; :meth:`plot` draws the
    fractions as bars, :meth:`to_csv` writes the table.

    Attributes
    ----------
    label : numpy.ndarray of int64
        The labels that occur (inside the mask), ascending.
    count : numpy.ndarray of int64
        Voxels of each label inside the mask.
    fraction : numpy.ndarray of float64
        ``count / voxels``.
    voxels : int
        Voxels inside the image and the mask.
    """

    label: np.ndarray
    count: np.ndarray
    fraction: np.ndarray
    voxels: int
    _x: ClassVar[str] = "label"
    _y: ClassVar[str] = "fraction"

    def __getitem__(self, label: int) -> float:
        """The fraction of one label (0.0 for a label that does not occur)."""
        at = np.flatnonzero(self.label == label)
        return float(self.fraction[at[0]]) if len(at) else 0.0

    def labels(self) -> Tuple[str, str]:
        return "label", "fraction of the voxels"

    def _draw(self, ax: Any) -> None:
        ax.bar([str(label) for label in self.label], self.fraction)


def _label_counts(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """(labels, counts) of the values of a label array, ascending: by
    histogram, plane by plane, for types of one or two bytes, else by sorting."""
    if values.dtype.itemsize > 2 or values.ndim == 0:
        return np.unique(values, return_counts=True)
    unsigned = np.dtype(f"u{values.dtype.itemsize}")
    view = values.astype(np.uint8) if values.dtype == np.bool_ else values.view(unsigned)
    totals = np.zeros(1 << (8 * view.dtype.itemsize), np.int64)
    for plane in view.reshape(len(view) if view.ndim else 1, -1):
        counts = np.bincount(plane, minlength=len(totals))
        totals += counts
    present = np.flatnonzero(totals)
    labels = present.astype(unsigned).view(values.dtype) if values.dtype != np.bool_ else present.astype(bool)
    order = np.argsort(labels, kind="stable")
    return labels[order], totals[present][order]


def _label_block(labels: np.ndarray, inside: Optional[np.ndarray]) -> Tuple[np.ndarray, np.ndarray]:
    values = check_block(labels)
    return _label_counts(values if inside is None else values[inside])


def _label_blocks(labels: Any, inside: Any) -> list:
    """The (labels, counts) of every block of a Dask image, computed."""
    import dask

    blocks = labels.to_delayed().ravel()
    if inside is None:
        masks = [None] * len(blocks)
    else:
        masks = dask_array().asarray(inside).rechunk(labels.chunks).to_delayed().ravel()
    return list(dask.compute(*[dask.delayed(_label_block)(block, part) for block, part in zip(blocks, masks)]))


def phase_fractions(image: Any, *, mask: Any = None) -> PhaseFractions:
    """Every label of a label image with its voxel count and fraction.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D, or a Dask array
        Labels.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample; only voxels inside count.

    Returns
    -------
    PhaseFractions
        ``label``, ``count`` and ``fraction`` of each label that occurs, and
        the voxels counted.

    Raises
    ------
    TypeError, ValueError
        As :func:`porosity` for the image and mask.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> table = lithokit.phase_fractions(np.array([[0, 1], [1, 3]]))
    >>> table.label.tolist(), table.fraction.tolist(), table[1]
    ([0, 1, 3], [0.25, 0.5, 0.25], 0.5)
    """
    labels, inside = check_labels_and_mask(image, mask)
    if is_dask_array(labels):
        found: dict = {}
        for block in _label_blocks(labels, inside):
            for label, number in zip(*block):
                found[int(label)] = found.get(int(label), 0) + int(number)
        values = np.array(sorted(found), dtype=np.int64)
        counts = np.array([found[label] for label in sorted(found)], dtype=np.int64)
    else:
        values, counts = _label_counts(labels if inside is None else labels[inside])
        values, counts = values.astype(np.int64), counts.astype(np.int64)
    voxels = int(counts.sum())
    with np.errstate(invalid="ignore", divide="ignore"):
        fraction = counts / voxels if voxels else np.full(len(counts), np.nan)
    for array in (values, counts, fraction):
        array.setflags(write=False)
    return PhaseFractions(label=values, count=counts, fraction=fraction, voxels=voxels)


@dataclass(frozen=True)
class PorosityProfile(Curve):
    """The phase fraction of each plane across an axis (arrays are
    read-only). Iterates as ``(position, fraction)``; :meth:`plot` draws it
    with the sample's porosity, :meth:`to_csv` writes its table.

    Attributes
    ----------
    position : numpy.ndarray of float64
        The plane's index along the axis times the voxel side along it (the
        plane of voxel centres i · side).
    fraction : numpy.ndarray of float64
        ``phase_voxels / voxels`` of the plane; NaN where no voxel of the
        plane lies inside the mask.
    phase_voxels, voxels : numpy.ndarray of int64
        The plane's phase voxels and voxels inside the mask.
    axis : int
        The axis the profile runs along.
    voxel_size : tuple of float
        The voxel's side along each axis.
    """

    position: np.ndarray
    fraction: np.ndarray
    phase_voxels: np.ndarray
    voxels: np.ndarray
    axis: int = 0
    voxel_size: Tuple[float, ...] = (1.0, 1.0, 1.0)
    _x: ClassVar[str] = "position"
    _y: ClassVar[str] = "fraction"

    @property
    def porosity(self) -> PhaseFraction:
        """The fraction over every plane."""
        return PhaseFraction(int(self.phase_voxels.sum()), int(self.voxels.sum()))

    def labels(self) -> Tuple[str, str]:
        return f"position along axis {self.axis} ({length_unit(self.voxel_size)})", "phase fraction of the plane"

    def _draw(self, ax: Any) -> None:
        ax.plot(*self, "-")
        overall = float(self.porosity)
        if np.isfinite(overall):
            ax.axhline(overall, color="0.4", linestyle="--", linewidth=1, label=f"whole sample {overall:.4g}")
            ax.legend(loc="upper right", fontsize="small")


def porosity_profile(image: Any, axis: int = 0, phase: Any = 1, *, mask: Any = None,
                     voxel_size: Any = 1.0) -> PorosityProfile:
    """The phase fraction in each plane across an axis: how porosity varies
    along a core, a layer sequence or a beam-hardened scan.

    Parameters
    ----------
    image : array_like of int or bool, 2-D or 3-D, or a Dask array
        Labels.
    axis : int, default 0
        The axis along which planes follow one another.
    phase : int or sequence of int, default 1
        The label of the pore phase, or several labels counted as one.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample; only voxels inside count.
    voxel_size : float or sequence of float, default 1.0
        The voxel's side, or one side per axis, for the positions.

    Returns
    -------
    PorosityProfile
        ``position``, ``fraction``, ``phase_voxels`` and ``voxels`` per plane.

    Raises
    ------
    TypeError, ValueError
        As :func:`two_point_probability` for the image, phase, mask, axis
        and voxel size.

    Warns
    -----
    RuntimeWarning
        When no voxel (inside the mask) is of the phase.
    """
    labels, inside = _counted(image, mask)
    along = check_axis(axis, labels.ndim)
    sides = check_voxel_size(voxel_size, labels.ndim)
    others = tuple(a for a in range(labels.ndim) if a != along)
    phase_voxels, voxels, every = _phase_counts(labels, inside, phase, others)
    phase_voxels, voxels = _computed(phase_voxels, voxels)
    phase_voxels = np.asarray(phase_voxels, np.int64)
    voxels = np.broadcast_to(np.asarray(voxels, np.int64), phase_voxels.shape).copy()
    if phase_voxels.sum() == 0:
        warn_absent_phase(every, mask is not None)
    fraction = np.full(len(voxels), np.nan)
    np.divide(phase_voxels, voxels, out=fraction, where=voxels != 0)
    position = np.arange(labels.shape[along], dtype=np.float64) * sides[along]
    for array in (position, fraction, phase_voxels, voxels):
        array.setflags(write=False)
    return PorosityProfile(position=position, fraction=fraction, phase_voxels=phase_voxels, voxels=voxels,
                           axis=along, voxel_size=sides)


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


def _window_quotients(sums: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """Window values from their exact totals: each converted to float32, one
    division, as the native call forms them."""
    with np.errstate(invalid="ignore", divide="ignore"):
        return sums.astype(np.float32) / counts.astype(np.float32)


def _window_values_in_slabs(source: _Planes, radii: np.ndarray, centres: np.ndarray, threads: int) -> np.ndarray:
    """The local porosity of every window (as :func:`_window_values_on_dask`)
    of a percent image made a slab of planes at a time: each slab adds the
    exact totals of its part of the windows that reach it."""
    flat = centres.astype(np.int64)
    reach = np.repeat(radii, len(flat) // len(radii))
    totals = np.zeros((2, len(flat)), np.uint64)
    planes = source.slab_planes()
    for low in range(0, source.shape[0], planes):
        high = min(low + planes, source.shape[0])
        rows = np.flatnonzero((flat[:, 0] + reach >= low) & (flat[:, 0] - reach < high))
        if not len(rows):
            continue
        sums = np.empty(len(rows), np.uint64)
        counts = np.empty(len(rows), np.uint64)
        values = np.empty(len(rows), np.float32)
        within = np.ascontiguousarray(flat[rows] - np.array([low, 0, 0]), dtype=np.int32)
        _native.window_totals(source.planes(low, high), within, reach[rows].astype(np.int32), sums, counts, values,
                              threads)
        totals[0, rows] += sums
        totals[1, rows] += counts
    return _window_quotients(totals[0], totals[1])


def _window_values_on_dask(image: Any, radii: np.ndarray, centres: np.ndarray, threads: int,
                           also: Any = None) -> Tuple[np.ndarray, Any]:
    """The local porosity of every window of a 3-D Dask image, one per centre
    (z, y, x), shape (H · count, 3), the first count of half-size radii[0]:
    each block adds the exact sums and counts of its part of every window,
    one division at the end, in float32 as in memory; and `also` (a lazy
    value of the same image) computed with them."""
    flat = centres.astype(np.int64)
    reach = np.repeat(radii, len(flat) // len(radii))[:, None]

    def extras(block: Block) -> Optional[Tuple[Any, ...]]:
        lo = np.array([c.start for c in block.core])
        hi = np.array([c.stop for c in block.core])
        rows = np.flatnonzero(np.all((flat + reach >= lo) & (flat - reach < hi), axis=1))
        if not len(rows):
            return None
        return ((flat[rows] - lo).astype(np.int32), reach[rows, 0].astype(np.int32), rows, len(flat))

    import dask

    totals, computed = dask.compute(count_blocks(_window_block, image, 0, extras=extras, arguments=(threads,)), also)
    return _window_quotients(totals[0], totals[1]), computed
