"""lithokit's block engine for Dask arrays: blocks with halos, exact sums
over them, maps made block by block, and runs stitched across block faces.

Every block owns one chunk of the image (its core) and reads it grown by a
halo, clipped at the image's border (its window). A kernel that counts only
what the core owns (pairs, segments, windows that start there) while reading
the whole window splits the whole image's counts without overlap: added here
as int64 they are the whole image's counts, bit for bit, whatever the chunks
and whichever scheduler runs them. A window is cut from the image by Dask
itself, so chunks thinner than the halo only make windows that span several
chunks.

The engine knows no measurement: the measurements hand it their kernels.
Dask is imported only here, and only when a Dask array comes in.
"""

from __future__ import annotations

import math
import os
import sys
import threading
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

# Partial sums are added in groups of this many per task.
_FAN_IN = 8
# A block's call gets a thread per this many voxels at most.
_VOXELS_PER_THREAD = 1 << 18
# A counting task owns at most this many voxels (128^3): a chunk holds several
# such tasks, so that a cluster's threads stay busy to the end of a run rather
# than waiting for its last few chunks.
_CORE_VOXELS = 1 << 21
# OMP_NUM_THREADS as this process started with it, when the native default
# team read it. dask.distributed writes OMP_NUM_THREADS=1 into the environment
# of the process that starts its workers; that must not shrink this process's
# own later calls.
_STARTING_THREAD_LIMIT = os.environ.get("OMP_NUM_THREADS", "")


def dask_array() -> Any:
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


def known_chunks(array: Any, name: str = "image") -> Any:
    """The Dask array, refused when the sizes of its chunks are unknown (NaN,
    as after indexing with a Dask array of bools): blocks are cut by them."""
    if any(math.isnan(n) for sizes in array.chunks for n in sizes):
        raise ValueError(f"{name} is a Dask array whose chunk sizes are unknown, shape {array.shape}; call "
                         f"{name}.compute_chunk_sizes() first")
    return array


def matching_mask(mask: Any, image: Any) -> Optional[Any]:
    """The mask as a Dask array in the image's chunks (None stays None), so
    that a block reads its mask window from the same chunks as its image window."""
    if mask is None:
        return None
    da = dask_array()
    if isinstance(mask, da.Array):
        known_chunks(mask, "mask")
    else:
        mask = np.asarray(mask)
    if tuple(mask.shape) != tuple(image.shape):
        raise ValueError(f"mask must have the image's shape {tuple(image.shape)}, got {tuple(mask.shape)}")
    if not isinstance(mask, da.Array):
        return da.from_array(mask, chunks=image.chunks)
    return mask if mask.chunks == image.chunks else mask.rechunk(image.chunks)


def _affinity_cores() -> int:
    """The processors this process may run on (its affinity mask)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _process_cores() -> int:
    """The processors this process may run on, no more than OMP_NUM_THREADS
    as the process started with it."""
    cores = _affinity_cores()
    first = _STARTING_THREAD_LIMIT.split(",")[0].strip()
    if first.isdigit() and int(first) > 0:
        cores = min(cores, int(first))
    return max(1, cores)


def _worker_share() -> Optional[Tuple[int, int]]:
    """(threads, tasks running now, this one included) of the dask.distributed
    worker running this task; None outside a worker's task. A process that
    never imported distributed runs no worker."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        state = distributed.get_worker().state
        return int(state.nthreads), max(1, len(state.executing))
    except (ValueError, AttributeError):
        return None


def _pool_size() -> int:
    """The threads of the threaded scheduler's pool as Dask's configuration
    sets it, else one per core, as Dask sizes its default pool."""
    import dask

    size = dask.config.get("num_workers", None)
    if not size:
        size = getattr(dask.config.get("pool", None), "_max_workers", None)
    return int(size) if size else _process_cores()


