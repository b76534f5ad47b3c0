"""Porosity map of an image larger than memory, with Dask.

The image stays on disk, chunked (a Zarr array, or a memory-mapped .npy file).
Every chunk is read with a halo of the half-size around it and handed, on a
worker, to lithoscope.porosityFieldBinary for the voxels it owns; the map is
written back to disk chunk by chunk. The halo is filled with 255 beyond the
image's border: those voxels are ignored, so each window sees exactly the
voxels of its cube that lie inside the image, and the map is the same, bit
for bit, as one in-memory call over every voxel.

Runs on a dask.distributed LocalCluster of worker processes; the same
porosityMap() runs on any Dask scheduler or cluster.

    pip install "lithoscope[dask]"
    python examples/dask_porosity.py                         # a generated 256^3 image
    python examples/dask_porosity.py --input rock.zarr --half-size 10 --output map.zarr
    python examples/dask_porosity.py --input rock.npy --workers 8 --chunk 128

Each worker runs one call at a time on OMP_NUM_THREADS threads (cores divided
among the workers here), so the machine is not oversubscribed.
"""
import argparse
import os
import tempfile

import numpy as np

import dask.array as da
from dask.array.overlap import ensure_minimum_chunksize

# Called through the module: workers then import it by name, whereas the
# function object itself cannot be pickled.
import lithoscope

IGNORED = 255


def blockPorosity(block, halfSize):
    """Porosity of every voxel of the block's core: the block carries a halo of
    halfSize voxels on every side."""
    core = tuple(n - 2 * halfSize for n in block.shape)
    axes = [np.arange(halfSize, halfSize + n, dtype=np.int32) for n in core]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
    halfSizes = np.full(len(points), halfSize, np.int32)
    porosity = np.empty(len(points), np.float32)
    lithoscope.porosityFieldBinary(np.ascontiguousarray(block), points, halfSizes, porosity)
    return porosity.reshape(core)


def porosityMap(image, halfSize):
    """Lazy float32 porosity map of a 3-D uint8 Dask array, every voxel with
    the cube of the given half-size (at least 0)."""
    if image.ndim != 3 or image.dtype != np.uint8:
        raise ValueError(f"image must be a 3-D uint8 array, got {image.ndim}-D {image.dtype}")
    if halfSize < 0:
        raise ValueError(f"halfSize must be at least 0, got {halfSize}")
    # Neighbouring chunks provide the halo, so no chunk may be thinner than it;
    # the output takes the chunks of the image as rechunked for the halo.
    image = image.rechunk(tuple(ensure_minimum_chunksize(max(halfSize, 1), c) for c in image.chunks))
    return da.map_overlap(blockPorosity, image, depth=halfSize, boundary=IGNORED, trim=False,
                          dtype=np.float32, chunks=image.chunks, halfSize=halfSize)


def openImage(path):
    """A chunked Dask array over a Zarr array or a memory-mapped .npy file."""
    if path.endswith(".npy"):
        return da.from_array(np.load(path, mmap_mode="r"), chunks=64)
    return da.from_zarr(path)


def sampleImage(path, size, chunk, seed=0):
    """A random rock (0 grains, 100 pores, some 255 marks) written to a Zarr store."""
    import zarr

    rng = np.random.default_rng(seed)
    store = zarr.open(path, mode="w", shape=(size,) * 3, chunks=(chunk,) * 3, dtype=np.uint8)
    for z in range(0, size, chunk):
        slab = rng.choice(np.array([0, 100, 100, 180, 255], np.uint8), size=(min(chunk, size - z), size, size))
        store[z:z + chunk] = slab
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", help="a Zarr array or a .npy file; default: a generated image")
    parser.add_argument("--output", help="Zarr store for the map; default: a temporary one")
    parser.add_argument("--size", type=int, default=256, help="edge of the generated image")
    parser.add_argument("--chunk", type=int, default=64, help="chunk edge of the generated image")
    parser.add_argument("--half-size", type=int, default=8)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--check", action="store_true", help="compare with one in-memory call (small images)")
    arguments = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory() as scratch:
        path = arguments.input or sampleImage(os.path.join(scratch, "image.zarr"), arguments.size, arguments.chunk)
        output = arguments.output or os.path.join(scratch, "porosity.zarr")
        image = openImage(path)
        threads = max(1, (os.cpu_count() or 1) // arguments.workers)
        with LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                          env={"OMP_NUM_THREADS": str(threads)}) as cluster, Client(cluster) as client:
            print(f"image {image.shape} in chunks {image.chunksize}, half-size {arguments.half_size}, "
                  f"{arguments.workers} workers x {threads} threads, dashboard {client.dashboard_link}")
            porosityMap(image, arguments.half_size).to_zarr(output, overwrite=True)
        result = da.from_zarr(output)
        print(f"map written to {output}: mean porosity {float(np.nanmean(result.compute())):.3f}")
        if arguments.check:
            whole = np.asarray(image)
            grid = np.stack(np.meshgrid(*[np.arange(n, dtype=np.int32) for n in whole.shape], indexing="ij"),
                            axis=-1).reshape(-1, 3)
            expected = np.empty(len(grid), np.float32)
            lithoscope.porosityFieldBinary(whole, grid, np.full(len(grid), arguments.half_size, np.int32), expected)
            same = np.array_equal(result.compute().ravel(), expected, equal_nan=True)
            print("same bits as one in-memory call" if same else "DIFFERENT from the in-memory call")


if __name__ == "__main__":
    main()
