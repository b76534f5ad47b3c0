"""``lithokit chords``: the chord-length histogram of a phase along an axis."""

from __future__ import annotations

import argparse
from typing import Any

import lithokit

from .common import Command, add, figure, load_inputs, unit_note
from .progress import Progress


def _options(group: Any) -> None:
    add(group, "--axis", type=int, metavar="A", default=0, help="axis of the chords")


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    return lithokit.chord_lengths(image, arguments.phase, arguments.axis, mask=mask, voxel_size=arguments.voxel_size,
                                  threads=arguments.threads)


def _note(arguments: argparse.Namespace, result: Any) -> str:
    unit = unit_note(arguments)
    return f"mean chord {result.mean:.6g}{f'; {unit}' if unit else ''}"


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    with figure(arguments) as (shown, (axes,)):
        result.plot(axes)
        axes.set_title(f"chords of phase {arguments.phase} along axis {arguments.axis}")


COMMAND = Command(name="chords", help="chord-length histogram of the phase along an axis", run=_run, plot=_plot,
                  add_options=_options, note=_note)
