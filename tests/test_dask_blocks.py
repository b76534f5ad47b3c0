"""The block machinery of lithokit's Dask paths, with plain NumPy kernels:
halos, owned boxes, masks in other chunks, exact sums, runs across faces."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

da = pytest.importorskip("dask.array", reason="the dask extra is not installed")
dask = pytest.importorskip("dask")

from lithokit import _blocks  # noqa: E402
from lithoscope import porosityFieldBinary  # noqa: E402
from support.daskCluster import localCluster  # noqa: E402


def lag_pairs(window, mask, owned, axis, largest):
    """[pairs, phase pairs] per lag 0 ... largest along `axis`, both directions:
    ordered pairs (x, x + d) with x in the owned box, both ends inside `window`
    and its mask, phase = 1."""
    inside = np.ones(window.shape, bool) if mask is None else mask
    start = np.zeros(window.shape, bool)
    start[tuple(slice(lo, hi) for lo, hi in owned)] = True
    counts = np.zeros((2, largest + 1), np.int64)
    n = window.shape[axis]
    for lag in range(largest + 1):
        for sign in ((1,) if lag == 0 else (1, -1)):
            ahead = slice(lag, n) if sign > 0 else slice(0, n - lag)
            behind = slice(0, n - lag) if sign > 0 else slice(lag, n)
            at = [slice(None)] * window.ndim
            to = [slice(None)] * window.ndim
            at[axis], to[axis] = behind, ahead
            both = start[tuple(at)] & inside[tuple(at)] & inside[tuple(to)]
            counts[0, lag] += both.sum()
            counts[1, lag] += (both & (window[tuple(at)] == 1) & (window[tuple(to)] == 1)).sum()
    return counts


def line_chords(line, inside, phase):
    """Lengths of the runs of phase voxels bounded by non-phase voxels inside the mask."""
    lengths, run, opened = [], 0, False
    for value, kept in zip(line.tolist(), inside.tolist()):
        if kept and value == phase:
            run += 1
            continue
        if kept and opened and run:
            lengths.append(run)
        opened, run = kept, 0
    return lengths


def brute_chords(image, mask, phase, axis, threads=1):
    inside = np.ones(image.shape, bool) if mask is None else np.asarray(mask, bool)
    lines = np.moveaxis(image, axis, -1).reshape(-1, image.shape[axis])
    kept = np.moveaxis(inside, axis, -1).reshape(-1, image.shape[axis])
    lengths = [n for line, k in zip(lines, kept) for n in line_chords(line, k, phase)]
    return np.bincount(np.array(lengths, np.int64), minlength=image.shape[axis] + 1), int(((image == phase) & inside).sum())


def porosity_block(window, owned, half_size):
    """The porosity of every voxel of the owned box, its windows read from the block's window."""
    (z0, z1), (y0, y1), (x0, x1) = owned
    grid = np.stack(np.meshgrid(np.arange(z0, z1), np.arange(y0, y1), np.arange(x0, x1), indexing="ij"), -1)
    points = grid.reshape(-1, 3).astype(np.int32)
    result = np.empty(len(points), np.float32)
    porosityFieldBinary(np.ascontiguousarray(window), points, np.full(len(points), half_size, np.int32), result)
    return result.reshape(grid.shape[:3])


@pytest.fixture(scope="module")
def labels():
    rng = np.random.default_rng(4)
    return (rng.random((17, 14, 19)) < 0.6).astype(np.uint8)


@pytest.fixture(scope="module")
def mask(labels):
    z, y, x = np.indices(labels.shape)
    # A cylinder along axis 0, so its border crosses the faces of every chunking.
    return (y - 6.5) ** 2 + (x - 9.0) ** 2 < 42


@pytest.mark.parametrize("chunks, halo", [
    (5, 2), ((17, 3, 19), 4), (2, 6), ((4, 14, 7), (0, 3, (1, 5))),
], ids=["halo inside chunks", "thin slabs", "chunks thinner than the halo", "one-sided halos"])
def test_blocks_partition_the_image_and_windows_stop_at_its_border(labels, chunks, halo):
    image = da.from_array(labels, chunks=chunks)
    pairs = _blocks.halo_pairs(halo, 3)
    owners = np.zeros(labels.shape, np.int64)
    for block in _blocks.split(image.chunks, halo):
        owners[block.core] += 1
        for core, window, (before, after), n in zip(block.core, block.window, pairs, labels.shape):
            assert window.start == max(0, core.start - before) and window.stop == min(n, core.stop + after)
        window = labels[block.window]
        assert np.array_equal(window[tuple(slice(lo, hi) for lo, hi in block.owned)], labels[block.core])
    assert np.all(owners == 1)