def block_threads(threads: int, voxels: int = 0) -> int:
    """Native threads of one block's call of `voxels` voxels: `threads` when
    given, else the cores the task may use, and no more than one per
    _VOXELS_PER_THREAD voxels (waking a team costs more than a small block's
    work).

    The cores a task may use: on a dask.distributed worker, the worker's
    threads (its share of the machine; its OMP_NUM_THREADS, which distributed
    sets to 1 for NumPy's libraries, is no limit on the native teams) divided
    among its tasks running now, so a worker's last task takes every thread
    the worker owns; on the calling thread (the synchronous scheduler), every
    core of the process; on another thread (the threaded scheduler), the cores
    divided among the pool's threads, so that the pool's tasks side by side
    never ask for more threads than cores.
    """
    if threads:
        return threads
    share = _worker_share()
    if share is not None:
        owned, running = share
        cores = min(_affinity_cores(), owned) // running
    elif threading.current_thread() is not threading.main_thread():
        cores = _process_cores() // _pool_size()
    else:
        cores = _process_cores()
    return max(1, min(cores, voxels // _VOXELS_PER_THREAD))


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


def _sum_tasks(keys: Sequence[Any], name: str, layer: dict, combine: Callable[..., Any] = _add) -> Any:
    """Adds to `layer` a tree of exact int64 sums (or of `combine`) over the
    tasks `keys`, no task taking more than a few; returns the key of the
    total."""
    keys = list(keys)
    level = 0
    while len(keys) > 1 or level == 0:
        grouped = []
        for i in range(0, len(keys), _FAN_IN):
            key = (name, level, i // _FAN_IN)
            layer[key] = (combine,) + tuple(keys[i:i + _FAN_IN])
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


def _part_holds(test: Callable[[np.ndarray], bool], chunk: np.ndarray, where: Tuple[slice, ...]) -> bool:
    return bool(test(chunk[where]))


def _either(*found: Any) -> np.ndarray:
    return np.array(any(bool(f) for f in found))


def any_block(parts: Sequence[Tuple[Any, Callable[[np.ndarray], bool], Sequence[int]]]) -> Any:
    """Whether ``test(block)`` holds for some block of a Dask array, for
    any of `parts` (array, test, first index read along each axis: chunks
    wholly before it are left out, the others cut to start there), as a lazy
    0-d bool Dask array: one task per chunk and a small tree gathering them,
    a graph built in microseconds where a Dask reduction's takes
    milliseconds."""
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    token = tokenize([(array.name, test, tuple(low)) for array, test, low in parts])
    name = "any-" + token
    layer: dict = {}
    keys = []
    for array, test, low in parts:
        edges = [np.concatenate(([0], np.cumsum(c, dtype=np.int64))).tolist() for c in array.chunks]
        for index in np.ndindex(*array.numblocks):
            if any(e[i + 1] <= first for e, i, first in zip(edges, index, low)):
                continue
            key = (name + "-chunk", len(keys))
            where = tuple(slice(max(first - e[i], 0), None) for e, i, first in zip(edges, index, low))
            layer[key] = (_part_holds, test, (array.name,) + index, where)
            keys.append(key)
    layer[(name,)] = layer.pop(_sum_tasks(keys, name, layer, _either))
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[array for array, _, _ in parts])
    return dask_array().Array(graph, name, (), dtype=bool, meta=np.empty((), bool))


def _parts(shape: Sequence[int], axes: Sequence[int]) -> List[Tuple[Tuple[int, ...], Tuple[Tuple[int, int], ...]]]:
    """A box of `shape` cut into parts of at most _CORE_VOXELS voxels by
    halving (rounded up) the longest of `axes`, the first of equals: each
    part's index in the grid of parts and its [lo, hi) per axis, in C order."""
    size = [max(1, n) for n in shape]
    while math.prod(size) > _CORE_VOXELS and max(size[a] for a in axes) > 1:
        longest = max(axes, key=lambda a: (size[a], -a))
        size[longest] = -(-size[longest] // 2)
    cuts = [[(lo, min(n, lo + s)) for lo in range(0, max(n, 1), s)] for n, s in zip(shape, size)]
    return [(tuple(index), tuple(cut[i] for cut, i in zip(cuts, index)))
            for index in np.ndindex(*[len(c) for c in cuts])]


def _finer_edges(chunks: Sequence[Sequence[int]], axes: Sequence[int]) -> List[List[int]]:
    """Block edges per axis from Dask's chunks: each chunk cut along `axes`
    into equal parts (as _parts cuts the largest chunk) of at most
    _CORE_VOXELS voxels."""
    largest = [max(c) if len(c) else 0 for c in chunks]
    parts = _parts(largest, axes)
    sizes = [max(1, hi - lo) for lo, hi in parts[0][1]]
    edges = []
    for sizes_along, size in zip(chunks, sizes):
        along = [0]
        for n in sizes_along:
            start = along[-1]
            along.extend(min(start + n, start + lo + size) for lo in range(0, n, size))
        edges.append(along)
    return edges


def count_blocks(kernel: Callable[..., np.ndarray], image: Any, halo: Any, *, mask: Any = None,
                 extras: Optional[Callable[[Block], Optional[Tuple[Any, ...]]]] = None,
                 arguments: Tuple[Any, ...] = ()) -> Any:
    """Delayed exact int64 sum over the blocks of
    ``kernel(window, mask_window or None, owned, *extras(block), *arguments)``;
    blocks for which `extras` gives None are left out.

    Without `extras`, a block owns at most _CORE_VOXELS voxels of a chunk
    (a chunk holds several blocks), each with its own window."""
    from dask.base import tokenize

    mask = matching_mask(mask, image)
    edges = _finer_edges(image.chunks, range(image.ndim)) if extras is None else \
        [np.concatenate(([0], np.cumsum(c, dtype=np.int64))).tolist() for c in image.chunks]
    blocks = [b for b in blocks_between(edges, halo) if all(c.start < c.stop for c in b.core)]
    own: List[Tuple[Any, ...]] = []
    kept = []
    for block in blocks:
        extra = () if extras is None else extras(block)
        if extra is not None:
            kept.append(block)
            own.append(extra)
    token = tokenize(kernel, image, halo, mask, own, arguments)
    layer: dict = {}
    windows = _window_tasks(image, kept, "window-" + token, layer)
    masks = _window_tasks(mask, kept, "mask-window-" + token, layer)
    parts = []
    for block, window, inside, extra in zip(kept, windows, masks, own):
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

    da = dask_array()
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


def bounded_chunks(chunk: List[int], shape: Tuple[int, ...], points: int) -> Tuple[Tuple[int, ...], ...]:
    """Dask chunks of an array of `shape` from the chunk shape `chunk`: that
    shape halved (rounded up) along its longest axis, the first of equals,
    until it holds at most `points` elements."""
    from dask.array.core import normalize_chunks

    chunk = [max(1, min(c, n)) for c, n in zip(chunk, shape)]
    while math.prod(chunk) > points and max(chunk) > 1:
        longest = chunk.index(max(chunk))
        chunk[longest] = -(-chunk[longest] // 2)
    return normalize_chunks(tuple(chunk), shape)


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


def count_chords(histogram: Callable[..., Tuple[np.ndarray, int]], image: Any, phase: Any, axis: int, *,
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
