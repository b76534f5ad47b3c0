"""What the size commands share (``pore-size``, ``thickness``): a
distribution of lengths over the phase as a table, and the map it is taken
from with ``--map``."""

from __future__ import annotations

import argparse
import pathlib
import warnings
from typing import Any, Callable, Optional

import numpy as np

import lithokit

from .._checks import check_voxel_size
from .._maps import field_metadata
from .._results import length_unit
from .common import MAP_SUFFIXES, Command, Output, add, check_output, figure, load_inputs, write_map, write_table
from .progress import Progress


def _bins(text: str) -> Optional[int]:
    if text == "voxel":
        return None
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"expected a positive number of bins or voxel, got {text!r}")
    return count


def _options(group: Any) -> None:
    add(group, "--bins", type=_bins, metavar="N|voxel", default="voxel", shown="voxel",
        help="N equal bins from 0 to the largest value, or bins one voxel wide")
    add(group, "--map", type=pathlib.Path, metavar="PATH", default=None, shown="none",
        help="also write the map the distribution is taken from: .npy, .tif, .tiff or .zarr")


def _write(path: pathlib.Path, result: Any) -> str:
    unit = length_unit(result.voxel_size)
    write_table(path, result.table(), {"lower": unit, "upper": unit, "density": f"1/{unit}"})
    return f"{len(result.counts)} bins"


TABLE_OF_BINS = Output((".csv",), "where to write the distribution (lower, upper, count, density), a .csv file or - "
                       "for standard output", "the input's name with .{name}.csv, in the current folder", _write)


def size_command(name: str, help: str, distribution: Callable[..., Any], field: Callable[..., Any],
                 quantity: str, values: str) -> Command:
    """The command ``name`` writing ``distribution(image, phase, ...)`` as a
    table and, with ``--map``, the map ``field(image, phase, ...)`` it is
    taken from, computed once for both; `quantity` names the distribution's
    values and `values` describes the map's in its metadata."""

    def run(arguments: argparse.Namespace, progress: Progress) -> Any:
        if arguments.map is None:
            image, mask = load_inputs(arguments)
            return distribution(image, arguments.phase, mask=mask, voxel_size=arguments.voxel_size,
                                bins=arguments.bins, threads=arguments.threads)
        inputs = [path for path in (arguments.input, arguments.mask) if path is not None]
        check_output(arguments.map, MAP_SUFFIXES, "--map", inputs=inputs, force=arguments.force)
        image, mask = load_inputs(arguments)
        field_values = field(image, arguments.phase, voxel_size=arguments.voxel_size, threads=arguments.threads)
        if hasattr(field_values, "persist"):
            # On a scheduler the map stays on the workers between its writing and its counting.
            field_values = field_values.persist()
        write_map(arguments.map, field_values, field_metadata(check_voxel_size(arguments.voxel_size, image.ndim), values))
        with warnings.catch_warnings():
            if mask is None and isinstance(field_values, np.ndarray):
                # Nothing to count means a phase absent from the image, of which the map has warned.
                warnings.simplefilter("ignore", RuntimeWarning)
            return lithokit.size_distribution(field_values, mask=mask, voxel_size=arguments.voxel_size,
                                              bins=arguments.bins, quantity=quantity)

    def plot(arguments: argparse.Namespace, result: Any) -> None:
        with figure(arguments) as (shown, (axes,)):
            result.plot(ax=axes)
            axes.grid(alpha=0.3)

    def note(arguments: argparse.Namespace, result: Any) -> Optional[str]:
        mean = f"mean {result.mean:.6g}"
        return mean if arguments.map is None else f"{mean}; map in {arguments.map}"

    return Command(name=name, help=help, run=run, plot=plot, add_options=_options, writes=TABLE_OF_BINS, note=note)
