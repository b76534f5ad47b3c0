"""Per-vertex curvatures of triangle meshes as NumPy arrays."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from . import _native
from ._results import write_csv

_INT32_MAX = 2**31 - 1
# Integers up to 2**53 are exact as float64 coordinates.
_EXACT_INTEGER = 2**53


@dataclass(frozen=True)
class Curvatures:
    """Per-vertex curvature estimates of a triangle mesh (read-only arrays,
    one entry per vertex).

    Attributes
    ----------
    mean : numpy.ndarray of float64
        Mean curvature H (1/length) from the cotangent formula. Positive
        where the surface bends away from the side its face normals point
        to: positive on a sphere whose faces run counter-clockwise seen from
        outside (outward normals), negative inside a hollow. Its magnitude is
        ``computeCurvatures``'s to the bit; the sign is the opposite of
        ``computeCurvatures``'s.
    gaussian : numpy.ndarray of float64
        Gaussian curvature K (1/length²): the angle defect over the mixed
        area, 2π minus the vertex's angle sum at interior vertices and π
        minus it at boundary vertices.
    area : numpy.ndarray of float64
        Mixed Voronoi area of the vertex (length²), ``computeCurvatures``'s
        to the bit.
    k1, k2 : numpy.ndarray of float64
        Principal curvatures H ± sqrt(max(H² − K, 0)), k1 ≥ k2.
    boundary : numpy.ndarray of bool
        Vertices on an edge that only one face holds (the cut where an image
        box meets a surface, the rim of an open mesh).

    A vertex that no face uses gets NaN mean and principal curvatures, an
    infinite Gaussian curvature and a zero area, as in ``computeCurvatures``.
    """

    mean: np.ndarray
    gaussian: np.ndarray
    area: np.ndarray
    k1: np.ndarray
    k2: np.ndarray
    boundary: np.ndarray

    def area_weighted(self, values: str = "mean") -> float:
        """The mean of one per-vertex value (``"mean"``, ``"gaussian"``,
        ``"k1"`` or ``"k2"``) over the interior vertices, each weighted by its
        mixed area: on a staircase mesh straight from voxels, where most
        vertices' curvatures are 0 or large, this is the number that comes
        near the surface's."""
        if values not in ("mean", "gaussian", "k1", "k2"):
            raise ValueError(f"values must be one of mean, gaussian, k1, k2; got {values!r}")
        inside = ~self.boundary & np.isfinite(getattr(self, values)) & (self.area > 0)
        weights = self.area[inside]
        return float(np.dot(weights, getattr(self, values)[inside]) / weights.sum()) if weights.size else float("nan")

    def table(self) -> dict:
        """The columns of the CSV form, one row per vertex: ``vertex`` (its
        index) and every per-vertex array."""
        return {"vertex": np.arange(len(self.mean)), "mean": self.mean, "gaussian": self.gaussian, "area": self.area,
                "k1": self.k1, "k2": self.k2, "boundary": self.boundary}

    def to_csv(self, path: Any) -> None:
        """Writes :meth:`table` as CSV, numbers read back to the same bits."""
        write_csv(path, self.table())

    def plot(self, ax: Any = None) -> Any:
        """Draws the histogram of the interior vertices' mean curvature with
        its area-weighted mean into `ax` (the current Axes when None);
        returns the Axes. Needs matplotlib."""
        if ax is None:
            import matplotlib.pyplot as plt

            ax = plt.gca()
        inside = ~self.boundary & np.isfinite(self.mean)
        ax.hist(self.mean[inside], bins=60)
        ax.axvline(self.area_weighted("mean"), color="C3", linestyle="--", label="area-weighted mean")
        ax.set_xlabel("mean curvature H (1 / mesh unit)")
        ax.set_ylabel("vertices")
        ax.legend(loc="upper right", fontsize="small")
        return ax


def _matrix(value: Any, name: str, what: str) -> np.ndarray:
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must hold {what}, got {type(value).__name__} ({error})") from None
    if array.dtype == object:
        raise TypeError(f"{name} must hold {what}, got rows of different lengths or non-numbers")
    if array.size == 0 and array.ndim == 1:
        array = array.reshape(0, 3)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"{name} must hold {what}, shape (N, 3), got shape {array.shape}")
    return array


