"""Exact Euclidean distance maps of a segmented image's phase, the pore-size
distribution P(δ) built on them, and the exact local thickness (the largest
inscribed ball covering each voxel), for NumPy and Dask arrays alike."""

from __future__ import annotations

import functools
import math
import warnings
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, Callable, ClassVar, Dict, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np

from . import _native
from ._blocks import block_threads
from ._checks import (
    check_label_image,
    check_mask,
    check_phases,
    check_threads,
    check_voxel_size,
    is_dask_array,
    warn_absent_phase,
)
from ._results import Curve, length_unit

__all__ = [
    "SizeDistribution",
    "distance_map",
    "local_thickness",
    "pore_size_distribution",
    "size_distribution",
    "thickness_distribution",
]

_BORDERS = ("none", "outside")

Bins = Union[None, int, Sequence[float], np.ndarray]


def _frozen(array: np.ndarray) -> np.ndarray:
    array.setflags(write=False)
    return array


# The parameters and sections the functions here share, written once: a
# docstring line holding only "{name}" becomes the indented text of `name`.
_PARAMETERS = {
    "image": """image : array_like of int or bool, 2-D or 3-D, or dask.array.Array
    Labels; read in place (any strides).""",
    "phase": """phase : int or sequence of int, default 1
    The label of the phase, or several labels counted as one phase.""",
    "mask": """mask : array_like of bool, optional
    True inside the sample, of the image's shape (a Dask array with a Dask
    image). The values are those of the whole image; the mask only selects
    the voxels counted.""",
    "voxel_size": """voxel_size : float or sequence of float, default 1.0
    The voxel's size, one number or one per axis; lengths given and returned
    are in its unit.""",
    "bins": """bins : None, int or sequence of float, default None
    None: bins of the smallest voxel size's width from 0 up to the largest
    value; an int: that many equal bins from 0 to the largest value; a
    sequence: the edges (values outside them are not counted in any bin). As
    numpy.histogram, a last bin ending at the largest value includes it.""",
    "threads": """threads : int, default 0
    Threads to compute on; 0 uses every core. The result never depends on it.""",
}

_PARAMETERS["distribution"] = "\n".join(
    ["Parameters", "----------"]
    + [_PARAMETERS[name] for name in ("image", "phase", "mask", "voxel_size", "bins", "threads")]
    + ["", "Returns", "-------", "SizeDistribution", "    ``edges``, ``counts``, ``density``, ``mean``, ``voxels``."]
)
_PARAMETERS["absent_warning"] = """Warns
-----
RuntimeWarning
    When no voxel of the phase lies inside the image (and the mask)."""

_Documented = TypeVar("_Documented", bound=Callable[..., Any])


def _shared_parameters(function: _Documented) -> _Documented:
    """`function` with each "{name}" line of its docstring replaced by the
    shared text of `name`, at that line's indentation."""
    if function.__doc__:
        lines = []
        for line in function.__doc__.split("\n"):
            name = line.strip()
            if name.startswith("{") and name.endswith("}") and name[1:-1] in _PARAMETERS:
                indent = line[: len(line) - len(line.lstrip())]
                lines.extend(indent + text if text else text for text in _PARAMETERS[name[1:-1]].split("\n"))
            else:
                lines.append(line)
        function.__doc__ = "\n".join(lines)
    return function


