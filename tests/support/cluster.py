"""A local Dask cluster of worker processes for a test module."""

import contextlib
import os


@contextlib.contextmanager
def localClient(**options):
    """A distributed.Client on a LocalCluster made with `options`. distributed
    puts its workers' settings (OMP_NUM_THREADS=1, ...) into this process's
    environment, where every later test's subprocess would inherit them: the
    environment is put back when the cluster closes."""
    import distributed

    environment = dict(os.environ)
    try:
        with distributed.LocalCluster(**options) as cluster, distributed.Client(cluster) as client:
            yield client
    finally:
        os.environ.clear()
        os.environ.update(environment)
