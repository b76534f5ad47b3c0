"""``lithokit lineal-path``: the lineal-path function of a phase along an axis or a lattice direction."""

from __future__ import annotations

import argparse
from typing import Any

import lithokit

from .common import Command, add, along, direction, figure, load_inputs, unit_note
from .progress import Progress


def _options(group: Any) -> None:
    add(group, "--axis", type=direction, metavar="A|DZ,DY,DX", default=0,
        help="axis of the segments, or a lattice direction (components -1, 0, 1)")
    add(group, "--max-distance", type=float, metavar="R", default=10.0,
        help="longest segment, in the unit of --voxel-size (voxels without one)")
    add(group, "--periodic", action="store_true", help="lines wrap around the image")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.lineal_path(image, arguments.phase, arguments.axis, arguments.max_distance, mask=mask,
                                periodic=arguments.periodic, voxel_size=arguments.voxel_size,
                                threads=arguments.threads)


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(axes)
        axes.set_ylabel(f"L(r) of phase {arguments.phase}")
        axes.set_title(f"lineal path {along(arguments.axis)}")


COMMAND = Command(name="lineal-path", help="lineal-path function of the phase along an axis or a direction",
                  run=_run, plot=_plot, add_options=_options, note=lambda arguments, result: unit_note(arguments))