@dataclass(frozen=True)
class SizeDistribution(Curve):
    """A distribution of lengths over the voxels of a phase (arrays are read-only).

    Iterates as ``(centres, density)``, so ``plt.plot(*result)`` draws the
    density; :meth:`plot` draws it as steps with its mean, :meth:`table` and
    :meth:`to_csv` give the bins (lower, upper, count, density).

    Attributes
    ----------
    edges : numpy.ndarray of float64
        Bin edges, in the unit of ``voxel_size`` (voxels by default); bin i
        holds the values ``edges[i] <= v < edges[i + 1]``.
    counts : numpy.ndarray of int64
        Voxels per bin (exact counts).
    density : numpy.ndarray of float64
        ``counts / (voxels * width)``: a probability density per unit length of
        ``voxel_size`` (NaN for every bin when no voxel is counted).
    mean : float
        The exact mean of the values over the counted voxels (rounded once),
        in the unit of ``voxel_size``; NaN when there are none. Values outside
        the edges count too.
    voxels : int
        Voxels of the phase (inside the mask) the values were taken from.
    voxel_size : tuple of float
        The voxel size per axis, in the caller's length unit.
    quantity : str
        What the values are ("pore size", "thickness", or the name given to
        :func:`size_distribution`).
    """

    edges: np.ndarray
    counts: np.ndarray
    density: np.ndarray
    mean: float
    voxels: int
    voxel_size: Tuple[float, ...]
    quantity: str
    _x: ClassVar[str] = "centres"
    _y: ClassVar[str] = "density"

    @property
    def centres(self) -> np.ndarray:
        """The middle of each bin, in the unit of ``voxel_size``."""
        return (self.edges[:-1] + self.edges[1:]) / 2

    def labels(self) -> Tuple[str, str]:
        unit = length_unit(self.voxel_size)
        per = "voxel" if unit == "voxels" else "voxel_size unit"
        return f"{self.quantity} ({unit})", f"probability density (per {per})"

    def table(self) -> Dict[str, np.ndarray]:
        """The bins' columns: lower and upper edge, count and density."""
        return {"lower": self.edges[:-1], "upper": self.edges[1:], "count": self.counts, "density": self.density}

    def _draw(self, ax: Any) -> None:
        ax.stairs(self.density, self.edges, label=self.quantity)
        if np.isfinite(self.mean):
            ax.axvline(self.mean, color="0.4", linestyle="--", linewidth=1, label=f"mean {self.mean:.4g}")
        ax.legend(loc="upper right", fontsize="small")


# Arguments.


def _checked(image: Any, phase: Any, voxel_size: Any, threads: Any) -> tuple:
    """The image (an ndarray, or a Dask array left as it is), the phase's
    labels and those that can occur, the voxel size per axis, the threads."""
    if is_dask_array(image):
        # The same refusals as in memory, from a view of one element of the
        # image's dtype repeated over its shape.
        check_label_image(np.lib.stride_tricks.as_strided(np.zeros(1, image.dtype), shape=image.shape,
                                                          strides=(0,) * image.ndim))
    else:
        image = check_label_image(image)
    occurring, labels = check_phases(phase, image.dtype)
    return image, labels, occurring, check_voxel_size(voxel_size, image.ndim), check_threads(threads)


def _checked_border(border: Any) -> bool:
    if border not in _BORDERS:
        raise ValueError(f"border must be one of {', '.join(repr(b) for b in _BORDERS)}, got {border!r}")
    return border == "outside"


def _native_phases(image_dtype: np.dtype, occurring: Tuple[int, ...]) -> list:
    """The labels as the element type's bits, which the native side compares."""
    bits = 8 * np.dtype(image_dtype).itemsize
    return [value & ((1 << bits) - 1) for value in occurring]


# Distance maps.


def _squared_map(image: np.ndarray, occurring: tuple, voxel_size: tuple, border: bool, threads: int) -> np.ndarray:
    return _native.distance_map(image, _native_phases(image.dtype, occurring), list(voxel_size), border, True, threads)


def _line_block(block: np.ndarray, phases: list, voxel_size: tuple, border: bool, threads: int) -> np.ndarray:
    image = np.asarray(block)
    if not image.dtype.isnative:
        image = image.astype(image.dtype.newbyteorder("="))
    return _native.line_distances(image, 0, phases, list(voxel_size), border, block_threads(threads, image.size))


def _envelope_block(block: np.ndarray, axis: int, voxel_size: tuple, border: bool, root: bool,
                    threads: int) -> np.ndarray:
    field = np.array(block, dtype=np.float64, order="C", copy=True)
    _native.envelope_lines(field, axis, list(voxel_size), border, root, block_threads(threads, field.size))
    return field


_LINE_BLOCK_VOXELS = 1 << 22


def _whole_lines(chunks: tuple, shape: tuple, axis: int) -> dict:
    """Chunks holding whole lines along `axis`. Where such blocks would pass
    2^22 voxels (32 MiB of float64), the other axes' chunks shrink so that a
    block keeps about the voxels of the given chunking's first block: a pass
    must not need blocks a worker cannot hold."""
    others = [a for a in range(len(shape)) if a != axis]
    target = {axis: shape[axis]}
    if shape[axis] * math.prod(chunks[a][0] for a in others) <= _LINE_BLOCK_VOXELS:
        return target
    shrink = (chunks[axis][0] / shape[axis]) ** (1.0 / len(others))
    for a in others:
        target[a] = max(1, min(shape[a], int(round(chunks[a][0] * shrink))))
    return target


