"""What every result of a measurement along a distance can do: iterate as
(x, y) so that ``plt.plot(*result)`` draws it, give its table, write it as
CSV and draw itself with labelled axes.

A family's result is a frozen dataclass that also derives from
:class:`Curve` and names its x and y fields and their labels; matplotlib is
imported only when a result is drawn.
"""

from __future__ import annotations

import dataclasses
import os
import sys
from typing import Any, ClassVar, Dict, Iterator, List, Sequence, Tuple, Union

import numpy as np


def length_unit(voxel_size: Sequence[float]) -> str:
    """The unit of lengths measured with these voxel sides, for labels."""
    return "voxels" if all(side == 1.0 for side in voxel_size) else "voxel_size units"


def format_column(array: np.ndarray) -> List[str]:
    """The CSV text of a column: integers and text as they are, bools as 0
    and 1, other numbers as the shortest text that reads back as the same
    float64."""
    if array.dtype == bool:
        return ["1" if value else "0" for value in array]
    if array.dtype.kind in "iuU":
        return [str(value) for value in array.tolist()]
    return [repr(value) for value in array.astype(np.float64).tolist()]


def write_csv(path: Union[str, os.PathLike], columns: Dict[str, np.ndarray]) -> None:
    """Writes columns as CSV with a header line, to ``path`` or to standard
    output for ``"-"``."""
    texts = [format_column(np.asarray(column)) for column in columns.values()]
    lines = [",".join(columns)] + [",".join(row) for row in zip(*texts)]
    if str(path) == "-":
        sys.stdout.write("\n".join(lines) + "\n")
        return
    with open(path, "w") as file:
        file.write("\n".join(lines) + "\n")


class Curve:
    """A result drawn as y against x: its x and y fields and their labels.

    Subclasses set ``_x`` and ``_y`` (field names) and may override
    :meth:`labels` and :meth:`_draw`; the table holds every one-dimensional
    array field of the x field's length, in field order.
    """

    _x: ClassVar[str] = "distance"
    _y: ClassVar[str] = "probability"

    def __iter__(self) -> Iterator[np.ndarray]:
        yield getattr(self, self._x)
        yield getattr(self, self._y)

    def labels(self) -> Tuple[str, str]:
        """The x and y axis labels, with units."""
        return self._x, self._y

    def table(self) -> Dict[str, np.ndarray]:
        """The columns of the result's CSV form, by name."""
        rows = len(getattr(self, self._x))
        columns = {}
        for field in dataclasses.fields(self):  # type: ignore[arg-type]
            value = getattr(self, field.name)
            if isinstance(value, np.ndarray) and value.ndim == 1 and len(value) == rows:
                columns[field.name] = value
        return columns

    def to_csv(self, path: Union[str, os.PathLike]) -> None:
        """Writes :meth:`table` as CSV (a header line, one row per entry),
        numbers written so that they read back to the same bits; ``"-"``
        writes to standard output."""
        write_csv(path, self.table())

    def plot(self, ax: Any = None) -> Any:
        """Draws the result into `ax` (a matplotlib Axes; the current one when
        None) with labelled axes, and returns the Axes. Needs matplotlib (the
        ``demo`` extra)."""
        if ax is None:
            try:
                import matplotlib.pyplot as plt
            except ImportError:
                raise ImportError("plotting needs matplotlib, which is not installed: "
                                  "pip install 'lithoscope[demo]'") from None
            ax = plt.gca()
        self._draw(ax)
        xlabel, ylabel = self.labels()
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.grid(alpha=0.3)
        return ax

    def _draw(self, ax: Any) -> None:
        ax.plot(*self, "o-", markersize=3)
