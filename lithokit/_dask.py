"""lithokit's image measurements on Dask arrays, block by block.

Every block owns one chunk of the image (its core) and reads it grown by a
halo, clipped at the image's border (its window). The native kernels count
only what the core owns (pairs, segments and windows that start there) while
reading the whole window, so the blocks' counts are whole-image counts split
without overlap: added as int64 they are the in-memory call's counts, bit for
bit, whatever the chunks and whichever scheduler runs them. A window is cut
from the image by Dask itself, so chunks thinner than the halo only make
windows that span several chunks.

Dask is imported only here, and only when a Dask array comes in.
"""

from __future__ import annotations

import functools
import math
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

# Partial sums are added in groups of this many per task.
_FAN_IN = 8
# A block's call gets a thread per this many voxels at most.
_VOXELS_PER_THREAD = 1 << 18
# A porosity-map chunk holds at most this many points (8 MiB of float32):
# a block in flight holds its map part twice on its way to a store (the
# values and their compressed copy), so a worker's memory is set by this,
# not by the image's chunks.
_MAP_CHUNK_POINTS = 1 << 21


def _dask_array() -> Any:
    """dask.array, or an ImportError that says how to get it."""
    try:
        import dask.array
    except ImportError as error:
        raise ImportError('Dask arrays need the dask extra: pip install "lithoscope[dask]"') from error
    return dask.array


@dataclass(frozen=True)
class Block:
    """One block of an image split by its chunks.

    Attributes
    ----------
    index : tuple of int
        Position of the block in the grid of chunks.
    core : tuple of slice
        The voxels the block owns, in image coordinates.
    window : tuple of slice
        The core grown by the halo on each side, clipped at the image's border.
    """

    index: Tuple[int, ...]
    core: Tuple[slice, ...]
    window: Tuple[slice, ...]

    @property
    def owned(self) -> Tuple[Tuple[int, int], ...]:
        """The core as [lo, hi) per axis, relative to the window."""
        return tuple((c.start - w.start, c.stop - w.start) for c, w in zip(self.core, self.window))


def halo_pairs(halo: Any, ndim: int) -> Tuple[Tuple[int, int], ...]:
    """A halo as (before, after) per axis, from one int, one int per axis, or pairs."""
    if isinstance(halo, (int, np.integer)):
        halo = [halo] * ndim
    pairs = tuple((int(h), int(h)) if np.ndim(h) == 0 else (int(h[0]), int(h[1])) for h in halo)
    if len(pairs) != ndim or any(h < 0 for pair in pairs for h in pair):
        raise ValueError(f"the halo must be {ndim} non-negative sizes, got {halo!r}")
    return pairs


def blocks_between(edges: Sequence[Sequence[int]], halo: Any) -> List[Block]:
    """The blocks whose cores lie between consecutive `edges` (per axis, from 0
    to the extent), each window grown by the halo and clipped at the border,
    in C order."""
    pairs = halo_pairs(halo, len(edges))
    blocks = []
    for index in np.ndindex(*[len(e) - 1 for e in edges]):
        core = tuple(slice(int(e[i]), int(e[i + 1])) for e, i in zip(edges, index))
        window = tuple(slice(max(0, c.start - before), min(int(e[-1]), c.stop + after))
                       for c, e, (before, after) in zip(core, edges, pairs))
        blocks.append(Block(tuple(index), core, window))
    return blocks


def split(chunks: Sequence[Sequence[int]], halo: Any) -> List[Block]:
    """The blocks of an image with these chunks (Dask's chunks, one tuple per
    axis), each window grown by the halo and clipped at the border, in C order."""
    return blocks_between([np.concatenate(([0], np.cumsum(c, dtype=np.int64))).tolist() for c in chunks], halo)


def matching_mask(mask: Any, image: Any) -> Optional[Any]:
    """The mask as a Dask array in the image's chunks (None stays None), so
    that a block reads its mask window from the same chunks as its image window."""
    if mask is None:
        return None
    da = _dask_array()
    if not isinstance(mask, da.Array):
        mask = np.asarray(mask)
    if tuple(mask.shape) != tuple(image.shape):
        raise ValueError(f"mask must have the image's shape {tuple(image.shape)}, got {tuple(mask.shape)}")
    if not isinstance(mask, da.Array):
        return da.from_array(mask, chunks=image.chunks)
    return mask if mask.chunks == image.chunks else mask.rechunk(image.chunks)


