"""lithoscope quickstart: the three measurements on a small synthetic rock.

The image is a pack of random spherical grains (0) in pore space (100) inside
a cylindrical field of view; voxels outside the cylinder are marked 255 and
ignored, as a scanner's masked corners would be. The demo maps local porosity,
measures the two-point correlation of the pore phase, and the curvatures of a
meshed grain (an icosphere standing in for a surface from marching cubes).
"""
import math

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


def poreCorrelation(image, rows=12):
    """Two-point probability of the pore phase over a cube inside the view."""
    size = image.shape[0]
    inner = slice(size // 4, size - size // 4)
    pore = (image[inner, inner, inner] == 100).astype(np.float32)
    table = np.empty((rows, 2))
    lithoscope.computeCorrelationFunction(pore, table, 1, 0)
    return table, float(pore.mean())


def icosphere(subdivisions, radius):
    """Vertices and counter-clockwise (seen from outside) faces of a sphere."""
    t = (1 + 5**0.5) / 2
    vertices = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
                [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    faces = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2],
             [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5],
             [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    for _ in range(subdivisions):
        middle = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                middle[key] = len(vertices)
                vertices.append([(p + q) / 2 for p, q in zip(vertices[a], vertices[b])])
            return middle[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = refined
    return faces, [[radius * c / math.sqrt(sum(v * v for v in vertex)) for c in vertex] for vertex in vertices]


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

    table, porosity = poreCorrelation(image)
    print(f"\ntwo-point probability S2 of the pore phase in the central cube (porosity {porosity:.3f};"
          f" S2 falls from the porosity of the centres towards porosity^2 = {porosity**2:.3f}):")
    print("   distance " + " ".join(f"{d:5.2f}" for d in table[:, 0]))
    print("   S2       " + " ".join(f"{c:5.3f}" for c in table[:, 1]))

    radius = 8.0
    faces, vertices = icosphere(3, radius)
    rows = np.array(lithoscope.computeCurvatures(faces, vertices))
    mean, gaussian, area = rows.T
    corrected = gaussian + (2 * math.pi - 6.283) / area
    print(f"\ngrain surface: sphere of radius {radius} as {len(vertices)} vertices, {len(faces)} faces")
    print(f"   mean curvature     {mean.mean():+.5f}  (exact -1/r   = {-1 / radius:+.5f}; negative: convex,"
          " wound counter-clockwise)")
    print(f"   Gaussian curvature {corrected.mean():+.5f}  (exact 1/r^2  = {1 / radius**2:+.5f}, after the"
          " 6.283 full-angle correction)")
    print(f"   total mixed area   {area.sum():.2f}  (exact 4 pi r^2 = {4 * math.pi * radius**2:.2f})")


if __name__ == "__main__":
    main()
