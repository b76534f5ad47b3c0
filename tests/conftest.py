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


@pytest.fixture(scope="session")
def correlationPaths():
    """The correlation's exact paths and kernels, called one by one through the
    C++ test driver; skips where the driver is not built."""
    from lithodev import drivers
    from support.correlation import loadCorrelationPaths

    reason = drivers.missing("correlationPaths")
    if reason:
        pytest.skip(reason)
    return loadCorrelationPaths()


@pytest.fixture(scope="module", autouse=True)
def environmentKept():
    """Fails the module that leaves the process environment changed: every
    later test's subprocesses would inherit the change (OMP_NUM_THREADS=1 from
    a Dask cluster turns threadCount 0 into one thread)."""
    before = dict(os.environ)
    yield
    after = dict(os.environ)
    # pytest names the running test there itself.
    changed = sorted(name for name in before.keys() | after.keys()
                     if before.get(name) != after.get(name) and name != "PYTEST_CURRENT_TEST")
    assert not changed, f"the module left the environment changed: {', '.join(changed)}"
