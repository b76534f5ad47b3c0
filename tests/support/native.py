"""Compiles the C++ yardsticks (literal references, conversion floors) that
tests and benchmarks load, with the flags the module itself is built with
where results are compared to the bit. Callers that can run without them ask
`compilerMissing()` first and skip with its reason."""

import ctypes
import importlib
import importlib.metadata
import re
import shutil
import subprocess
import sys
import sysconfig

# No contraction into fused multiply-adds and no fast-math, as in the module.
EXACT_FLAGS = ["-O2", "-ffp-contract=off", "-fno-fast-math", "-std=c++17", "-shared", "-fPIC"]


def _pinnedPybind11():
    """The pybind11 release of the installed module: the one its test extra
    pins, which its build requires and accepts alone. None when lithoscope is
    not installed as a distribution."""
    try:
        requirements = importlib.metadata.requires("lithoscope") or []
    except importlib.metadata.PackageNotFoundError:
        return None
    for requirement in requirements:
        match = re.fullmatch(r"pybind11\s*==\s*([^\s;]+)\s*(;.*)?", requirement)
        if match:
            return match.group(1)
    return None


PYBIND11_RELEASE = _pinnedPybind11()


def compilerMissing():
    """None when g++ is on PATH, otherwise the reason to skip."""
    return None if shutil.which("g++") else "g++ is not on PATH; the compiled yardstick cannot be built"


def sourceDriverMissing():
    """None when test drivers can be compiled against the module's own
    sources (g++ present, src/ beside these tests), otherwise the reason to
    skip: a copy of tests/ beside an installed wheel has no sources."""
    from .paths import checkoutMissing

    return compilerMissing() or checkoutMissing("src")


def pybind11Missing():
    """None when the pybind11 headers of the module's release are importable,
    otherwise the reason to skip."""
    if PYBIND11_RELEASE is None:
        return "lithoscope is not installed as a distribution; the pybind11 release it is built with is unknown"
    try:
        import pybind11
    except ImportError:
        return f"pybind11 {PYBIND11_RELEASE} is not installed; its headers are needed for the yardstick"
    if pybind11.__version__ != PYBIND11_RELEASE:
        return f"pybind11 {pybind11.__version__} installed, the module is built with {PYBIND11_RELEASE}"
    return None


def _compile(sources, target, flags):
    command = ["g++", *EXACT_FLAGS, *flags, *map(str, sources), "-o", str(target)]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"compilation failed: {' '.join(command)}\n{result.stderr}")


def compileLibrary(sources, directory, name, openmp=False, flags=()):
    """Builds a shared library from C++ sources into `directory` and loads it
    with ctypes; the caller declares the argument types."""
    target = directory / f"lib{name}.so"
    _compile(sources, target, (["-fopenmp"] if openmp else []) + list(flags))
    return ctypes.CDLL(str(target))


def compileExtension(source, directory, name, flags=()):
    """Builds a pybind11 extension module `name` from one source into
    `directory` and imports it."""
    import pybind11

    target = directory / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = ["-I" + sysconfig.get_paths()["include"], "-I" + pybind11.get_include()]
    _compile([source], target, includes + list(flags))
    sys.path.insert(0, str(directory))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(directory))
