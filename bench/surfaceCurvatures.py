"""Curvature errors of lithokit.surface meshes of digitised bodies, with and
without smoothing: the table of docs/lithokit-curvatures.md.

A ball of radius 12 voxels in 48^3 and a torus of radii 16 and 7 voxels in
64^3; for each smoothing, the interior vertices' errors of H and K against the
exact values at their positions, relative to the mean |H| (|K|).

Usage: python bench/surfaceCurvatures.py
"""

import numpy as np

import lithokit


def ball(side=48, radius=12.0):
    z, y, x = np.indices((side,) * 3)
    centre = (side - 1) / 2
    image = (((z - centre) ** 2 + (y - centre) ** 2 + (x - centre) ** 2) <= radius ** 2).astype(np.uint8)
    return image, centre, lambda p: (np.full(len(p), 1 / radius), np.full(len(p), 1 / radius ** 2))


def torus(side=64, major=16.0, minor=7.0):
    z, y, x = np.indices((side,) * 3)
    centre = (side - 1) / 2
    image = (((np.hypot(y - centre, x - centre) - major) ** 2 + (z - centre) ** 2) <= minor ** 2).astype(np.uint8)

    def exact(p):
        cosine = np.clip((np.hypot(p[:, 1], p[:, 2]) - major) / minor, -1, 1)
        return ((major + 2 * minor * cosine) / (2 * minor * (major + minor * cosine)),
                cosine / (minor * (major + minor * cosine)))

    return image, centre, exact


def main():
    print(f"{'body':6} {'smoothing':>9} {'median dH':>10} {'p90 dH':>8} {'median H/exact':>15} "
          f"{'area-weighted H/exact':>22} {'median dK':>10}")
    for name, (image, centre, exact) in [("ball", ball()), ("torus", torus())]:
        for smoothing in (0.0, 1.0, 1.5, 2.0):
            mesh = lithokit.surface(image, 1, smoothing=smoothing)
            result = lithokit.curvatures(mesh)
            inside = ~result.boundary
            h, k = exact(mesh.vertices[inside] - centre)
            error_h = np.abs(result.mean[inside] - h) / np.abs(h).mean()
            error_k = np.abs(result.gaussian[inside] - k) / np.abs(k).mean()
            print(f"{name:6} {smoothing:9.1f} {np.median(error_h):10.2f} {np.percentile(error_h, 90):8.2f} "
                  f"{np.median(result.mean[inside]) / h.mean():15.2f} {result.area_weighted('mean') / h.mean():22.2f} "
                  f"{np.median(error_k):10.2f}")


if __name__ == "__main__":
    main()
