"""``lithokit chords``: the chord-length histogram of a phase along an axis, a lattice direction or every axis."""

from __future__ import annotations

import argparse
from typing import Any

import lithokit

from .common import Command, add, along, direction, figure, load_inputs, unit_note
from .progress import Progress


def _axes(text: str) -> Any:
    return "all" if text == "all" else direction(text)


def _options(group: Any) -> None:
    add(group, "--axis", type=_axes, metavar="A|DZ,DY,DX|all", default=0,
        help="axis of the chords, a lattice direction (components -1, 0, 1), or all: every axis added up")
    add(group, "--no-trim", dest="trim", action="store_false", shown="off",
        help="count the runs cut by the border or the mask too, at the length they have inside")
    add(group, "--periodic", action="store_true", help="lines wrap around the image")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.chord_lengths(image, arguments.phase, arguments.axis, mask=mask, trim=arguments.trim,
                                  periodic=arguments.periodic, voxel_size=arguments.voxel_size,
                                  threads=arguments.threads)


def _note(arguments: argparse.Namespace, result: Any) -> str:
    unit = unit_note(arguments)
    return f"mean chord {result.mean_chord_length:.6g}{f'; {unit}' if unit else ''}"


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(axes)
        axes.set_title(f"chords of phase {arguments.phase} {along(arguments.axis)}")


COMMAND = Command(name="chords", help="chord-length histogram of the phase along an axis, a direction or every axis",
                  run=_run, plot=_plot, add_options=_options, note=_note)
