"""lithokit's Dask paths on an image larger than a worker's memory, on worker processes.

A Boolean model of balls (pores 100, grains 0; 1024^3 uint8 by default) is
written to a Zarr store in chunks of 256^3. On dask.distributed LocalClusters
of 1, 2 and 4 worker processes, each with the same threads and a memory limit
well below the image's size, these measurements run from the store:
  * the porosity map of every voxel with half-size 8, written back to Zarr
    (the previous round's map is removed before the clock starts);
  * the radial two-point probability of the pores to distance 20;
  * the chord lengths of the pores along axis 0;
  * the distance map of the pores, reduced to the pore-size distribution, and
    the local thickness of the pores, reduced to its distribution, on
    clusters of their own with a larger memory limit (each pass of the map
    holds blocks of float64 whole lines).
Reported per measurement and cluster: wall time (minimum and median over the
rounds), speed-up over one worker, its share of the ideal (the number of
workers), and per-worker peak memory (the largest resident set of the
workers during the measurement, from the kernel's high-water mark, reset
before each one). The cluster sizes take turns in a shuffled order in every
round, after a warm-up on each new cluster; every round's counts are checked
against the first round's.

The whole run holds several GB: run it under the big-memory lock,

    flock /tmp/bigmem.lock python bench/distributed.py [--size 1024] [--chunk 256] [--rounds 5]
        [--workers 1,2,4] [--threads T] [--memory-limit 512MiB] [--distances-memory-limit 2GiB]
        [--only S2,chords] [--scratch DIR] [--check]

--threads is the threads per worker (default: cores // the largest worker
count, so that the largest cluster uses the cores); --check compares the
statistics with the in-memory calls on the whole image (1 GiB more).
"""
import argparse
import os
import random
import resource
import shutil
import statistics
import sys
import tempfile
import time

# Run as a script, this file's directory comes first on the path, where its
# name would shadow the distributed package.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or ".") != _here]

import numpy as np  # noqa: E402

import dask.array as da  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402

import lithokit  # noqa: E402

PORE, GRAIN = 100, 0
BALL_RADIUS = 8
POROSITY = 0.5


def ball_centres(size, seed=0):
    """Centres of a Boolean model of balls whose pore fraction is about POROSITY."""
    volume = 4.0 / 3.0 * np.pi * BALL_RADIUS ** 3
    count = int(-np.log(POROSITY) * (size + 2 * BALL_RADIUS) ** 3 / volume)
    return np.random.default_rng(seed).uniform(-BALL_RADIUS, size + BALL_RADIUS, size=(count, 3))


def boolean_block(block, centres, block_info=None):
    """One chunk of the model: grains where a ball covers the voxel, pores elsewhere."""
    (z0, z1), (y0, y1), (x0, x1) = block_info[None]["array-location"]
    out = np.full(block.shape, PORE, np.uint8)
    lo, hi = np.array([z0, y0, x0]), np.array([z1, y1, x1])
    near = centres[np.all((centres > lo - BALL_RADIUS) & (centres < hi + BALL_RADIUS), axis=1)]
    r = BALL_RADIUS
    for centre in near:
        a = np.maximum(np.floor(centre - r).astype(int), lo)
        b = np.minimum(np.ceil(centre + r).astype(int) + 1, hi)
        if np.any(b <= a):
            continue
        z, y, x = np.ogrid[a[0]:b[0], a[1]:b[1], a[2]:b[2]]
        inside = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= r * r
        region = out[a[0] - z0:b[0] - z0, a[1] - y0:b[1] - y0, a[2] - x0:b[2] - x0]
        region[inside] = GRAIN
    return out


def write_model(client, path, size, chunk):
    centres = client.scatter(ball_centres(size), broadcast=True)
    lazy = da.zeros((size,) * 3, np.uint8, chunks=chunk).map_blocks(boolean_block, centres, dtype=np.uint8)
    lazy.to_zarr(path, overwrite=True)


def reset_peak():
    """Resets this process's resident-set high-water mark (Linux)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def peak_bytes():
    """This process's resident-set high-water mark since the last reset."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def measurements(image_path, map_path):
    """The measurements by name: (setup run before the clock starts, or None;
    the measurement, a function of nothing returning what to compare between
    rounds; its group, which picks the workers' memory limit)."""
    def clear_map():
        # The previous round's map (4 GiB at 1024^3) is no work of the map's.
        shutil.rmtree(map_path, ignore_errors=True)

    def porosity_map():
        image = da.from_zarr(image_path)
        # The labels read as percent: the map's own work, as timed before labels were its input.
        lithokit.porosity_map(image, 8, percent=True).to_zarr(map_path)
        return None

    def two_point():
        result = lithokit.two_point_probability(da.from_zarr(image_path), PORE, 20.0)
        return result.pairs, result.phase_pairs

    def chords():
        return (lithokit.chord_lengths(da.from_zarr(image_path), PORE, 0),)

    def distribution(function):
        def measure():
            result = function(da.from_zarr(image_path), PORE)
            return result.counts, np.array([result.voxels, result.mean])
        return measure

    return {"porosity map, half-size 8, to Zarr": (clear_map, porosity_map, "statistics"),
            "radial S2 to 20": (None, two_point, "statistics"),
            "chords along axis 0": (None, chords, "statistics"),
            "distance map, as P(delta)": (None, distribution(lithokit.pore_size_distribution), "distances"),
            "local thickness, as its distribution": (None, distribution(lithokit.thickness_distribution),
                                                     "distances")}


def same(a, b):
    return a is None and b is None or all(np.array_equal(np.asarray(x), np.asarray(y)) for x, y in zip(a, b))


