"""``lithokit minkowski``: the Minkowski functionals of a phase, and their
local densities with ``--map``."""

from __future__ import annotations

import argparse
import pathlib
from typing import Any, Optional


import lithokit

from .atomic import replacing
from .common import Command, Output, add, check_output, figure, load_inputs, write_table
from .progress import Progress


def _connectivity(text: str) -> Optional[int]:
    if text == "default":
        return None
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected 6, 26 (3-D), 4, 8 (2-D) or default, got {text!r}") from None


def _options(group: Any) -> None:
    add(group, "--connectivity", type=_connectivity, metavar="6|26|4|8", default="default",
        shown="26 in 3-D, 8 in 2-D", help="connectivity of the phase; the rest takes the complementary one")
    add(group, "--boundary", choices=["closed", "window"], default="closed",
        help="closed: the phase ends at the image border; window: the image is a window into a larger sample")
    add(group, "--map", type=pathlib.Path, metavar="NPZ", default=None, shown="none",
        help="also write the window densities V_V, S_V, M_V and chi_V around every --step-th voxel to this .npz file")
    add(group, "--half-size", type=int, metavar="L", default=8, help="half-size of the --map windows (side 2L+1)")
    add(group, "--step", type=int, metavar="S", default=4, help="spacing of the --map window centres")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    if arguments.map is not None:
        inputs = [path for path in (arguments.input, arguments.mask) if path is not None]
        check_output(arguments.map, (".npz",), "--map", inputs=inputs, force=arguments.force)
    image, mask = load_inputs(arguments)
    result = lithokit.minkowski(image, arguments.phase, mask=mask, voxel_size=arguments.voxel_size,
                                connectivity=arguments.connectivity, boundary=arguments.boundary,
                                threads=arguments.threads)
    if arguments.map is not None:
        local = lithokit.minkowski_map(image, arguments.half_size, arguments.step, phase=arguments.phase, mask=mask,
                                       voxel_size=arguments.voxel_size, connectivity=arguments.connectivity,
                                       threads=arguments.threads)
        with replacing(arguments.map) as temporary:
            local.save(temporary)
    return result


def _write(path: pathlib.Path, result: Any) -> str:
    columns = result.table()
    write_table(path, columns)
    return f"{len(columns['name'])} functionals"


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(ax=axes)


def _note(arguments: argparse.Namespace, result: Any) -> Optional[str]:
    return None if arguments.map is None else f"window densities in {arguments.map}"


TABLE_OF_FUNCTIONALS = Output((".csv",), "where to write the functionals (name, value, density), a .csv file or - "
                              "for standard output", "the input's name with .minkowski.csv, in the current folder",
                              _write)

COMMAND = Command(name="minkowski", help="Minkowski functionals (volume, surface area, mean curvature, Euler "
                  "characteristic) of the phase", run=_run, plot=_plot, add_options=_options,
                  writes=TABLE_OF_FUNCTIONALS, note=_note)
