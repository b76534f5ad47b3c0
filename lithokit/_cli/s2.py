"""``lithokit s2``: the two-point probability of a phase, radial, along an axis or a lattice direction."""

from __future__ import annotations

import argparse
from typing import Any

import lithokit

from .common import Command, add, along, figure, load_inputs, phases, radial_or_direction, unit_note
from .progress import Progress


def _options(group: Any) -> None:
    add(group, "--max-distance", type=float, metavar="R", default=10.0,
        help="largest distance, in the unit of --voxel-size (voxels without one)")
    add(group, "--axis", type=radial_or_direction, metavar="radial|A|DZ,DY,DX", default="radial",
        help="radial shells, lags along one axis, or along a lattice direction (components -1, 0, 1)")
    add(group, "--periodic", action="store_true", help="the image wraps around: every pair crosses the border")
    add(group, "--second-phase", type=phases, metavar="LABEL[,LABEL...]", default=None, shown="the phase",
        help="cross-phase S2: pairs with the first voxel in --phase and the second in this phase")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.two_point_probability(image, arguments.phase, arguments.max_distance, mask=mask,
                                          axis=arguments.axis, voxel_size=arguments.voxel_size,
                                          threads=arguments.threads, periodic=arguments.periodic,
                                          second_phase=arguments.second_phase)


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(axes)
        second = "" if arguments.second_phase is None else f" and phase {arguments.second_phase}"
        axes.set_ylabel(f"S2(r) of phase {arguments.phase}{second}")
        axes.set_title(f"two-point probability, {along(arguments.axis)}")


COMMAND = Command(name="s2", help="two-point probability S2 of the phase, radial, along an axis or a direction",
                  run=_run, plot=_plot, add_options=_options, note=lambda arguments, result: unit_note(arguments))
