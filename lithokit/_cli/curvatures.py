"""``lithokit curvatures``: per-vertex curvatures and areas of a triangle mesh."""

from __future__ import annotations

import argparse
from typing import Any

import numpy as np

import lithokit

from .common import Command, UsageError, figure
from .progress import Progress


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    from .._io import load

    mesh = load(arguments.input)
    if not hasattr(mesh, "faces"):
        raise UsageError(f"{arguments.input}: an image; curvatures reads a mesh (.ply, .obj, .stl, .off)")
    return lithokit.curvatures(mesh)


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments, columns=2) as (shown, (mean, gaussian)):
        inside = ~np.asarray(result.boundary)
        for axes, values, label in [(mean, result.mean, "mean curvature H (1 / mesh unit)"),
                                    (gaussian, result.gaussian, "Gaussian curvature K (1 / mesh unit²)")]:
            axes.hist(np.asarray(values)[inside], bins=60)
            axes.set_xlabel(label)
            axes.set_ylabel("vertices")
        mean.set_title(f"{inside.sum()} interior vertices of {len(inside)}")


# lithokit.curvatures takes no thread count: it runs on OpenMP's default team
# (OMP_NUM_THREADS), so a mesh command has no --threads.
COMMAND = Command(name="curvatures", help="per-vertex mean, Gaussian and principal curvatures and areas of a mesh",
                  run=_run, plot=_plot, reads="mesh")