def block_threads(threads: int, voxels: int = 0) -> int:
    """Native threads of one block's call of `voxels` voxels: `threads` when
    given, else the cores of this process shared among the tasks that may
    run in it at once (one task on the calling thread of the synchronous
    scheduler, the worker's threads on a dask.distributed worker, a thread
    per core otherwise), and no more than one per _VOXELS_PER_THREAD voxels:
    waking a team costs more than a small block's work."""
    if threads:
        return threads
    cores = os.cpu_count() or 1
    limit = os.environ.get("OMP_NUM_THREADS", "")
    if limit.isdigit() and int(limit) > 0:
        cores = int(limit)
    try:
        from distributed import get_worker

        concurrent = get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        concurrent = 1 if threading.current_thread() is threading.main_thread() else os.cpu_count() or 1
    return max(1, min(cores // concurrent, voxels // _VOXELS_PER_THREAD))


def _add(*parts: Any) -> Any:
    """Exact sum of int64 count arrays, of equal shape or padded with zeros to
    the longest; of tuples of them, element by element."""
    if isinstance(parts[0], tuple):
        return tuple(_add(*column) for column in zip(*parts))
    shape = tuple(max(p.shape[axis] for p in parts) for axis in range(parts[0].ndim))
    total = np.zeros(shape, np.int64)
    for part in parts:
        total[tuple(slice(0, n) for n in part.shape)] += part
    return total


def _piece(chunk: np.ndarray, where: Tuple[slice, ...]) -> np.ndarray:
    """A copy of part of a chunk: a view would keep the whole chunk in the
    worker's memory until the window that takes the piece is built."""
    return np.array(chunk[where])


def _assemble(pieces: list) -> np.ndarray:
    """A window from the pieces of the chunks it covers (nested one list per axis)."""
    return np.block(pieces)


def _window_tasks(array: Any, blocks: Sequence[Block], name: str, layer: dict) -> List[Any]:
    """Adds to `layer` the tasks that cut each block's window out of the chunks
    of `array` it covers; returns the windows' keys (None for no array).

    Every piece of a chunk is a task of its own, so a worker receives the
    pieces of its neighbours' chunks, not the chunks, and a chunk is released
    once its pieces are cut. A window that is one whole chunk is that chunk."""
    if array is None:
        return [None] * len(blocks)
    edges = [np.concatenate(([0], np.cumsum(c, dtype=np.int64))).tolist() for c in array.chunks]
    keys = []
    for block in blocks:
        cuts = []
        for window, e in zip(block.window, edges):
            first = int(np.searchsorted(e, window.start, "right")) - 1
            last = min(int(np.searchsorted(e, max(window.stop - 1, window.start), "right")) - 1, len(e) - 2)
            cuts.append([(i, slice(max(window.start, e[i]) - e[i], min(window.stop, e[i + 1]) - e[i]))
                         for i in range(first, last + 1)])
        whole = [len(c) == 1 and c[0][1] == slice(0, e[c[0][0] + 1] - e[c[0][0]]) for c, e in zip(cuts, edges)]
        if all(whole):
            keys.append((array.name,) + tuple(c[0][0] for c in cuts))
            continue

        def pieces(axis: int, index: Tuple[int, ...], where: Tuple[slice, ...]) -> Any:
            if axis == len(cuts):
                key = (name + "-piece",) + block.index + index
                layer[key] = (_piece, (array.name,) + index, where)
                return key
            return [pieces(axis + 1, index + (i,), where + (cut,)) for i, cut in cuts[axis]]

        key = (name,) + block.index
        layer[key] = (_assemble, pieces(0, (), ()))
        keys.append(key)
    return keys


def _sum_tasks(keys: Sequence[Any], name: str, layer: dict) -> Any:
    """Adds to `layer` a tree of exact int64 sums over the tasks `keys`, no
    task adding more than a few; returns the key of the total."""
    keys = list(keys)
    level = 0
    while len(keys) > 1 or level == 0:
        grouped = []
        for i in range(0, len(keys), _FAN_IN):
            key = (name, level, i // _FAN_IN)
            layer[key] = (_add,) + tuple(keys[i:i + _FAN_IN])
            grouped.append(key)
        keys = grouped
        level += 1
    return keys[0]


def _delayed(key: Any, layer: dict, collections: Sequence[Any]) -> Any:
    """A Delayed for `key` of `layer`, which reads the chunks of `collections`."""
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

    graph = HighLevelGraph.from_collections(key[0], layer, dependencies=[c for c in collections if c is not None])
    return Delayed(key, graph, layer=key[0])


def count_blocks(kernel: Callable[..., np.ndarray], image: Any, halo: Any, *, mask: Any = None,
                 extras: Optional[Callable[[Block], Optional[Tuple[Any, ...]]]] = None,
                 arguments: Tuple[Any, ...] = ()) -> Any:
    """Delayed exact int64 sum over the blocks of
    ``kernel(window, mask_window or None, owned, *extras(block), *arguments)``;
    blocks for which `extras` gives None are left out."""
    from dask.base import tokenize

    mask = matching_mask(mask, image)
    blocks = [b for b in split(image.chunks, halo) if all(c.start < c.stop for c in b.core)]
    own = [() if extras is None else extras(b) for b in blocks]
    blocks = [b for b, extra in zip(blocks, own) if extra is not None]
    own = [extra for extra in own if extra is not None]
    token = tokenize(kernel, image, halo, mask, own, arguments)
    layer: dict = {}
    windows = _window_tasks(image, blocks, "window-" + token, layer)
    masks = _window_tasks(mask, blocks, "mask-window-" + token, layer)
    parts = []
    for block, window, inside, extra in zip(blocks, windows, masks, own):
        key = ("counts-" + token,) + block.index
        layer[key] = (kernel, window, inside, block.owned) + tuple(extra) + tuple(arguments)
        parts.append(key)
    return _delayed(_sum_tasks(parts, "total-" + token, layer), layer, [image, mask])


def map_blocks(kernel: Callable[..., np.ndarray], image: Any, blocks: Sequence[Block],
               out_chunks: Sequence[Sequence[int]], *, dtype: Any, extras: Optional[Sequence[Tuple[Any, ...]]] = None,
               arguments: Tuple[Any, ...] = ()) -> Any:
    """Lazy Dask array whose chunk at a block's index is
    ``kernel(window, *extras[i], *arguments)`` for the i-th of `blocks`
    (every index of the grid of `out_chunks` once)."""
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    da = _dask_array()
    out_chunks = tuple(tuple(int(n) for n in c) for c in out_chunks)
    extras = list(extras) if extras is not None else [()] * len(blocks)
    token = tokenize(kernel, image, [b.window for b in blocks], out_chunks, extras, arguments)
    name = "blocks-" + token
    layer: dict = {}
    windows = _window_tasks(image, blocks, "window-" + token, layer)
    for block, window, extra in zip(blocks, windows, extras):
        layer[(name,) + block.index] = (kernel, window) + tuple(extra) + tuple(arguments)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[image])
    return da.Array(graph, name, out_chunks, dtype=dtype)


@dataclass(frozen=True)
class RunEnds:
    """What one block's lines along an axis hand to their neighbours: per
    line (the block's other axes, in C order) the run of phase voxels at each
    end of the line, and whether a non-phase voxel inside the mask bounds it
    on the block's side.

    Attributes
    ----------
    lead, trail : ndarray of int64
        Lengths of the phase runs that start at the block's first voxel of
        the line and that end at its last one (the line's length where the
        whole line is phase).
    lead_bounded, trail_bounded : ndarray of bool
        True where the voxel just after the leading run (just before the
        trailing run) is a non-phase voxel inside the mask.
    full : ndarray of bool
        True where every voxel of the line is phase.
    """

    lead: np.ndarray
    trail: np.ndarray
    lead_bounded: np.ndarray
    trail_bounded: np.ndarray
    full: np.ndarray


def _end_run(block: np.ndarray, inside: Optional[np.ndarray], phase: Any, axis: int,
             positions: range) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(length, bounded, full) per line of the phase run that starts at the
    first of `positions` along `axis`: planes are read one by one from there
    only while some line's run goes on, so a block's short end runs cost a few
    planes, not the block."""
    lines = block.shape[:axis] + block.shape[axis + 1:]
    length = np.zeros(lines, np.int64)
    bounded = np.zeros(lines, bool)
    going = np.ones(lines, bool)
    for position in positions:
        plane = np.take(block, position, axis=axis)
        kept = True if inside is None else np.take(inside, position, axis=axis)
        in_phase = (plane == phase) & kept
        # The voxel that ends a run bounds it when it lies inside the mask.
        bounded |= going & ~in_phase & kept
        going &= in_phase
        if not going.any():
            break
        length += going
    return length.ravel(), bounded.ravel(), going.ravel()


def run_ends(block: np.ndarray, mask: Optional[np.ndarray], phase: Any, axis: int) -> RunEnds:
    """The runs at both ends of every line of `block` along `axis`."""
    inside = None if mask is None else np.asarray(mask, bool)
    block = np.asarray(block)
    n = block.shape[axis]
    lead, lead_bounded, full = _end_run(block, inside, phase, axis, range(n))
    trail, trail_bounded, _ = _end_run(block, inside, phase, axis, range(n - 1, -1, -1))
    return RunEnds(lead, trail, lead_bounded, trail_bounded, full)


def stitch_runs(ends: Sequence[RunEnds]) -> np.ndarray:
    """int64 histogram of the chords that cross the faces between consecutive
    blocks of one column along the axis (`ends` in order along it): a run
    open at a face is carried through blocks that are phase all along, and
    counted where a non-phase voxel inside the mask closes it and another
    opened it. Runs that reach the image's border stay uncounted."""
    run = np.where(ends[0].full, ends[0].lead, ends[0].trail)
    opened = ends[0].trail_bounded.copy()
    chords = []
    for block in ends[1:]:
        closed = ~block.full & opened & block.lead_bounded
        length = run + block.lead
        chords.append(length[closed & (length > 0)])
        run = np.where(block.full, length, block.trail)
        opened = np.where(block.full, opened, block.trail_bounded)
    lengths = np.concatenate(chords) if chords else np.zeros(0, np.int64)
    return np.bincount(lengths, minlength=1).astype(np.int64)


def _block_chords(histogram: Callable[..., Tuple[np.ndarray, int]], block: np.ndarray, mask: Optional[np.ndarray],
                  phase: Any, axis: int, threads: int) -> Tuple[Tuple[np.ndarray, np.ndarray], RunEnds]:
    """(chords bounded inside one block, its phase voxels), and the runs at its ends."""
    counts, phase_voxels = histogram(block, mask, phase, axis, block_threads(threads, block.size))
    return (np.asarray(counts, np.int64), np.array([phase_voxels], np.int64)), run_ends(block, mask, phase, axis)


def _column_chords(*parts: Tuple[Tuple[np.ndarray, np.ndarray], RunEnds]) -> Tuple[np.ndarray, np.ndarray]:
    """(all chords of one column of blocks along the axis, inside its blocks
    and across their faces; its phase voxels)."""
    crossing = (stitch_runs([ends for _, ends in parts]), np.zeros(1, np.int64))
    return _add(*[counts for counts, _ in parts], crossing)


def count_chords(histogram: Callable[..., np.ndarray], image: Any, phase: Any, axis: int, *,
                 mask: Any = None, threads: int = 0) -> Any:
    """Delayed (int64 chord-length histogram, int64 [phase voxels]) of a Dask
    image along `axis`.

    `histogram(block, mask_block or None, phase, axis, threads)` gives the
    in-memory (histogram of the runs bounded on both sides inside a block,
    its phase voxels); the runs that cross block faces are stitched here from
    the blocks' run ends, so the sum is the whole image's histogram (trailing
    zeros aside).
    """
    from dask.base import tokenize

    mask = matching_mask(mask, image)
    blocks = split(image.chunks, 0)
    token = tokenize(histogram, image, phase, axis, mask, threads)
    layer: dict = {}
    windows = _window_tasks(image, blocks, "window-" + token, layer)
    masks = _window_tasks(mask, blocks, "mask-window-" + token, layer)
    columns: dict = {}
    for block, window, inside in zip(blocks, windows, masks):
        key = ("chords-" + token,) + block.index
        layer[key] = (_block_chords, histogram, window, inside, phase, axis, threads)
        columns.setdefault(block.index[:axis] + block.index[axis + 1:], []).append(key)
    parts = []
    for index, keys in columns.items():
        key = ("column-chords-" + token,) + index
        layer[key] = (_column_chords,) + tuple(keys)
        parts.append(key)
    return _delayed(_sum_tasks(parts, "total-" + token, layer), layer, [image, mask])


# The public functions on Dask arrays. Each checks its arguments as the
# in-memory function does, on a stand-in of the image's shape and dtype that
# holds no voxels, then counts block by block.

def _stand_in(array: Any) -> Optional[np.ndarray]:
    """None for None, anything but a Dask array as NumPy reads it; a Dask array
    as an ndarray of its shape and dtype (native byte order) that holds one
    element, for the checks, which read no voxel."""
    if array is None or isinstance(array, np.ndarray):
        return array
    if not hasattr(array, "chunks"):
        return np.asarray(array)
    dtype = np.dtype(array.dtype)
    dtype = dtype if dtype.isnative else dtype.newbyteorder("=")
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=tuple(array.shape), strides=(0,) * array.ndim,
                                           writeable=False)


def _labels(block: np.ndarray) -> np.ndarray:
    """A block of labels in native byte order, as the kernels read them."""
    from ._checks import check_label_image

    return check_label_image(block)


def _pair_block(window: np.ndarray, mask: Optional[np.ndarray], owned: Tuple[Tuple[int, int], ...], value: int,
                occurs: bool, axis: int, distance: float, rows: np.ndarray, threads: int) -> np.ndarray:
    """[phase pairs, pairs] per row of `rows` of the pairs starting in the owned box."""
    from . import _native

    distances, phase_pairs, pairs = _native.pair_counts(_labels(window), mask, value, occurs, axis, distance,
                                                        list(owned), block_threads(threads, window.size))
    at = np.searchsorted(rows, distances)
    if len(distances) and (at[-1] >= len(rows) or not np.array_equal(rows[at], distances)):
        raise RuntimeError("a block found distance rows the whole image does not have")
    counts = np.zeros((2, len(rows)), np.int64)
    counts[0, at] = phase_pairs
    counts[1, at] = pairs
    return counts


def two_point_probability(image: Any, phase: int = 1, max_distance: float = 10.0, *, mask: Any = None,
                          axis: Optional[int] = None, threads: int = 0) -> Any:
    """:func:`lithokit.two_point_probability` of a Dask image, block by block."""
    from . import _native
    from ._checks import check_label_image, check_mask, check_phase, check_threads, warn_absent_phase
    from ._two_point import TwoPointResult, _checked_distance, _frozen, _ratio

    labels = check_label_image(_stand_in(image))
    check_mask(_stand_in(mask), labels.shape)
    threads = check_threads(threads)
    occurs, value = check_phase(phase, labels.dtype)
    native_axis, distance = _checked_distance(max_distance, axis, labels.shape)
    reach = int(math.floor(distance))
    # Every offset of a row lies within `reach` along each axis: that is the
    # halo, and a box of reach + 1 voxels per axis holds every row's offsets.
    halo = [reach if native_axis in (-1, a) else 0 for a in range(labels.ndim)]
    box = tuple(min(n, h + 1) for n, h in zip(labels.shape, halo))
    rows = _native.pair_counts(np.zeros(box, np.uint8), None, 0, False, native_axis, distance, None, 1)[0]
    total = count_blocks(_pair_block, image, halo, mask=mask,
                         arguments=(value, occurs, native_axis, distance, rows, threads)).compute()
    phase_pairs, pairs = total[0], total[1]
    if phase_pairs[0] == 0:
        warn_absent_phase(value, mask is not None, stacklevel=4)
    return TwoPointResult(distance=_frozen(rows), probability=_frozen(_ratio(phase_pairs, pairs)),
                          pairs=_frozen(pairs), phase_pairs=_frozen(phase_pairs))


def _segment_block(window: np.ndarray, mask: Optional[np.ndarray], owned: Tuple[Tuple[int, int], ...], value: int,
                   occurs: bool, axis: int, length: int, threads: int) -> np.ndarray:
    """[phase segments, segments] per r of the segments whose first voxel is in the owned box."""
    from . import _native

    phase_segments, segments = _native.segment_counts(_labels(window), mask, value, occurs, axis, length, list(owned),
                                                      block_threads(threads, window.size))
    return np.stack([phase_segments, segments]).astype(np.int64)


def lineal_path(image: Any, phase: int = 1, axis: int = 0, max_distance: int = 10, *, mask: Any = None,
                threads: int = 0) -> Any:
    """:func:`lithokit.lineal_path` of a Dask image, block by block."""
    from ._checks import check_axis, check_distance, check_label_image, check_mask, check_phase, check_threads
    from ._checks import warn_absent_phase
    from ._two_point import LinealPathResult, _frozen, _ratio

    labels = check_label_image(_stand_in(image))
    check_mask(_stand_in(mask), labels.shape)
    threads = check_threads(threads)
    occurs, value = check_phase(phase, labels.dtype)
    axis = check_axis(axis, labels.ndim)
    length = int(check_distance(max_distance, labels.shape[axis] - 1,
                                f"the image's extent along axis {axis} minus 1", integer=True))
    # Segments run in the + direction from their first voxel.
    halo = [(0, length) if a == axis else 0 for a in range(labels.ndim)]
    total = count_blocks(_segment_block, image, halo, mask=mask,
                         arguments=(value, occurs, axis, length, threads)).compute()
    phase_segments, segments = total[0], total[1]
    if phase_segments[0] == 0:
        warn_absent_phase(value, mask is not None, stacklevel=4)
    return LinealPathResult(distance=_frozen(np.arange(length + 1, dtype=np.int64)),
                            probability=_frozen(_ratio(phase_segments, segments)),
                            segments=_frozen(segments), phase_segments=_frozen(phase_segments))


def _chord_histogram(block: np.ndarray, mask: Optional[np.ndarray], value: int, axis: int, threads: int,
                     occurs: bool) -> Tuple[np.ndarray, int]:
    """The native (chords bounded inside the block, phase voxels)."""
    from . import _native

    return _native.chord_counts(_labels(block), mask, value, occurs, axis, threads)


def chord_lengths(image: Any, phase: int = 1, axis: int = 0, *, mask: Any = None, threads: int = 0) -> np.ndarray:
    """:func:`lithokit.chord_lengths` of a Dask image, block by block."""
    from ._checks import check_axis, check_label_image, check_mask, check_phase, check_threads, warn_absent_phase

    labels = check_label_image(_stand_in(image))
    check_mask(_stand_in(mask), labels.shape)
    threads = check_threads(threads)
    occurs, value = check_phase(phase, labels.dtype)
    axis = check_axis(axis, labels.ndim)
    histogram = np.zeros(labels.shape[axis], np.int64)
    phase_voxels = 0
    if occurs:
        counts, voxels = count_chords(functools.partial(_chord_histogram, occurs=occurs), image, value,
                                      axis, mask=mask, threads=threads).compute()
        histogram[:len(counts)] = counts[:len(histogram)]
        phase_voxels = int(voxels[0])
    if phase_voxels == 0:
        warn_absent_phase(value, mask is not None, stacklevel=4)
    return histogram



def _percent_checks(image: Any) -> None:
    """The in-memory porosity functions' refusals of an image's kind and shape."""
    from ._porosity import _INT32_MAX, _percent_image

    if image.ndim != 3:
        raise ValueError(f"image must be a 3-D image (z, y, x), got shape {tuple(image.shape)}")
    _percent_image(np.zeros((0, 0, 0), image.dtype))
    if max(image.shape) > _INT32_MAX:
        raise ValueError(f"image must have extents below 2**31, got shape {tuple(image.shape)}")


def _porosity_block(window: np.ndarray, first: Tuple[int, ...], shape: Tuple[int, ...], step: int, half_size: int,
                    threads: int) -> np.ndarray:
    """The map points of one block: `shape` points from `first` (in window coordinates), `step` apart."""
    from . import _native
    from ._porosity import _percent_image

    result = np.empty(shape, np.float32)
    _native.porosity_map(_percent_image(window), result, *first, step, half_size,
                         block_threads(threads, window.size))
    return result


def _map_chunks(chunk: List[int], shape: Tuple[int, ...]) -> Tuple[Tuple[int, ...], ...]:
    """Dask chunks of a map of `shape` from the image's chunk shape divided by
    the step: that shape halved (rounded up) along its longest axis, the first
    of equals, until it holds at most _MAP_CHUNK_POINTS points."""
    from dask.array.core import normalize_chunks

    chunk = [max(1, min(c, n)) for c, n in zip(chunk, shape)]
    while math.prod(chunk) > _MAP_CHUNK_POINTS and max(chunk) > 1:
        longest = chunk.index(max(chunk))
        chunk[longest] = -(-chunk[longest] // 2)
    return normalize_chunks(tuple(chunk), shape)


def porosity_map(image: Any, half_size: int, step: int = 1, *, threads: int = 0) -> Any:
    """:func:`lithokit.porosity_map` of a Dask image: a lazy float32 Dask array.

    The map's chunks are the image's (first) chunk shape divided by `step`
    (rounded up), halved along its longest axis until a chunk holds at most
    2 Mi points (8 MiB), so that a map of a Zarr image can be stored with
    ``to_zarr`` chunk by chunk and each block in flight holds a small part
    of the map and a window little larger than it.
    """
    from ._porosity import _INT32_MAX, _integer, _threads

    _percent_checks(image)
    radius = _integer(half_size, "half_size", low=0, high=_INT32_MAX)
    spacing = _integer(step, "step", low=1, high=_INT32_MAX)
    team = _threads(threads)
    da = _dask_array()
    shape = tuple(-(-n // spacing) for n in image.shape)
    if 0 in shape:
        return da.zeros(shape, np.float32)
    out_chunks = _map_chunks([-(-c[0] // spacing) for c in image.chunks], shape)
    out_edges = [np.concatenate(([0], np.cumsum(c))) for c in out_chunks]
    # A block owns the voxels from its first map point up to the next block's.
    edges = [[min(int(e) * spacing, n) for e in out] for out, n in zip(out_edges, image.shape)]
    blocks = blocks_between(edges, radius)
    extras = [(tuple(c.start - w.start for c, w in zip(b.core, b.window)),
               tuple(c[i] for c, i in zip(out_chunks, b.index))) for b in blocks]
    return map_blocks(_porosity_block, image, blocks, out_chunks, dtype=np.float32, extras=extras,
                      arguments=(spacing, radius, team))


def _window_block(window: np.ndarray, mask: None, owned: Tuple[Tuple[int, int], ...], centres: np.ndarray,
                  half_sizes: np.ndarray, rows: np.ndarray, total: int, threads: int) -> np.ndarray:
    """[sums, counts] over all `total` windows of the parts of the windows in
    this block (centres relative to the block)."""
    from . import _native
    from ._porosity import _percent_image

    sums = np.empty(len(centres), np.uint64)
    counts = np.empty(len(centres), np.uint64)
    values = np.empty(len(centres), np.float32)
    _native.window_totals(_percent_image(window), centres, half_sizes, sums, counts, values,
                          block_threads(threads, window.size))
    out = np.zeros((2, total), np.int64)
    out[0, rows] = sums
    out[1, rows] = counts
    return out


def local_porosity(image: Any, half_sizes: Any, *, count: int = 1000, seed: Any = 0, threads: int = 0) -> Any:
    """:func:`lithokit.local_porosity` of a Dask image: each block adds the
    exact sums and counts of its part of every window, one division at the end."""
    from ._porosity import _study, _windows

    _percent_checks(image)
    radii, team, centres = _windows(tuple(image.shape), half_sizes, count, threads, seed)
    flat = centres.reshape(-1, 3).astype(np.int64)
    reach = np.repeat(radii, centres.shape[1])[:, None]

    def extras(block: Block) -> Optional[Tuple[Any, ...]]:
        lo = np.array([c.start for c in block.core])
        hi = np.array([c.stop for c in block.core])
        rows = np.flatnonzero(np.all((flat + reach >= lo) & (flat - reach < hi), axis=1))
        if not len(rows):
            return None
        return ((flat[rows] - lo).astype(np.int32), reach[rows, 0].astype(np.int32), rows, len(flat))

    totals = count_blocks(_window_block, image, 0, extras=extras, arguments=(team,)).compute()
    with np.errstate(invalid="ignore", divide="ignore"):
        values = totals[0].astype(np.float32) / totals[1].astype(np.float32)
    return _study(radii, centres, values.reshape(centres.shape[:2]))