@pytest.mark.parametrize("chunks, mask_chunks", [
    (6, 6), (4, 9), ((17, 2, 19), (3, 14, 19)), (3, None),
], ids=["same chunks", "mask in other chunks", "crossed slabs", "NumPy mask"])
@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("core_voxels", [None, 7], ids=["a task per chunk", "tasks for parts of a chunk"])
def test_owned_counts_add_up_to_the_whole_image(monkeypatch, labels, mask, chunks, mask_chunks, axis, core_voxels):
    if core_voxels:
        monkeypatch.setattr(_blocks, "_CORE_VOXELS", core_voxels)
    image = da.from_array(labels, chunks=chunks)
    blocks_mask = mask if mask_chunks is None else da.from_array(mask, chunks=mask_chunks)
    halo = [0, 0, 0]
    halo[axis] = 5
    lazy = _blocks.count_blocks(lag_pairs, image, halo, mask=blocks_mask, arguments=(axis, 5))
    with dask.config.set(scheduler="synchronous"):
        result = lazy.compute()
    whole = lag_pairs(labels, mask, [(0, n) for n in labels.shape], axis, 5)
    assert result.dtype == np.int64
    assert np.array_equal(result, whole)


def test_masks_of_another_shape_are_refused(labels):
    with pytest.raises(ValueError, match="mask must have the image's shape"):
        _blocks.count_blocks(lag_pairs, da.from_array(labels), 1, mask=np.ones((3, 3, 3), bool), arguments=(0, 1))


@pytest.mark.parametrize("chunks, half_size", [(5, 2), (3, 7), ((17, 4, 6), 3), (6, 0)],
                         ids=["halo inside chunks", "halo wider than chunks and image", "uneven", "half-size 0"])
def test_mapped_blocks_give_the_in_memory_map(chunks, half_size):
    rng = np.random.default_rng(2)
    image = rng.choice(np.array([0, 40, 100, 180, 255], np.uint8), size=(13, 11, 12))
    blocks_image = da.from_array(image, chunks=chunks)
    blocks = _blocks.split(blocks_image.chunks, half_size)
    lazy = _blocks.map_blocks(porosity_block, blocks_image, blocks, blocks_image.chunks, dtype=np.float32,
                            extras=[(b.owned,) for b in blocks], arguments=(half_size,))
    assert lazy.chunks == blocks_image.chunks
    with dask.config.set(scheduler="synchronous"):
        result = lazy.compute()
    expected = porosity_block(image, [(0, n) for n in image.shape], half_size)
    assert np.array_equal(result, expected, equal_nan=True)


def chord_image(shape, seed):
    """Long runs (0.9 phase) so that runs cross several blocks, and whole lines of phase."""
    image = (np.random.default_rng(seed).random(shape) < 0.9).astype(np.uint8)
    image[:, 3, :] = 1
    image[2, :, :] = 1
    return image


@pytest.mark.parametrize("chunks", [4, 1, (9, 3, 5), (2, 20, 7)],
                         ids=["cubes", "single voxels", "uneven", "mixed"])
@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("masked", [False, True], ids=["no mask", "mask"])
def test_runs_stitched_across_faces_give_the_whole_histogram(chunks, axis, masked):
    image = chord_image((9, 20, 14), axis)
    z, y, x = np.indices(image.shape)
    mask = ((y - 9.5) ** 2 + (x - 6.5) ** 2 < 40) & (z != 6) if masked else None
    lazy = _blocks.count_chords(brute_chords, da.from_array(image, chunks=chunks), 1, axis,
                              mask=None if mask is None else da.from_array(mask, chunks=5))
    with dask.config.set(scheduler="synchronous"):
        result, phase_voxels = lazy.compute()
    expected, expected_voxels = brute_chords(image, mask, 1, axis)
    assert result.sum() > 0
    assert np.array_equal(np.trim_zeros(result, "b"), np.trim_zeros(expected, "b"))
    assert phase_voxels.tolist() == [expected_voxels]


