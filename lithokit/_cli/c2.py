"""``lithokit c2``: the two-point cluster function of a phase, radial, along an axis or a lattice direction."""

from __future__ import annotations

import argparse
from typing import Any

import lithokit

from .common import Command, add, along, figure, load_inputs, radial_or_direction, unit_note
from .progress import Progress


def _options(group: Any) -> None:
    add(group, "--max-distance", type=float, metavar="R", default=10.0,
        help="largest distance, in the unit of --voxel-size (voxels without one)")
    add(group, "--axis", type=radial_or_direction, metavar="radial|A|DZ,DY,DX", default="radial",
        help="radial shells, lags along one axis, or along a lattice direction (components -1, 0, 1)")
    add(group, "--connectivity", type=int, metavar="N", default=None, shown="faces",
        help="neighbours that connect a cluster: 6, 18 or 26 in 3-D, 4 or 8 in 2-D")
    add(group, "--periodic", action="store_true", help="the image wraps around: pairs and clusters cross the border")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.cluster_probability(image, arguments.phase, arguments.max_distance, mask=mask,
                                        axis=arguments.axis, connectivity=arguments.connectivity,
                                        periodic=arguments.periodic, voxel_size=arguments.voxel_size,
                                        threads=arguments.threads)


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(axes)
        axes.set_ylabel(f"C2(r) of phase {arguments.phase}")
        axes.set_title(f"two-point cluster function, {along(arguments.axis)}")


COMMAND = Command(name="c2", help="two-point cluster function C2 of the phase (pairs in one connected cluster)",
                  run=_run, plot=_plot, add_options=_options, note=lambda arguments, result: unit_note(arguments))