def _dask_map(image: Any, occurring: tuple, voxel_size: tuple, border: bool, squared: bool, threads: int) -> Any:
    """The passes of the in-memory map on a Dask array, one axis at a time:
    before each pass the array is rechunked so that every block holds whole
    lines along that axis; the result has the image's chunks."""
    chunks = image.chunks
    phases = _native_phases(image.dtype, occurring)
    meta = np.empty((0,) * image.ndim)
    field = image.rechunk(_whole_lines(chunks, image.shape, 0)).map_blocks(
        _line_block, phases, voxel_size, border, threads, dtype=np.float64, meta=meta
    )
    for axis in range(1, image.ndim):
        field = field.rechunk(_whole_lines(chunks, image.shape, axis))
        root = not squared and axis == image.ndim - 1
        field = field.map_blocks(_envelope_block, axis, voxel_size, border, root, threads, dtype=np.float64, meta=meta)
    return field.rechunk(chunks)


def _distance_field(image: Any, phase: Any, voxel_size: Any, border: Any,
                    threads: Any) -> Tuple[Any, tuple, tuple, int]:
    """The distance map (NumPy or Dask), the phase's labels, the voxel size
    and the threads."""
    image, labels, occurring, voxel_size, threads = _checked(image, phase, voxel_size, threads)
    outside = _checked_border(border)
    if is_dask_array(image):
        return _dask_map(image, occurring, voxel_size, outside, False, threads), labels, voxel_size, threads
    phases = _native_phases(image.dtype, occurring)
    field = _native.distance_map(image, phases, list(voxel_size), outside, False, threads)
    return field, labels, voxel_size, threads


def _warn_absent(labels: tuple, masked: bool, depth: int = 0) -> None:
    """The absent-phase warning, pointing at the caller of the public function
    (`depth` more frames away than the maps' own callers)."""
    if len(labels) == 1:
        warn_absent_phase(labels[0], masked, stacklevel=5 + depth)
    else:
        where = "image inside mask" if masked else "image"
        warnings.warn(f"none of the phase's labels {labels} occurs in {where}", RuntimeWarning, stacklevel=4 + depth)


def _absent(field: np.ndarray, labels: tuple, threads: int) -> None:
    # On the native team: NumPy's any() reads a large map on one thread, for
    # a fifth of the map's own time.
    if _native.largest_value(field, threads) == 0.0:
        _warn_absent(labels, False)


@_shared_parameters
def distance_map(
    image: Any,
    phase: Any = 1,
    *,
    voxel_size: Any = 1.0,
    border: str = "none",
    threads: int = 0,
) -> Any:
    """Exact Euclidean distance from every voxel of a phase to the nearest voxel outside it.

    For every voxel of the phase, the distance from its centre to the nearest
    centre of a voxel not of the phase, in the units of `voxel_size`; 0
    outside the phase. The squared distance is found exactly (in integers at
    unit voxel size) and its square root taken once, so at ``voxel_size=1``
    the map is ``scipy.ndimage.distance_transform_edt(image == phase)`` to
    the last bit; with other voxel sizes each axis' term and their sum are
    rounded as scipy rounds them (``sampling=voxel_size``), within one unit in
    the last place of scipy's value.

    Parameters
    ----------
    {image}
    {phase}
    {voxel_size}
    border : {"none", "outside"}, default "none"
        What lies beyond the image's border: "none", nothing (as scipy; a
        voxel's distance is to voxels of the image only), or "outside",
        voxels outside the phase (as if the image were padded with them).
    {threads}

    Returns
    -------
    numpy.ndarray of float64, or dask.array.Array of float64
        The map, of the image's shape; +inf throughout the phase when no voxel
        of the image lies outside it (and the border counts as nothing). A
        Dask image gives a Dask array, computed pass by pass with every block
        holding whole lines, identical to the in-memory map for any chunking.

    Raises
    ------
    TypeError
        For a float image, a non-integer phase or thread count, or a voxel
        size that is not a number.
    ValueError
        For an image that is not 2-D or 3-D or is empty, voxel sizes that are
        not positive or not one per axis, another border, or a negative thread
        count.

    Warns
    -----
    RuntimeWarning
        When no voxel of the (in-memory) image is of the phase.

    Notes
    -----
    Separable passes, one axis at a time on every line in parallel: 1-D
    distances along axis 0 by two runs over the labels, then along each later
    axis the lower envelope of the parabolas g(q) + (x − q)² (Felzenszwalb and
    Huttenlocher; Meijster et al. with integer crossings at unit voxel size).
    Time O(N) per pass; memory: the output and a few lines per thread.

    Examples
    --------
    >>> import numpy as np, lithokit
    >>> image = np.ones((1, 5), np.uint8); image[0, 0] = 0
    >>> lithokit.distance_map(image)
    array([[0., 1., 2., 3., 4.]])
    """
    field, labels, _, threads = _distance_field(image, phase, voxel_size, border, threads)
    if not is_dask_array(field):
        _absent(field, labels, threads)
    return field


