"""``lithokit porosity``: a map of the local porosity around every step-th voxel."""

from __future__ import annotations

import argparse
from typing import Any, Optional

import numpy as np

import lithokit

from .._maps import as_porosity_map
from .._results import length_unit
from .common import MAP, Command, add, add_percent, as_percent, figure, load_inputs
from .progress import Progress

# A progress bar over slabs of the map only pays for maps of at least this
# many points; smaller ones are one call.
SLAB_POINTS = 1 << 22
SLAB_COUNT = 32


def _options(group: Any) -> None:
    add(group, "--half-size", type=int, metavar="L", default=8,
        help="windows of side 2L+1 voxels around every map point")
    add(group, "--step", type=int, metavar="S", default=1, help="a map point every S voxels along each axis")
    add_percent(group)


def _porosity_map(image: Any, half_size: int, step: int, threads: int, progress: Progress) -> Any:
    """The map, in slabs of planes when it is large enough for a progress bar:
    a slab holding its map planes and half_size planes beyond them gives the
    same windows as the whole image."""
    if not (isinstance(image, np.ndarray) and image.ndim == 3 and progress.enabled and half_size >= 0 and step >= 1):
        return lithokit.porosity_map(image, half_size, step, percent=True, threads=threads)
    planes = -(-image.shape[0] // step)
    # Each slab also reads 2 * half_size planes beyond its own: slabs at least
    # four times that thick keep the extra work within a quarter.
    slabs = min(SLAB_COUNT, planes // max(1, -(-8 * half_size // step)))
    if slabs < 2 or planes * int(np.prod([-(-n // step) for n in image.shape[1:]])) < SLAB_POINTS:
        return lithokit.porosity_map(image, half_size, step, percent=True, threads=threads)
    progress.total = slabs
    bounds = np.linspace(0, planes, slabs + 1).astype(int)
    values = None
    for first, last in zip(bounds[:-1], bounds[1:]):
        # The slab starts on a map plane, so that its own map points are the image's.
        low = max(first * step - half_size, 0) // step * step
        high = min((last - 1) * step + half_size + 1, image.shape[0])
        part = lithokit.porosity_map(image[low:high], half_size, step, percent=True, threads=threads)
        if values is None:
            values = np.empty((planes,) + part.shape[1:], part.dtype)
        skip = first - low // step
        values[first:last] = part[skip:skip + last - first]
        progress.advance()
    return values


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    percent = as_percent(arguments, image, mask)
    # The sample's own porosity, for the closing line: of the labels inside
    # the mask, or of the percent image's voxels other than 255.
    arguments.sample = None if arguments.percent else lithokit.porosity(image, arguments.phase, mask=mask)
    values = _porosity_map(percent, arguments.half_size, arguments.step, arguments.threads, progress)
    return as_porosity_map(values, arguments.half_size, arguments.step, arguments.voxel_size)


def _note(arguments: argparse.Namespace, values: Any) -> Optional[str]:
    sample = getattr(arguments, "sample", None)
    if sample is None:
        return None
    return f"porosity of the sample {float(sample):.6g}: {sample.phase_voxels} of {sample.voxels} voxels"


def _plot(arguments: argparse.Namespace, values: Any) -> None:
    metadata = values.metadata
    spacing, origin = metadata["spacing"], metadata["origin"]
    unit = length_unit(metadata["scan_voxel_size"])
    with figure(arguments) as (shown, (axes,)):
        middle = values.shape[0] // 2
        plane = np.asarray(values[middle] if values.ndim == 3 else values)
        # Each map point drawn as the square of scan it stands for, centred on its voxel.
        (ys, xs), (y0, x0) = spacing[-2:], origin[-2:]
        extent = (x0 - xs / 2, x0 + xs * (plane.shape[1] - 0.5), y0 + ys * (plane.shape[0] - 0.5), y0 - ys / 2)
        image = axes.imshow(plane, cmap="viridis", vmin=0, vmax=100, interpolation="nearest", extent=extent)
        bar = shown.colorbar(image, ax=axes)
        bar.set_label("local porosity (% pore)")
        side = metadata["window_side"]
        where = f"plane z = {origin[0] + middle * spacing[0]:g} {unit}" if values.ndim == 3 else "map"
        axes.set_title(f"{where}, windows {side} voxels wide, step {arguments.step}")
        axes.set_xlabel(f"x ({unit})")
        axes.set_ylabel(f"y ({unit})")


COMMAND = Command(name="porosity", help="local porosity map: percent pore in a window around every (step-th) voxel",
                  run=_run, plot=_plot, add_options=_options, writes=MAP, note=_note)
