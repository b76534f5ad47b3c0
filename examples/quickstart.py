"""lithoscope quickstart: a local porosity map of a small synthetic rock image.

The image is a pack of random spherical grains (0) in pore space (100) inside
a cylindrical field of view; voxels outside the cylinder are marked 255 and
ignored, as a scanner's masked corners would be.
"""
import numpy as np

import lithoscope


def syntheticRock(size=96, grains=160, seed=7):
    rng = np.random.default_rng(seed)
    z, y, x = np.indices((size, size, size))
    image = np.full((size, size, size), 100, np.uint8)
    for centre, radius in zip(rng.uniform(0, size, (grains, 3)), rng.uniform(5, 12, grains)):
        inside = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= radius**2
        image[inside] = 0
    half = (size - 1) / 2
    image[(y - half) ** 2 + (x - half) ** 2 > half**2] = 255
    return image


def porosityMap(image, spacing=8, halfSize=6):
    axes = [np.arange(spacing // 2, n, spacing) for n in image.shape]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)
    points = grid.reshape(-1, 3).astype(np.int32)
    porosity = np.empty(len(points), np.float32)
    lithoscope.porosityFieldBinary(image, points, np.full(len(points), halfSize, np.int32), porosity)
    return porosity.reshape(grid.shape[:3])


def main():
    image = syntheticRock()
    inView = image != 255
    print(f"image {image.shape}, {inView.mean():.1%} of voxels in the field of view")
    print(f"global porosity (pore fraction in view): {(image[inView] == 100).mean():.3f}")

    porosity = porosityMap(image) / 100.0
    measured = porosity[~np.isnan(porosity)]
    print(f"local porosity map {porosity.shape}: {measured.size} windows measured, "
          f"{np.isnan(porosity).sum()} empty (outside the view)")
    print(f"  mean {measured.mean():.3f}  min {measured.min():.3f}  max {measured.max():.3f}  "
          f"std {measured.std():.3f}")
    centre = porosity[porosity.shape[0] // 2]
    print("  middle slice (rows of windows, '.' = empty):")
    for row in centre:
        print("   " + " ".join("  . " if np.isnan(v) else f"{v:.2f}" for v in row))


if __name__ == "__main__":
    main()
