"""Writes the stand-in scan of docs/worked-example.md into the current folder:
a Boolean model of grains (label 2, spheres of radius 6 voxels) in pores
(label 1), a few label-3 inclusions, 160^3 voxels of 2.5 µm as an ImageJ TIFF
that records its voxel size (scan.tif), and a cylindrical core mask, 255
inside (core.tif). Needs tifffile and scipy (the io and surface extras)."""

import numpy as np
import tifffile
from scipy.spatial import cKDTree


def main(side=160, radius=6.0, porosity=0.3, voxel=2.5):
    rng = np.random.default_rng(7)
    density = -np.log(porosity) / (4 / 3 * np.pi * radius**3)
    centres = rng.uniform(-radius, side + radius, size=(rng.poisson(density * (side + 2 * radius) ** 3), 3))
    labels = np.ones((side,) * 3, np.uint8)
    distance, _ = cKDTree(centres).query(np.indices(labels.shape).reshape(3, -1).T, distance_upper_bound=radius)
    labels.reshape(-1)[distance <= radius] = 2
    labels[(rng.random(labels.shape) < 0.002) & (labels == 2)] = 3
    _, y, x = np.indices(labels.shape)
    centre = (side - 1) / 2
    core = (((y - centre) ** 2 + (x - centre) ** 2) <= (side / 2 - 5) ** 2).astype(np.uint8) * 255
    tags = dict(imagej=True, resolution=(1 / voxel, 1 / voxel), metadata={"spacing": voxel, "unit": "um"})
    tifffile.imwrite("scan.tif", labels, **tags)
    tifffile.imwrite("core.tif", core, **tags)


if __name__ == "__main__":
    main()
