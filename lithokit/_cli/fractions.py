"""``lithokit fractions``: every label of the image with its voxel count and fraction."""

from __future__ import annotations

import argparse
from typing import Any, Optional

import lithokit

from .common import Command, figure, load_inputs
from .progress import Progress


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.phase_fractions(image, mask=mask)


def _note(arguments: argparse.Namespace, result: Any) -> Optional[str]:
    return f"porosity (phase {arguments.phase}) {result[arguments.phase]:.6g} of {result.voxels} voxels"


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(axes)
        axes.set_title(f"{len(result.label)} labels, {result.voxels} voxels")


# phase_fractions takes no thread count; --threads is accepted and unused, as
# for every image command.
COMMAND = Command(name="fractions", help="every label with its voxel count and fraction (the phase's is the porosity)",
                  run=_run, plot=_plot, note=_note)
