"""The triangle mesh that lithokit reads from files and makes from images."""

from __future__ import annotations

import dataclasses

import numpy as np


@dataclasses.dataclass(frozen=True)
class Mesh:
    """A triangle mesh, read from a file or made by :func:`lithokit.surface`.

    Attributes
    ----------
    faces : numpy.ndarray
        int64 (F, 3), vertex indices of each triangle, in the file's winding.
    vertices : numpy.ndarray
        float64 (V, 3), vertex coordinates in the file's units and order.
    """

    faces: np.ndarray
    vertices: np.ndarray