# Local thickness.


def _thickness_grid(voxel_size: tuple) -> Tuple[tuple, float]:
    """The spacing the squared map is computed at and the factor of its
    thickness: equal voxel sizes give the exact integer map of unit voxels,
    scaled once at the end."""
    if len(set(voxel_size)) == 1:
        return (1.0,) * len(voxel_size), voxel_size[0]
    return voxel_size, 1.0


def _thickness_block(block: np.ndarray, grid: tuple, scale: float, threads: int) -> np.ndarray:
    field = np.array(block, dtype=np.float64, order="C", copy=True)
    _native.local_thickness(field, list(grid), scale, block_threads(threads, field.size))
    return field


def _dask_thickness(image: Any, occurring: tuple, voxel_size: tuple, threads: int) -> Any:
    """The squared map on Dask, then each block's thickness from the block and
    a halo as deep as the largest radius: every centre whose ball reaches a
    block lies in its halo. The map is computed twice (its maximum first)."""
    grid, scale = _thickness_grid(voxel_size)
    squared = _dask_map(image, occurring, grid, False, True, threads)
    top = float(squared.max().compute())
    if top == 0.0 or math.isinf(top):
        return squared if scale == 1.0 or top == 0.0 else squared * scale
    radius = math.sqrt(top)
    depth = {axis: min(int(math.ceil(radius / grid[axis])) + 1, image.shape[axis] - 1) for axis in range(image.ndim)}
    thickness = squared.map_overlap(_thickness_block, depth=depth, boundary="none", dtype=np.float64, grid=grid,
                                    scale=scale, threads=threads, allow_rechunk=True,
                                    meta=np.empty((0,) * image.ndim))
    return thickness.rechunk(image.chunks)


def _thickness_field(image: Any, phase: Any, voxel_size: Any, threads: Any) -> Tuple[Any, tuple, tuple, int]:
    """The local thickness map (NumPy or Dask), the phase's labels, the voxel
    size and the threads."""
    image, labels, occurring, voxel_size, threads = _checked(image, phase, voxel_size, threads)
    if is_dask_array(image):
        return _dask_thickness(image, occurring, voxel_size, threads), labels, voxel_size, threads
    grid, scale = _thickness_grid(voxel_size)
    field = _squared_map(image, occurring, grid, False, threads)
    _native.local_thickness(field, list(grid), scale, threads)
    return field, labels, voxel_size, threads