def run_cluster(workers, threads, memory_limit, tasks, reference):
    """Times each of `tasks` once on a new cluster of `workers` processes; returns
    {name: (seconds, peak bytes of the largest worker)}."""
    if not tasks:
        return {}
    with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True, memory_limit=memory_limit,
                      dashboard_address=":0", silence_logs=40) as cluster, Client(cluster) as client:
        client.run(lambda: __import__("lithokit") and None)
        warm = np.full((48, 48, 48), PORE, np.uint8)
        warm[::7, ::5, ::3] = GRAIN
        warm = da.from_array(warm, chunks=24)
        lithokit.porosity_map(warm, 2, percent=True).compute()
        lithokit.two_point_probability(warm, PORE, 3.0)
        lithokit.chord_lengths(warm, PORE, 0)
        lithokit.thickness_distribution(warm, PORE)
        figures = {}
        for name, (setup, task, _) in tasks.items():
            if setup is not None:
                setup()
            client.run(reset_peak)
            start = time.perf_counter()
            result = task()
            elapsed = time.perf_counter() - start
            peaks = client.run(peak_bytes)
            figures[name] = (elapsed, max(peaks.values()))
            if name in reference and not same(result, reference[name]):
                raise AssertionError(f"{name}: {workers} workers gave other counts than the first run")
            reference.setdefault(name, result)
    return figures


def check_in_memory(image_path, reference):
    """Compares the statistics the clusters gave with the in-memory calls on the whole image."""
    whole = np.asarray(da.from_zarr(image_path))
    calls = {"radial S2 to 20": lambda: (lambda r: (r.pairs, r.phase_pairs))(
                 lithokit.two_point_probability(whole, PORE, 20.0)),
             "chords along axis 0": lambda: (lithokit.chord_lengths(whole, PORE, 0),),
             "distance map, as P(delta)": lambda: (lambda r: (r.counts, np.array([r.voxels, r.mean])))(
                 lithokit.pore_size_distribution(whole, PORE)),
             "local thickness, as its distribution": lambda: (lambda r: (r.counts, np.array([r.voxels, r.mean])))(
                 lithokit.thickness_distribution(whole, PORE))}
    ok = all(same(reference[name], call()) for name, call in calls.items() if name in reference)
    print("Dask counts equal to the in-memory calls" if ok else "Dask counts DIFFER from the in-memory calls")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--chunk", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--memory-limit", default="512MiB")
    parser.add_argument("--distances-memory-limit", default="2GiB",
                        help="the workers' memory limit for the distance map and the local thickness")
    parser.add_argument("--only", default=None,
                        help="the measurements to run, by words of their names, comma-separated (e.g. S2,chords)")
    parser.add_argument("--scratch", default=None, help="directory for the Zarr stores (default: a temporary one)")
    parser.add_argument("--check", action="store_true")
    arguments = parser.parse_args()

    counts = [int(n) for n in arguments.workers.split(",")]
    cores = len(os.sched_getaffinity(0))
    threads = arguments.threads or max(1, cores // max(counts))
    scratch = tempfile.mkdtemp(prefix="lithokit-distributed-", dir=arguments.scratch)
    try:
        image_path, map_path = os.path.join(scratch, "image.zarr"), os.path.join(scratch, "map.zarr")
        start = time.perf_counter()
        with LocalCluster(n_workers=max(counts), threads_per_worker=threads, processes=True,
                          memory_limit=arguments.memory_limit, dashboard_address=":0", silence_logs=40) as cluster, \
                Client(cluster) as client:
            write_model(client, image_path, arguments.size, arguments.chunk)
        image = da.from_zarr(image_path)
        print(f"{image.shape} uint8 Boolean model ({image.nbytes / 2 ** 30:.2f} GiB) in chunks {image.chunksize} "
              f"written in {time.perf_counter() - start:.1f} s; {cores} cores, {threads} threads per worker, "
              f"memory limit {arguments.memory_limit} per worker ({arguments.distances_memory_limit} for the "
              f"distances)", flush=True)

        tasks = measurements(image_path, map_path)
        if arguments.only:
            words = [word.strip().lower() for word in arguments.only.split(",")]
            tasks = {name: task for name, task in tasks.items() if any(word in name.lower() for word in words)}
        limits = {"statistics": arguments.memory_limit, "distances": arguments.distances_memory_limit}
        reference = {}
        times = {(w, name): [] for w in counts for name in tasks}
        peaks = {(w, name): [] for w in counts for name in tasks}
        order = list(counts)
        for round_ in range(arguments.rounds):
            random.Random(round_).shuffle(order)
            for workers in order:
                for group, limit in limits.items():
                    chosen = {name: task for name, task in tasks.items() if task[2] == group}
                    for name, (elapsed, peak) in run_cluster(workers, threads, limit, chosen, reference).items():
                        times[workers, name].append(elapsed)
                        peaks[workers, name].append(peak)
            print(f"round {round_ + 1}/{arguments.rounds} done ({' '.join(map(str, order))} workers)", flush=True)

        print()
        print("| measurement | workers | threads each | min s | median s | speed-up (min) | of ideal "
              "| peak per worker MiB (max) |")
        print("|---|---|---|---|---|---|---|---|")
        for name in tasks:
            base = min(times[counts[0], name])
            for workers in counts:
                best = min(times[workers, name])
                speed_up = base / best
                print(f"| {name} | {workers} | {threads} | {best:.2f} | {statistics.median(times[workers, name]):.2f} "
                      f"| {speed_up:.2f} | {speed_up / (workers / counts[0]):.2f} "
                      f"| {max(peaks[workers, name]) / 2 ** 20:.0f} |")
        if arguments.check and not check_in_memory(image_path, reference):
            sys.exit(1)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