@pytest.mark.parametrize("line, kept, lengths", [
    ("0110", "1111", [2]),
    ("1110", "1111", []),
    ("0111", "1111", []),
    ("1111", "1111", []),
    ("01010", "11111", [1, 1]),
    ("01100110", "11101111", [2]),
    ("0110", "1011", []),
], ids=["bounded", "touches the start", "touches the end", "all phase", "two", "masked voxel ends a run",
        "masked phase voxel"])
def test_reference_chords_of_one_line(line, kept, lengths):
    # The stitching tests stand on this reference.
    assert line_chords(np.array(list(line), int), np.array(list(kept)) == "1", 1) == lengths


@pytest.mark.parametrize("threads, voxels, environment, expected", [
    (3, 10, None, 3), (0, 1 << 30, "2", 2), (0, 1 << 30, "2,1", 2), (0, 1 << 30, None, None), (0, 1000, None, 1),
], ids=["given", "OMP_NUM_THREADS", "nested OMP_NUM_THREADS", "every core", "small block"])
def test_block_threads_on_the_calling_thread(tmp_path, threads, voxels, environment, expected):
    # OMP_NUM_THREADS counts as the process started with it: a LocalCluster
    # started later writes OMP_NUM_THREADS=1 into the environment for its workers.
    environ = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if environment is not None:
        environ["OMP_NUM_THREADS"] = environment
    code = ("import os; from lithokit import _blocks; os.environ['OMP_NUM_THREADS'] = '1'; "
            f"print(_blocks.block_threads({threads}, {voxels}))")
    # Outside the checkout, where lithokit is the installed package.
    result = subprocess.run([sys.executable, "-c", code], env=environ, cwd=tmp_path, capture_output=True, text=True,
                            check=True)
    assert int(result.stdout) == (expected or len(os.sched_getaffinity(0)))


@pytest.mark.parametrize("num_workers, expected", [(None, 1), (2, None)], ids=["default pool", "pool of two"])
def test_block_threads_share_the_cores_among_the_threaded_pool(num_workers, expected):
    cores = len(os.sched_getaffinity(0))
    found = []
    with dask.config.set(num_workers=num_workers):
        thread = threading.Thread(target=lambda: found.append(_blocks.block_threads(0, 1 << 30)))
        thread.start()
        thread.join()
    assert found == [expected or max(1, cores // 2)]


@pytest.fixture(scope="module")
def cluster():
    cloudpickle = pytest.importorskip("cloudpickle")
    # The kernels of this file travel to the workers by value: the workers cannot import the tests.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    with localCluster(2) as client:
        yield client
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def beside_a_running_task(started, finished):
    """block_threads of a task that runs while another task of its worker waits."""
    from distributed import Event

    Event(started).wait(60)
    threads = _blocks.block_threads(0, 1 << 30)
    Event(finished).set()
    return threads


def waiting_task(started, finished):
    from distributed import Event

    Event(started).set()
    Event(finished).wait(60)


def test_a_worker_shares_its_threads_among_its_running_tasks(cluster):
    # The workers' OMP_NUM_THREADS=1 (distributed's) does not cap the teams: a
    # task alone takes both of its worker's threads, two tasks one each.
    worker = sorted(cluster.scheduler_info()["workers"])[0]
    alone = cluster.submit(_blocks.block_threads, 0, 1 << 30, workers=[worker], pure=False).result()
    waiting = cluster.submit(waiting_task, "started", "finished", workers=[worker], pure=False)
    beside = cluster.submit(beside_a_running_task, "started", "finished", workers=[worker], pure=False)
    assert (alone, beside.result(timeout=120)) == (2, 1)
    waiting.result(timeout=120)


def test_counts_and_runs_on_worker_processes(cluster, labels, mask):
    image = da.from_array(labels, chunks=(5, 7, 4))
    pairs = _blocks.count_blocks(lag_pairs, image, (0, 6, 0), mask=da.from_array(mask, chunks=8), arguments=(1, 6))
    chords = _blocks.count_chords(brute_chords, image, 1, 2, mask=mask)
    pairs, (chords, _) = dask.compute(pairs, chords)
    assert np.array_equal(pairs, lag_pairs(labels, mask, [(0, n) for n in labels.shape], 1, 6))
    assert np.array_equal(np.trim_zeros(chords, "b"), np.trim_zeros(brute_chords(labels, mask, 1, 2)[0], "b"))
    workers = cluster.run(_blocks.block_threads, 0, 1 << 30)
    assert sorted(workers.values()) == [1, 1]