@_shared_parameters
def local_thickness(
    image: Any,
    phase: Any = 1,
    *,
    voxel_size: Any = 1.0,
    threads: int = 0,
) -> Any:
    """Exact local thickness: the radius of the largest ball in the phase covering each voxel.

    For every voxel x of the phase, the largest r_c = D(c) over the voxels c
    of the phase whose open ball covers x, |x − c| < r_c, D being
    :func:`distance_map` (at the same voxel size); 0 outside the phase. It is
    a radius, as D is (double it for a diameter).

    Parameters
    ----------
    {image}
    {phase}
    {voxel_size}
    {threads}

    Returns
    -------
    numpy.ndarray of float64, or dask.array.Array of float64
        The map, of the image's shape; +inf throughout the phase when no voxel
        lies outside it. A Dask image gives a Dask array identical to the
        in-memory map for any chunking (blocks with a halo of the largest
        radius; the distance map is computed once more for that radius).

    Raises
    ------
    TypeError, ValueError
        As :func:`distance_map`.

    Warns
    -----
    RuntimeWarning
        When no voxel of the (in-memory) image is of the phase.

    Notes
    -----
    The squared distance map (exact integers when the voxel sizes are equal;
    the thickness is then scaled once by the voxel size), then the balls
    painted by decreasing radius, each voxel keeping the first radius that
    covers it. A ball is dropped first when all its voxels lie in the ball of
    one of the centre's 26 neighbours (exactly, from tables of the farthest
    voxel of each ball from a neighbour's centre; with unequal voxel sizes
    when the continuous ball does, with a margin), which never changes a
    voxel's largest radius. A kept ball is painted row by row: one bit-mask
    step per row of the ball through the voxels still open. Time O(N + Σ r²)
    over the kept centres (about 10–30 % of the phase's voxels) instead of
    Σ r³ for painting every ball voxel by voxel. Extra memory: one bit per
    voxel and 16 bytes per kept centre (24 with unequal voxel sizes).
    """
    field, labels, _, threads = _thickness_field(image, phase, voxel_size, threads)
    if not is_dask_array(field):
        _absent(field, labels, threads)
    return field


# Distributions.


def _exact_total(values: np.ndarray) -> Tuple[int, int]:
    """(total, exponent): the sum of the positive `values` is exactly
    total · 2^exponent. Every value is an integer multiple of the unit in the
    last place of the smallest, 2^exponent; those multiples are split into
    24-bit digits summed as int64."""
    if values.size == 0:
        return 0, 0
    exponent = int(np.frexp(values.min())[1]) - 53
    rest = np.ldexp(values, -exponent)
    levels = max(1, math.ceil(math.log2(float(rest.max()) + 1.0) / 24))
    total = 0
    for level in reversed(range(levels)):
        unit = 2.0 ** (24 * level)
        digit = np.floor(rest / unit)
        rest = rest - digit * unit
        total += int(digit.astype(np.int64).sum()) << (24 * level)
    return total, exponent


def _unit_bins(values: np.ndarray, width: float) -> np.ndarray:
    """Counts of bins [i·width, (i + 1)·width), i = 0 … the last one filled."""
    if values.size == 0:
        return np.zeros(0, np.int64)
    index = np.floor(values / width).astype(np.int64)
    index -= values < index * width
    index += values >= (index + 1) * width
    return np.bincount(index).astype(np.int64)


@dataclass(frozen=True)
class _Tally:
    """One part's counts and exact sum (total · 2^exponent) of its values."""

    counts: np.ndarray
    total: int
    exponent: int
    voxels: int
    largest: float
    infinite: bool


def _tally(field: np.ndarray, mask: Optional[np.ndarray], edges: Optional[np.ndarray], width: float) -> _Tally:
    inside = field > 0
    if mask is not None:
        inside &= np.asarray(mask, dtype=bool)
    values = np.asarray(field)[inside].astype(np.float64, copy=False)
    if not np.all(np.isfinite(values)):
        return _Tally(np.zeros(0, np.int64), 0, 0, int(values.size), math.inf, True)
    counts = _unit_bins(values, width) if edges is None else np.histogram(values, edges)[0].astype(np.int64)
    total, exponent = _exact_total(values)
    largest = float(values.max()) if values.size else 0.0
    return _Tally(counts, total, exponent, int(values.size), largest, False)


def _combine(*tallies: _Tally) -> _Tally:
    length = max(t.counts.size for t in tallies)
    counts = np.zeros(length, np.int64)
    for t in tallies:
        counts[: t.counts.size] += t.counts
    exponent = min((t.exponent for t in tallies if t.total), default=0)
    total = sum(t.total << (t.exponent - exponent) for t in tallies if t.total)
    return _Tally(counts, total, exponent, sum(t.voxels for t in tallies), max(t.largest for t in tallies),
                  any(t.infinite for t in tallies))


