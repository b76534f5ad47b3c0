"""``lithokit profile``: the phase fraction of each plane along an axis."""

from __future__ import annotations

import argparse
from typing import Any, Optional

import lithokit

from .common import Command, add, figure, load_inputs
from .progress import Progress


def _options(group: Any) -> None:
    add(group, "--axis", type=int, metavar="A", default=0, help="axis along which the planes follow one another")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.porosity_profile(image, arguments.axis, arguments.phase, mask=mask,
                                     voxel_size=arguments.voxel_size)


def _note(arguments: argparse.Namespace, result: Any) -> Optional[str]:
    sample = result.porosity
    return f"porosity of the sample {float(sample):.6g}: {sample.phase_voxels} of {sample.voxels} voxels"


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(axes)
        axes.set_title(f"phase {arguments.phase}, plane by plane along axis {arguments.axis}")


COMMAND = Command(name="profile", help="phase fraction (porosity) of each plane along an axis", run=_run,
                  plot=_plot, add_options=_options, note=_note)
