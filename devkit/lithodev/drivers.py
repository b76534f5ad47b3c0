"""Where the compiled C++ test drivers and yardsticks are, and loading them.

CMake builds them on the core library when LITHOSCOPE_BUILD_DRIVERS is on
(scripts/test.sh sets it) and installs them into the environment's
lib/lithoscope-drivers; the environment variable LITHOSCOPE_DRIVERS names
another folder (a build from an sdist, say)."""

import ctypes
import importlib
import os
import pathlib
import sys
import sysconfig
from typing import Optional

# Kernel levels as the drivers take them (IsaLevel in src/common/cpuFeatures.h): a
# driver runs its kernels at the level asked for, or answers UNEXECUTABLE when
# this CPU cannot execute it.
KERNEL_LEVELS = {"portable": 0, "popcount": 1, "avx2": 2, "avx512": 3}
UNEXECUTABLE = -2


def directory() -> pathlib.Path:
    named = os.environ.get("LITHOSCOPE_DRIVERS")
    return pathlib.Path(named) if named else pathlib.Path(sys.prefix, "lib", "lithoscope-drivers")


def libraryPath(name: str) -> pathlib.Path:
    return directory() / f"lib{name}.so"


def extensionPath(name: str) -> pathlib.Path:
    return directory() / (name + sysconfig.get_config_var("EXT_SUFFIX"))


def missing(name: str, extension: bool = False) -> Optional[str]:
    """None when the driver or yardstick `name` is built, otherwise the
    reason to skip what needs it."""
    path = extensionPath(name) if extension else libraryPath(name)
    if path.exists():
        return None
    return (f"{path} is not built: the C++ test drivers are built with LITHOSCOPE_BUILD_DRIVERS=ON "
            "(as scripts/test.sh does), or found where LITHOSCOPE_DRIVERS names")


def library(name: str) -> ctypes.CDLL:
    """The shared library lib<name>.so; the caller declares the argument types."""
    return ctypes.CDLL(str(libraryPath(name)))


def extension(name: str):
    """The extension module `name` of the drivers' folder, imported."""
    folder = str(directory())
    sys.path.insert(0, folder)
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(folder)