def _checked_bins(bins: Bins) -> Optional[Union[int, np.ndarray]]:
    if bins is None:
        return None
    if isinstance(bins, (int, np.integer)) and not isinstance(bins, (bool, np.bool_)):
        if bins < 1:
            raise ValueError(f"bins must be a positive number of bins, got {bins}")
        return int(bins)
    try:
        edges = np.asarray(bins, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"bins must be None, a number of bins or a sequence of edges, got {bins!r}") from None
    if edges.ndim != 1 or edges.size < 2 or not np.all(np.isfinite(edges)) or np.any(np.diff(edges) <= 0):
        raise ValueError("bins must be finite edges, at least two, strictly increasing")
    return edges


def _tree(tallies: list) -> Any:
    import dask

    while len(tallies) > 1:
        tallies = [dask.delayed(_combine)(*tallies[i : i + 8]) for i in range(0, len(tallies), 8)]
    return tallies[0]


def _dask_tally(field: Any, mask: Any, edges: Optional[np.ndarray], width: float) -> _Tally:
    import dask
    import dask.array as da

    if mask is not None:
        mask = da.asarray(mask).rechunk(field.chunks)
    blocks = field.to_delayed().ravel()
    masks = mask.to_delayed().ravel() if mask is not None else [None] * len(blocks)
    parts = [dask.delayed(_tally)(b, m, edges, width) for b, m in zip(blocks, masks)]
    return dask.compute(_tree(parts))[0]


def _distribution(field: Any, mask: Any, voxel_size: tuple, bins: Bins, quantity: str,
                  absent: Callable[[bool], None], infinite: str) -> SizeDistribution:
    """The distribution of the positive values of `field` inside `mask`;
    absent(masked) warns when none is counted, `infinite` is the refusal's
    text when a counted value is infinite."""
    chosen = _checked_bins(bins)
    dask_field = is_dask_array(field)
    if mask is not None and not (dask_field and is_dask_array(mask)):
        mask = check_mask(mask, tuple(field.shape))
    elif mask is not None and tuple(mask.shape) != tuple(field.shape):
        raise ValueError(f"mask must have the image's shape {tuple(field.shape)}, got shape {tuple(mask.shape)}")
    width = min(voxel_size)

    def tally(edges: Optional[np.ndarray]) -> _Tally:
        if dask_field:
            return _dask_tally(field, mask, edges, width)
        return _tally(field, mask, edges, width)

    if isinstance(chosen, int):
        # Equal bins up to the largest counted value, found by a first tally.
        top = tally(None).largest
        edges = np.linspace(0.0, top if top > 0 and math.isfinite(top) else 1.0, chosen + 1)
        result = tally(edges)
    else:
        result = tally(chosen)
        edges = chosen if chosen is not None else width * np.arange(result.counts.size + 1, dtype=np.float64)
    if result.infinite:
        raise ValueError(infinite)
    if result.voxels == 0:
        absent(mask is not None)
    counts = result.counts if result.counts.size == edges.size - 1 else np.zeros(edges.size - 1, np.int64)
    widths = np.diff(edges)
    with np.errstate(invalid="ignore", divide="ignore"):
        density = counts / (result.voxels * widths)
    exact = Fraction(result.total) * Fraction(2) ** result.exponent
    return SizeDistribution(
        edges=_frozen(np.asarray(edges, dtype=np.float64).copy()),
        counts=_frozen(counts),
        density=_frozen(density),
        mean=float(exact / result.voxels) if result.voxels else math.nan,
        voxels=result.voxels,
        voxel_size=voxel_size,
        quantity=quantity,
    )


def _phase_distribution(field: Any, labels: tuple, mask: Any, voxel_size: tuple, bins: Bins,
                        quantity: str) -> SizeDistribution:
    """The distribution of a map of the phase `labels` computed here."""
    return _distribution(field, mask, voxel_size, bins, quantity, functools.partial(_warn_absent, labels, depth=1),
                         f"no voxel of the image lies outside phase {labels}: every {quantity} is infinite")


