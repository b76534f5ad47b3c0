"""``lithokit s2``: the two-point probability of a phase, radial or along an axis."""

from __future__ import annotations

import argparse
from typing import Any, Optional

import lithokit

from .common import Command, add, figure, load_inputs, unit_note
from .progress import Progress


def _axis(text: str) -> Optional[int]:
    if text == "radial":
        return None
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected radial, 0, 1 or 2, got {text!r}") from None


def _options(group: Any) -> None:
    add(group, "--max-distance", type=float, metavar="R", default=10.0,
        help="largest distance, in the unit of --voxel-size (voxels without one)")
    add(group, "--axis", type=_axis, metavar="radial|0|1|2", default="radial",
        help="radial shells, or lags along one axis")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.two_point_probability(image, arguments.phase, arguments.max_distance, mask=mask,
                                          axis=arguments.axis, voxel_size=arguments.voxel_size,
                                          threads=arguments.threads)


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(axes)
        along = "radial" if arguments.axis is None else f"along axis {arguments.axis}"
        axes.set_ylabel(f"S2(r) of phase {arguments.phase}")
        axes.set_title(f"two-point probability, {along}")


COMMAND = Command(name="s2", help="two-point probability S2 of the phase, radial or along an axis", run=_run,
                  plot=_plot, add_options=_options, note=lambda arguments, result: unit_note(arguments))
