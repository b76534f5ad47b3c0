"""Inputs of the local porosity."""

import numpy as np


def everyVoxel(shape):
    """Points (z, y, x) at every voxel of an image of this shape, in row-major order."""
    grid = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    return np.stack(grid, axis=-1).reshape(-1, 3).astype(np.int32)
