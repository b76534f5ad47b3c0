"""The commands of the command line.

Each is a module of this package that declares ``COMMAND``, a ``Command``;
adding a command is adding its module and its line below.
"""

from __future__ import annotations

import importlib
from typing import List

from .common import Command

# One module per command, in the order of ``lithokit --help``.
MODULES = (
    "fractions",
    "profile",
    "porosity",
    "s2",
    "c2",
    "lineal_path",
    "chords",
    "rev",
    "minkowski",
    "pore_size",
    "thickness",
    "surface",
    "curvatures",
)

COMMANDS: List[Command] = [importlib.import_module(f"{__package__}.{module}").COMMAND for module in MODULES]
