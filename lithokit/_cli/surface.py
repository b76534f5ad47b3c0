"""``lithokit surface``: the boundary of a phase as a PLY mesh, for ``lithokit curvatures``."""

from __future__ import annotations

import argparse
import pathlib
from typing import Any, Optional

import lithokit

from .._ply import write_ply
from .common import Command, Output, add, figure, load_inputs
from .progress import Progress


def _options(group: Any) -> None:
    add(group, "--smoothing", type=float, metavar="SIGMA", default=1.5,
        help="Gaussian smoothing of the phase before marching cubes, in voxels; 0: the voxels' staircase")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.surface(image, arguments.phase, mask=mask, voxel_size=arguments.voxel_size,
                            smoothing=arguments.smoothing)


def _write(path: pathlib.Path, mesh: Any) -> str:
    write_ply(path, mesh.vertices, mesh.faces, {})
    return f"{len(mesh.vertices)} vertices, {len(mesh.faces)} faces"


def _note(arguments: argparse.Namespace, mesh: Any) -> Optional[str]:
    return "vertices in (z, y, x) order, faces wound out of the phase"


def _plot(arguments: argparse.Namespace, mesh: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        axes.remove()
        axes = shown.add_subplot(projection="3d")
        axes.plot_trisurf(mesh.vertices[:, 2], mesh.vertices[:, 1], mesh.vertices[:, 0], triangles=mesh.faces,
                          linewidth=0)
        axes.set_xlabel("x")
        axes.set_ylabel("y")
        axes.set_zlabel("z")


PLY = Output((".ply",), "where to write the mesh, a .ply file",
             "the input's name with .{name}.ply, in the current folder", _write)
COMMAND = Command(name="surface", help="the phase's boundary as a PLY mesh (marching cubes), for curvatures",
                  run=_run, plot=_plot, add_options=_options, writes=PLY, note=_note)
