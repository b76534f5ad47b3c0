import os
import pathlib
import sys

import pytest

# The shared test helpers are imported as the package "support", from a
# checkout as well as from a copy of tests/ beside an installed wheel.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
# `python -m pytest` from the checkout puts its root first on the path, where
# lithokit/ has no built extension: the installed package is the one tested.
_checkout = pathlib.Path(__file__).resolve().parents[1]
sys.path[:] = [entry for entry in sys.path if pathlib.Path(entry or ".").resolve() != _checkout]


def pytest_report_header(config):
    """Where the module under test comes from, and what it runs beside: a run
    against the wrong build, or without the C++ test drivers, shows at a glance."""
    import importlib.metadata

    import lithoscope
    from lithodev import drivers

    lines = [f"lithoscope: {lithoscope.__file__}"]
    try:
        lines.append(f"numpy {importlib.metadata.version('numpy')}")
    except importlib.metadata.PackageNotFoundError:
        lines.append("numpy not installed")
    reason = drivers.missing("correlationPaths")
    lines.append(reason or f"C++ test drivers: {drivers.directory()}")
    return lines


@pytest.fixture(scope="module", autouse=True)
def environmentAsFound():
    """Each test file leaves the process environment as it found it. A
    dask.distributed LocalCluster with worker processes (often a fixture of a
    whole file) writes OMP_NUM_THREADS=1 and its other settings for workers
    into os.environ and leaves them there: every child the later files start
    would inherit a one-thread default."""
    saved = dict(os.environ)
    yield
    for name in set(os.environ) - set(saved) - {"PYTEST_CURRENT_TEST"}:
        del os.environ[name]
    for name, value in saved.items():
        if name != "PYTEST_CURRENT_TEST" and os.environ.get(name) != value:
            os.environ[name] = value
