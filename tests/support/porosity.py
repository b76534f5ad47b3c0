"""Literal reference of the local porosity: every voxel of every window visited."""

import numpy as np


def referencePorosity(image, points, halfSizes):
    """Direct reading of the local mean: clip, skip 255, clamp at 100, float32 division."""
    d0, d1, d2 = image.shape
    result = np.empty(len(points), np.float32)
    for i, ((cz, cy, cx), r) in enumerate(zip(points.tolist(), halfSizes.tolist())):
        total = 0
        count = 0
        for z in range(max(cz - r, 0), min(cz + r, d0 - 1) + 1):
            for y in range(max(cy - r, 0), min(cy + r, d1 - 1) + 1):
                for x in range(max(cx - r, 0), min(cx + r, d2 - 1) + 1):
                    v = int(image[z, y, x])
                    if v != 255:
                        count += 1
                        total += min(v, 100)
        with np.errstate(invalid="ignore"):
            result[i] = np.float32(total) / np.float32(count)
    return result
