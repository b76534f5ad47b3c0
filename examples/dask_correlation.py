"""Two-point correlation of a field larger than memory, with Dask.

computeCorrelationFunction averages, per distance shell, the products of every
centre voxel (a voxel whose box of offsets lies inside the field) with the
voxels of its box. The centres are split among blocks: each block is a chunk
of the field grown by the kernel half-size on every side (clipped at the
field's border), so every centre of the chunk has its whole box in the block,
and one call per block gives that chunk's share. Every block has the same
shells and the same offsets per shell as the whole field, so its pair counts
are its centre count times the shell's number of offsets, and its shell sums
are its means times those counts. The sums are added up and divided once,
as one call over the whole field does.

On fields of integers (0/1 indicators, 8-bit images stored as float32) every
product and every sum is an exact integer: the blocks' sums are added as
int64 and the table is the same, bit for bit, as one in-memory call. Other
fields agree with it up to the rounding of the additions.

Runs on a dask.distributed LocalCluster of worker processes; the same
correlation() runs on any Dask scheduler or cluster.

    pip install "lithoscope[dask]"
    python examples/dask_correlation.py                      # a generated 192^3 0/1 field
    python examples/dask_correlation.py --input rock.zarr --rows 100 --step 2
    python examples/dask_correlation.py --input pores.npy --workers 8 --check

Each worker runs one call at a time on cores / workers threads, so the
machine is not oversubscribed (the call holds the interpreter lock: threads
of one process would take turns, worker processes do not).
"""
import argparse
import math
import os
import tempfile

import numpy as np

import dask
import dask.array as da

# Called through the module: workers then import it by name, whereas the
# function object itself cannot be pickled.
import lithoscope

# Block sums are read back from the means; below this an integer sum is
# recovered exactly (the mean's relative error is 2^-53).
EXACT_SUM_LIMIT = 2.0 ** 50


def offsetLength(sumOfSquares):
    """The float32 length of an offset, from the system library's pow as the module takes it."""
    return np.float32(math.pow(float(sumOfSquares), 0.5))


def shellsOf(shape, rowCount):
    """The kernel half sizes (hz, hy, hx), the distance shells and the number
    of kernel offsets per shell that computeCorrelationFunction uses for a
    field of this shape and rowCount rows."""
    radius = int(math.pow(rowCount, 0.5)) + 1
    diagonal = math.sqrt(sum((n - 1) ** 2 for n in shape))
    while True:
        half = [min(n - 1, radius) for n in shape]
        i, j, k = np.meshgrid(*[np.arange(h + 1) for h in half], indexing="ij")
        squares, where = np.unique(i * i + j * j + k * k, return_inverse=True)
        lengths = np.array([offsetLength(s) for s in squares], np.float32)
        shells = np.unique(lengths[lengths <= np.float32(radius)])
        if shells.size > rowCount:
            break
        if radius > diagonal:
            raise ValueError(f"a field of shape {shape} has only {shells.size} distance shells, "
                             f"{rowCount} rows were asked for")
        radius += 1
    dz, dy, dx = np.meshgrid(*[np.arange(-h, h + 1) for h in half], indexing="ij")
    squares, where = np.unique(dz * dz + dy * dy + dx * dx, return_inverse=True)
    lengths = np.array([offsetLength(s) for s in squares], np.float32)[where.ravel()]
    inKernel = lengths[lengths <= np.float32(max(half))]
    offsets = np.bincount(np.searchsorted(shells, inKernel), minlength=shells.size).astype(np.int64)
    return tuple(half), shells, offsets