def _vertices(vertices: Any) -> np.ndarray:
    array = _matrix(vertices, "vertices", "one row of three coordinates per vertex")
    if array.dtype.kind not in "fiu":
        raise TypeError(f"vertices must be real coordinates, got dtype {array.dtype}")
    if len(array) > _INT32_MAX:
        raise ValueError(f"vertices must number at most {_INT32_MAX}, got {len(array)}")
    # Bounds compared apart: np.abs of the most negative int64 is itself.
    if array.dtype.kind in "iu" and array.size and (array.max() > _EXACT_INTEGER or array.min() < -_EXACT_INTEGER):
        raise ValueError("vertices must be integers within 2**53 (exact as float64), got larger ones")
    # Converted (exactly) and checked to be finite on the native side.
    return array


def _faces(faces: Any, vertex_count: int) -> np.ndarray:
    array = _matrix(faces, "faces", "one row of three vertex indices per triangle")
    if array.size == 0:
        return np.zeros((0, 3), dtype=np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"faces must be integer vertex indices, got dtype {array.dtype}")
    # Every integer type but uint64 converts to the native int64 indices
    # exactly; the native side checks their range and names the row.
    if array.dtype == np.uint64 and array.max() >= vertex_count:
        bad = array >= vertex_count
        row = int(np.argmax(bad.any(axis=1)))
        raise ValueError(_index_message(vertex_count, row, int(array[row][bad[row]][0])))
    return array


def _index_message(vertex_count: int, row: int, index: int) -> str:
    return f"faces must index the {vertex_count} vertices (0 to {vertex_count - 1}), row {row} holds {index}"


def curvatures(faces: Any, vertices: Optional[Any] = None) -> Curvatures:
    """Mean, Gaussian and principal curvatures and mixed areas per vertex.

    The discrete operators of ``lithoscope.computeCurvatures`` (cotangent
    formula, angle defect, mixed Voronoi area), returned as arrays, with the
    angle defect taken against 2π at interior vertices and π at boundary
    vertices, and the principal curvatures beside them.

    Parameters
    ----------
    faces : array_like of int, shape (F, 3), or a mesh
        Vertex indices of each triangle, 0-based; the corners' order gives
        the face's normal (counter-clockwise seen from the side it points
        to). Alternatively any object with ``faces`` and ``vertices``
        attributes (a ``trimesh.Trimesh``, for one), with `vertices` left
        out.
    vertices : array_like of float, shape (V, 3)
        Vertex coordinates, finite.

    Returns
    -------
    Curvatures
        ``mean``, ``gaussian``, ``area``, ``k1``, ``k2`` (float64) and
        ``boundary`` (bool), one entry per vertex.

    Raises
    ------
    TypeError
        Non-integer indices, non-real coordinates, ragged rows, or a single
        argument without ``faces`` and ``vertices``.
    ValueError
        Rows of other than three entries, an index outside the vertices, a
        non-finite coordinate.

    Examples
    --------
    >>> import lithokit
    >>> octahedron = ([[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4],
    ...                [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]],
    ...               [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]])
    >>> result = lithokit.curvatures(*octahedron)
    >>> round(float(result.mean[0]), 6), bool(result.boundary.any())
    (1.0, False)
    """
    if vertices is None:
        if not (hasattr(faces, "faces") and hasattr(faces, "vertices")):
            raise TypeError("curvatures takes faces and vertices, or one mesh with faces and vertices "
                            f"attributes; got a single {type(faces).__name__}")
        faces, vertices = faces.faces, faces.vertices
    coordinates = _vertices(vertices)
    indices = _faces(faces, len(coordinates))
    count = len(coordinates)
    mean, gaussian, area, k1, k2 = (np.empty(count) for _ in range(5))
    boundary = np.empty(count, dtype=bool)
    _native.curvature_arrays(indices, coordinates, mean, gaussian, area, k1, k2, boundary.view(np.uint8))
    for array in (mean, gaussian, area, k1, k2, boundary):
        array.setflags(write=False)
    return Curvatures(mean=mean, gaussian=gaussian, area=area, k1=k1, k2=k2, boundary=boundary)
