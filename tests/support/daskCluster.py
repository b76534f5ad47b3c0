"""A dask.distributed cluster of worker processes for the tests."""
import contextlib
import os

import pytest


@contextlib.contextmanager
def localCluster(threadsPerWorker):
    """A client of a LocalCluster of two worker processes. distributed writes
    thread counts (OMP_NUM_THREADS=1 …) into this process's environment for
    its workers; they are taken out again when the cluster closes, so that
    later tests (and the interpreters they start) run on full teams."""
    distributed = pytest.importorskip("distributed", reason="the dask extra is not installed")
    saved = dict(os.environ)
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=threadsPerWorker, processes=True,
                                      dashboard_address=":0", silence_logs=40) as local, \
                distributed.Client(local) as client:
            yield client
    finally:
        os.environ.clear()
        os.environ.update(saved)