@_shared_parameters
def pore_size_distribution(image: Any, phase: Any = 1, *, mask: Optional[Any] = None, voxel_size: Any = 1.0,
                           bins: Bins = None, threads: int = 0) -> SizeDistribution:
    """Pore-size distribution P(δ): the distribution of :func:`distance_map` over the phase.

    Every voxel of the phase inside the mask contributes its distance to the
    nearest voxel outside the phase; counted exactly per bin, with the exact
    mean. To keep the map as well, compute it with :func:`distance_map` and
    pass it to :func:`size_distribution`: the same result, the map computed
    once.

    {distribution}

    Raises
    ------
    TypeError
        As :func:`distance_map`, and for a mask that is not bool or bins that
        are not a count or edges.
    ValueError
        As :func:`distance_map`, for a mask of another shape, bins that are
        not positive or edges not increasing, and when no voxel of the image
        lies outside the phase (every distance is infinite).

    {absent_warning}
    """
    field, labels, voxel_size, _ = _distance_field(image, phase, voxel_size, "none", threads)
    return _phase_distribution(field, labels, mask, voxel_size, bins, "pore size")


@_shared_parameters
def thickness_distribution(image: Any, phase: Any = 1, *, mask: Optional[Any] = None, voxel_size: Any = 1.0,
                           bins: Bins = None, threads: int = 0) -> SizeDistribution:
    """Distribution of :func:`local_thickness` over the phase's voxels (inside the mask).

    As :func:`pore_size_distribution`, of the local thickness (a radius)
    instead of the distance; :func:`size_distribution` takes a computed
    thickness map instead.

    {distribution}

    Raises
    ------
    TypeError, ValueError
        As :func:`pore_size_distribution`.

    {absent_warning}
    """
    field, labels, voxel_size, _ = _thickness_field(image, phase, voxel_size, threads)
    return _phase_distribution(field, labels, mask, voxel_size, bins, "thickness")


def _warn_unmeasured(masked: bool) -> None:
    where = "inside the mask" if masked else "in the map"
    warnings.warn(f"no voxel {where} is positive: the map holds no voxel of a phase", RuntimeWarning, stacklevel=4)


@_shared_parameters
def size_distribution(size_map: Any, *, mask: Optional[Any] = None, voxel_size: Any = 1.0, bins: Bins = None,
                      quantity: str = "size") -> SizeDistribution:
    """Distribution of a computed distance or thickness map over its phase's voxels.

    The voxels of the phase are those of positive value (the maps of
    :func:`distance_map` and :func:`local_thickness` are 0 outside it), so
    ``size_distribution(distance_map(image, phase, voxel_size=v),
    voxel_size=v, mask=m)`` is ``pore_size_distribution(image, phase,
    voxel_size=v, mask=m)`` exactly, and likewise for the thickness: the map
    is computed once when both are wanted.

    Parameters
    ----------
    size_map : array_like of float, 2-D or 3-D, or dask.array.Array
        The map, in the unit of `voxel_size`.
    {mask}
    voxel_size : float or sequence of float, default 1.0
        The voxel size the map was computed with, one number or one per axis:
        the default bins are the smallest one wide.
    {bins}
    quantity : str, default "size"
        What the values are, for the result's labels (e.g. "pore size").

    Returns
    -------
    SizeDistribution
        ``edges``, ``counts``, ``density``, ``mean``, ``voxels``.

    Raises
    ------
    TypeError
        For a map that is not of floats or integers, a mask that is not bool,
        bins that are not a count or edges, or a voxel size that is not a
        number.
    ValueError
        For a map that is not 2-D or 3-D, a mask of another shape, voxel sizes
        not positive or not one per axis, bins not positive or edges not
        increasing, and for infinite values (a phase with no voxel outside
        it).

    Warns
    -----
    RuntimeWarning
        When no voxel of the map (inside the mask) is positive.
    """
    field = size_map if is_dask_array(size_map) else np.asarray(size_map)
    if field.dtype.kind not in "fiu":
        raise TypeError(f"size_map must hold numbers, got {field.dtype}")
    if field.ndim not in (2, 3):
        raise ValueError(f"size_map must be 2-D or 3-D, got {field.ndim}-D")
    if not isinstance(quantity, str):
        raise TypeError(f"quantity must be a str, got {type(quantity).__name__}")
    return _distribution(field, mask, check_voxel_size(voxel_size, field.ndim), bins, quantity, _warn_unmeasured,
                         "size_map holds infinite values: its phase has no voxel outside it")
