"""Writing triangle meshes as PLY files with values per vertex, which
ParaView, MeshLab and trimesh read as vertex properties."""

from __future__ import annotations

import os
from typing import Dict, Union

import numpy as np

_PLY_TYPES = {"f8": "double", "f4": "float", "i8": "int64", "i4": "int", "u1": "uchar", "b1": "uchar"}


def write_ply(path: Union[str, os.PathLike], vertices: np.ndarray, faces: np.ndarray,
              properties: Dict[str, np.ndarray]) -> None:
    """Writes a binary little-endian PLY of the mesh with one property per
    entry of `properties` (one value per vertex: float64 as double, bools as
    uchar 0/1, integers as int64 or int32)."""
    vertices = np.asarray(vertices, np.float64)
    faces = np.asarray(faces)
    fields = [("x", "<f8"), ("y", "<f8"), ("z", "<f8")]
    columns = [vertices[:, 0], vertices[:, 1], vertices[:, 2]]
    for name, values in properties.items():
        values = np.asarray(values)
        kind = "<u1" if values.dtype == bool else ("<i8" if values.dtype.kind in "iu" else "<f8")
        fields.append((name, kind))
        columns.append(values.astype(kind))
    table = np.empty(len(vertices), dtype=fields)
    for (name, _), column in zip(fields, columns):
        table[name] = column
    triangles = np.empty(len(faces), dtype=[("count", "u1"), ("indices", "<i4", (3,))])
    triangles["count"] = 3
    triangles["indices"] = faces
    header = ["ply", "format binary_little_endian 1.0", f"element vertex {len(vertices)}"]
    header += [f"property {_PLY_TYPES[np.dtype(kind).str[1:]]} {name}" for name, kind in fields]
    header += [f"element face {len(faces)}", "property list uchar int vertex_indices", "end_header"]
    with open(path, "wb") as file:
        file.write(("\n".join(header) + "\n").encode("ascii"))
        file.write(table.tobytes())
        file.write(triangles.tobytes())