def coreEdges(chunks, extent, half, step):
    """Edges of the blocks' cores along one axis: the chunk edges, each moved
    up to the next centre of the field's lattice (half, half + step, ...),
    so that the centres of a block, counted from its own start, are the
    field's centres."""
    edges = {0, extent}
    for edge in np.cumsum(chunks)[:-1].tolist():
        if edge > half:
            edge = half + -(-(edge - half) // step) * step
        edges.add(min(edge, extent))
    return sorted(edges)


def blockTable(block, rowCount, step, threads, half, shells, offsets):
    """(shell sums, pair counts, integer sums?) of the centres of one block's core;
    the block carries the kernel half sizes around its core, or the field's border."""
    block = np.ascontiguousarray(block, dtype=np.float32)
    centres = math.prod(len(range(h, n - h, step)) for n, h in zip(block.shape, half))
    counts = centres * offsets[:rowCount]
    if centres == 0:
        return np.zeros(rowCount), counts, True
    table = np.empty((rowCount, 2))
    lithoscope.computeCorrelationFunction(block, table, step, threads)
    if not np.array_equal(table[:, 0], shells[:rowCount].astype(np.float64)):
        raise RuntimeError("a block found other distance shells than the field: blocks too thin")
    sums = table[:, 1] * counts.astype(np.float32).astype(np.float64)
    largest = float(np.max(np.abs(block))) if block.size else 0.0
    integral = bool(np.all(block == np.rint(block))) and float(counts.max()) * largest ** 2 < EXACT_SUM_LIMIT
    return (np.rint(sums) if integral else sums), counts, integral


def combine(parts, shells, rowCount):
    """The (distance, mean product) table from the blocks' sums and counts."""
    counts = np.sum([p[1] for p in parts], axis=0, dtype=np.int64)
    if all(p[2] for p in parts):
        sums = np.sum([p[0].astype(np.int64) for p in parts], axis=0, dtype=np.int64).astype(np.float64)
    else:
        sums = np.sum([p[0] for p in parts], axis=0)
    table = np.empty((rowCount, 2))
    table[:, 0] = shells[:rowCount]
    with np.errstate(invalid="ignore", divide="ignore"):
        table[:, 1] = sums / counts.astype(np.float32).astype(np.float64)
    return table


def correlation(field, rowCount, step=1, threads=0):
    """Lazy (rowCount x 2) table of computeCorrelationFunction over a 3-D Dask
    array (any real dtype, read as float32), centres every step voxels,
    threads per call (0: the OpenMP default of the worker)."""
    if field.ndim != 3 or 0 in field.shape:
        raise ValueError(f"field must be a non-empty 3-D array, got shape {field.shape}")
    if not 1 <= step < 65536 or rowCount < 0:
        raise ValueError(f"step must be 1 ... 65535 and rows at least 0, got step {step}, rows {rowCount}")
    half, shells, offsets = shellsOf(field.shape, rowCount)
    edges = [coreEdges(c, n, h, step) for c, n, h in zip(field.chunks, field.shape, half)]
    task = dask.delayed(blockTable, pure=True)
    parts = []
    for z0, z1 in zip(edges[0], edges[0][1:]):
        for y0, y1 in zip(edges[1], edges[1][1:]):
            for x0, x1 in zip(edges[2], edges[2][1:]):
                window = tuple(slice(max(0, lo - h), min(n, hi + h))
                               for lo, hi, h, n in zip((z0, y0, x0), (z1, y1, x1), half, field.shape))
                parts.append(task(field[window], rowCount, step, threads, half, shells, offsets))
    return dask.delayed(combine, pure=True)(parts, shells, rowCount)


def openField(path, chunk):
    """A chunked Dask array over a Zarr array or a memory-mapped .npy file."""
    if path.endswith(".npy"):
        return da.from_array(np.load(path, mmap_mode="r"), chunks=chunk)
    return da.from_zarr(path)


def sampleField(path, size, chunk, seed=0, radius=4):
    """A 0/1 indicator of overlapping balls (a Boolean model, about 30 % solid),
    written to a Zarr store slab by slab."""
    import zarr

    rng = np.random.default_rng(seed)
    r = np.arange(-radius, radius + 1)
    ball = r[:, None, None] ** 2 + r[None, :, None] ** 2 + r[None, None, :] ** 2 <= radius ** 2
    centres = rng.integers(0, size, size=(int(0.36 * size ** 3 / ball.sum()), 3))
    store = zarr.open(path, mode="w", shape=(size,) * 3, chunks=(chunk,) * 3, dtype=np.uint8)
    for z0 in range(0, size, chunk):
        z1 = min(z0 + chunk, size)
        slab = np.zeros((z1 - z0, size, size), bool)
        for centre in centres[(centres[:, 0] > z0 - radius - 1) & (centres[:, 0] < z1 + radius)]:
            lo = centre - radius
            cut = tuple(slice(max(0, -l), 2 * radius + 1 - max(0, l + 2 * radius + 1 - n))
                        for l, n in zip(lo - (z0, 0, 0), slab.shape))
            at = tuple(slice(max(0, l), max(0, l) + c.stop - c.start) for l, c in zip(lo - (z0, 0, 0), cut))
            slab[at] |= ball[cut]
        store[z0:z1] = slab
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", help="a Zarr array or a .npy file; default: a generated field")
    parser.add_argument("--size", type=int, default=192, help="edge of the generated field")
    parser.add_argument("--chunk", type=int, default=64, help="chunk edge (generated field, .npy input)")
    parser.add_argument("--rows", type=int, default=100, help="table rows N (reach about 1.1 sqrt(N))")
    parser.add_argument("--step", type=int, default=1, help="spacing of the centres")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--check", action="store_true", help="compare with one in-memory call (small fields)")
    arguments = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory() as scratch:
        path = arguments.input or sampleField(os.path.join(scratch, "field.zarr"), arguments.size, arguments.chunk)
        field = openField(path, arguments.chunk)
        threads = max(1, (os.cpu_count() or 1) // arguments.workers)
        with LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            print(f"field {field.shape} in chunks {field.chunksize}, {arguments.rows} rows, step {arguments.step}, "
                  f"{arguments.workers} workers x {threads} threads, dashboard {client.dashboard_link}")
            table = correlation(field, arguments.rows, arguments.step, threads).compute()
        for distance, mean in table[:8]:
            print(f"{distance:8.4f} {mean:.6f}")
        if arguments.check:
            expected = np.empty_like(table)
            lithoscope.computeCorrelationFunction(np.asarray(field, np.float32), expected, arguments.step, 0)
            same = np.array_equal(table, expected, equal_nan=True)
            print("same bits as one in-memory call" if same else "DIFFERENT from the in-memory call")


if __name__ == "__main__":
    main()
