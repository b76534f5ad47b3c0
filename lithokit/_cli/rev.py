"""``lithokit rev``: the local porosity's spread against window size, for the
representative volume."""

from __future__ import annotations

import argparse
from typing import Any, Optional

import numpy as np

import lithokit

from .common import Command, add, add_percent, as_percent, figure, integers, load_inputs
from .progress import Progress


def _options(group: Any) -> None:
    add(group, "--half-sizes", type=integers, metavar="L,L,...", default=[2, 4, 8, 16],
        help="window half-sizes; windows of side 2L+1 lie inside the image")
    add(group, "--count", type=int, metavar="N", default=1000, help="random windows per half-size")
    add(group, "--seed", type=int, default=0, help="seed of the window centres")
    add(group, "--tolerance", type=float, metavar="P", default=None, shown="none",
        help="also report the half-size from which on the spread stays within P percentage points")
    add_percent(group)


def _run(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = load_inputs(arguments)
    options = dict(count=arguments.count, seed=arguments.seed, threads=arguments.threads)
    if arguments.percent:
        return lithokit.local_porosity(as_percent(arguments, image, mask), arguments.half_sizes, percent=True,
                                       **options)
    # Of labels, the study itself warns of an absent phase.
    return lithokit.local_porosity(image, arguments.half_sizes, phase=arguments.phase, mask=mask, **options)


def _note(arguments: argparse.Namespace, result: Any) -> Optional[str]:
    if arguments.tolerance is None:
        return None
    half_size = result.representative_half_size(arguments.tolerance)
    if half_size is None:
        return f"the spread exceeds {arguments.tolerance:g} points at every half-size"
    return f"the spread stays within {arguments.tolerance:g} points from half-size {half_size} on"


def _plot(arguments: argparse.Namespace, result: Any) -> None:
    sides = 2 * np.asarray(result.half_sizes) + 1
    with figure(arguments, columns=2) as (shown, (spread, deviation)):
        spread.errorbar(sides, result.mean, yerr=result.std, fmt="o-", capsize=3)
        spread.set_xlabel("window side 2L+1 (voxels)")
        spread.set_ylabel("local porosity (% pore), mean ± std")
        spread.set_title(f"{arguments.count} windows per size")
        result.plot(deviation, tolerance=arguments.tolerance)
        deviation.set_title("spread against window size")
        spread.grid(alpha=0.3, which="both")


COMMAND = Command(name="rev", help="local porosity distributions against window size (representative volume)",
                  run=_run, plot=_plot, add_options=_options, note=_note)
