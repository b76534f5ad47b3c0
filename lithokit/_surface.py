"""Surfaces of a phase from a label image: a marching-cubes mesh
(scikit-image) wound for lithokit's curvatures, after an optional Gaussian
smoothing of the phase that makes those curvatures meaningful."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np

from ._checks import check_labels_and_mask, check_phases, check_voxel_size, is_dask_array, warn_absent_phase
from ._mesh import Mesh


def _skimage() -> Any:
    try:
        import skimage.filters
        import skimage.measure
    except ImportError:
        raise ImportError("lithokit.surface needs scikit-image, which is not installed: "
                          "pip install 'lithoscope[surface]'") from None
    return skimage


def surface(image: Any, phase: Any = 1, *, mask: Any = None, voxel_size: Any = 1.0, smoothing: float = 1.5) -> Mesh:
    """The boundary of a phase as a triangle mesh, for :func:`lithokit.curvatures`.

    The phase's indicator (1 in the phase, 0 elsewhere) is smoothed by a
    Gaussian of standard deviation `smoothing` voxels and meshed by marching
    cubes (``skimage.measure.marching_cubes``) at level 0.5, faces wound so
    that their normals point out of the phase: curvatures then give positive
    mean curvature on convex bodies of the phase (grains seen from the pores
    have negative H). A staircase mesh straight from voxels (``smoothing=0``)
    gives a median mean curvature of 0 and only its area-weighted mean comes
    near the truth (8 % low on a sphere of radius 12 voxels); the default
    smoothing of 1.5 voxels brings the median within 5 % and the
    area-weighted mean within 2 %, single vertices within about 20 % (median
    error), on bodies many voxels across; it rounds away features below about
    three voxels (docs/lithokit-curvatures.md has the measurements).

    Parameters
    ----------
    image : array_like of int or bool, 3-D
        Labels.
    phase : int or sequence of int, default 1
        The label of the phase, or several labels counted as one.
    mask : array_like of bool or int, optional
        True (or nonzero) inside the sample; the surface is made only there.
    voxel_size : float or sequence of float, default 1.0
        The voxel's side(s); vertices are in that unit, (z, y, x) order.
    smoothing : float, default 1.5
        The Gaussian's standard deviation in voxels; 0 meshes the voxels as
        they are.

    Returns
    -------
    Mesh
        float64 vertices (z, y, x) and int64 faces. Where the phase meets the
        image's border the surface is open (boundary vertices).

    Raises
    ------
    TypeError, ValueError
        As the other image functions for the image, phase, mask and voxel
        size; a negative or non-finite smoothing; a 2-D image.
    ImportError
        Without scikit-image (the ``surface`` extra).

    Warns
    -----
    RuntimeWarning
        When no voxel (inside the mask) is of the phase; the mesh is then empty.
    """
    if is_dask_array(image):
        raise TypeError("image must be in memory for lithokit.surface (a mesh of a whole scan); compute it first")
    labels, inside = check_labels_and_mask(image, mask)
    if labels.ndim != 3:
        raise ValueError(f"image must be 3-D for a surface, got shape {labels.shape}")
    sides = check_voxel_size(voxel_size, 3)
    if isinstance(smoothing, (bool, np.bool_)) or not isinstance(smoothing, (numbers.Real, np.floating)) \
            or not (np.isfinite(smoothing) and smoothing >= 0):
        raise ValueError(f"smoothing must be a non-negative number of voxels, got {smoothing!r}")
    held, every = check_phases(phase, labels.dtype)
    selected = np.isin(labels, np.array(held, labels.dtype)) if held else np.zeros(labels.shape, bool)
    present = selected if inside is None else selected & inside
    if not present.any():
        warn_absent_phase(every, mask is not None)
        return Mesh(faces=np.zeros((0, 3), np.int64), vertices=np.zeros((0, 3), np.float64))
    skimage = _skimage()
    indicator = selected.astype(np.float32)
    if smoothing > 0:
        indicator = skimage.filters.gaussian(indicator, sigma=float(smoothing), mode="nearest", preserve_range=True)
    vertices, faces, _, _ = skimage.measure.marching_cubes(indicator, level=0.5, spacing=sides, mask=inside,
                                                           allow_degenerate=False)
    # marching_cubes winds its faces with the normals into the phase.
    return Mesh(faces=np.ascontiguousarray(faces[:, ::-1], dtype=np.int64),
                vertices=np.ascontiguousarray(vertices, dtype=np.float64))
