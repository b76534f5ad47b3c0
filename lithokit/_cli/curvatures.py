"""``lithokit curvatures``: per-vertex curvatures and areas of a triangle mesh."""

from __future__ import annotations

import argparse
import dataclasses
import pathlib
from typing import Any, Dict, Optional

import numpy as np

import lithokit

from .._ply import write_ply
from .common import Command, UsageError, add, check_output, figure
from .progress import Progress


@dataclasses.dataclass(frozen=True)
class VertexCurvatures:
    """The curvatures of a mesh with its vertices, written one row per vertex."""

    mesh: Any
    curvatures: Any

    def table(self) -> Dict[str, np.ndarray]:
        vertices = np.asarray(self.mesh.vertices, np.float64)
        values = self.curvatures.table()
        columns = {"vertex": values.pop("vertex"), "x": vertices[:, 0], "y": vertices[:, 1], "z": vertices[:, 2]}
        columns.update(values)
        return columns

    def units(self) -> Dict[str, str]:
        """The units of the table's columns, in the mesh's length unit."""
        length = {name: "mesh units" for name in ("x", "y", "z")}
        curvature = {name: "1/mesh units" for name in ("mean", "k1", "k2")}
        return {**length, **curvature, "gaussian": "1/mesh units²", "area": "mesh units²"}


def _options(group: Any) -> None:
    add(group, "--ply", type=pathlib.Path, metavar="FILE", default=None, shown="none",
        help="also write the mesh as PLY with the curvatures as vertex properties (for ParaView)")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    from .._io import load

    if arguments.ply is not None:
        check_output(arguments.ply, (".ply",), "--ply")
    mesh = load(arguments.input)
    if not hasattr(mesh, "faces"):
        raise UsageError(f"{arguments.input}: an image; curvatures reads a mesh (.ply, .obj, .stl, .off)")
    result = VertexCurvatures(mesh, lithokit.curvatures(mesh))
    if arguments.ply is not None:
        columns = result.table()
        write_ply(arguments.ply, mesh.vertices, mesh.faces,
                  {name: values for name, values in columns.items() if name not in ("vertex", "x", "y", "z")})
    return result


def _note(arguments: argparse.Namespace, result: Any) -> Optional[str]:
    mean = result.curvatures.area_weighted("mean")
    return f"area-weighted mean curvature {mean:.6g} over interior vertices"


def _plot(arguments: argparse.Namespace, vertex: Any) -> None:
    result = vertex.curvatures
    with figure(arguments, columns=2) as (shown, (mean, gaussian)):
        inside = ~np.asarray(result.boundary)
        for axes, values, label in [(mean, result.mean, "mean curvature H (1 / mesh unit)"),
                                    (gaussian, result.gaussian, "Gaussian curvature K (1 / mesh unit²)")]:
            axes.hist(np.asarray(values)[inside], bins=60)
            axes.set_xlabel(label)
            axes.set_ylabel("vertices")
        mean.axvline(result.area_weighted("mean"), color="C3", linestyle="--", label="area-weighted mean")
        mean.legend(loc="upper right", fontsize="small")
        mean.set_title(f"{inside.sum()} interior vertices of {len(inside)}")


# lithokit.curvatures takes no thread count: it runs on OpenMP's default team
# (OMP_NUM_THREADS), so a mesh command has no --threads.
COMMAND = Command(name="curvatures", help="per-vertex mean, Gaussian and principal curvatures and areas of a mesh",
                  run=_run, plot=_plot, add_options=_options, reads="mesh", note=_note)
