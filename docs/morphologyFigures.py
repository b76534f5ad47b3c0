"""Draws the figure of the morphology guide (docs/morphology.md) into
docs/figures/morphology.png and prints its accuracy table.

    python docs/morphologyFigures.py

Top: S_V and χ_V maps (windows of 33 voxels, every 4th voxel) of a core, a
cylinder seen in a box, cut from a Boolean model of balls whose radius grows
from 3 to 9 voxels along x at a constant phase fraction of 0.35. Bottom: the
relative errors of a ball's surface area S = 4πr² and integral of mean
curvature M = 4πr digitised at radius r, from lithokit, quantimpy (its Mecke
normalisation converted: S = 8 S_q, M = 2π² H_q) and scikit-image's marching
cubes mesh (S only), on the same images.
"""

import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import lithokit  # noqa: E402

FIGURES = pathlib.Path(__file__).resolve().parent / "figures"
RADII = (3, 4, 6, 8, 12, 16, 24, 32)


def graded_core(shape=(96, 160, 160), fraction=0.35, seed=5):
    """bool image: balls of radius 3 + 6 x / X at Poisson points of the
    intensity that keeps the phase fraction constant; a cylinder along z."""
    rng = np.random.default_rng(seed)
    image = np.zeros(shape, bool)
    reach = 10
    for x0 in range(-reach, shape[2] + reach, 8):
        radius = 3 + 6 * min(max(x0 + 4, 0), shape[2]) / shape[2]
        intensity = -math.log(1 - fraction) / (4 / 3 * math.pi * radius**3)
        box = [(-reach, n + reach) for n in shape[:2]] + [(x0, x0 + 8)]
        count = rng.poisson(intensity * np.prod([b - a for a, b in box]))
        centres = np.column_stack([rng.uniform(a, b, count) for a, b in box])
        for centre in centres:
            first = np.maximum(np.floor(centre - radius).astype(int), 0)
            stop = np.minimum(np.ceil(centre + radius).astype(int) + 1, shape)
            if np.any(first >= stop):
                continue
            axes = [np.arange(a, b) - c for a, b, c in zip(first, stop, centre)]
            inside = axes[0][:, None, None] ** 2 + axes[1][None, :, None] ** 2 + axes[2][None, None, :] ** 2
            image[tuple(slice(a, b) for a, b in zip(first, stop))] |= inside <= radius**2
    y, x = np.ogrid[: shape[1], : shape[2]]
    disc = (y - (shape[1] - 1) / 2) ** 2 + (x - (shape[2] - 1) / 2) ** 2 <= (0.47 * shape[1]) ** 2
    return image, np.broadcast_to(disc, shape)


def ball(radius):
    n = int(2 * radius + 6)
    centre = [(n - 1) / 2 + o for o in (0.31, 0.17, -0.23)]
    z, y, x = np.ogrid[:n, :n, :n]
    return (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= radius * radius


def quantimpy_functionals():
    try:
        from quantimpy import minkowski

        minkowski.functionals(np.ones((3, 3, 3), bool))
        return minkowski.functionals
    except Exception as error:  # its wheels are built for one NumPy ABI
        print(f"quantimpy not importable ({type(error).__name__}): its columns are left out")
        return None


def marching_cubes_area(image):
    from skimage.measure import marching_cubes, mesh_surface_area

    vertices, faces, _, _ = marching_cubes(np.pad(image, 1).astype(np.float32), 0.5)
    return mesh_surface_area(vertices, faces)


def accuracy_rows(quantimpy):
    """(shape, resolution, functional, exact, lithokit, quantimpy converted,
    marching-cubes S or skimage χ) per row."""
    from skimage.measure import euler_number

    rows = []

    def measure(shape, resolution, image, exact):
        ours = lithokit.minkowski(image)
        values = (ours.volume, ours.surface_area, ours.integral_mean_curvature, ours.euler_characteristic)
        theirs = quantimpy(image) if quantimpy else None
        converted = ((theirs[0], 8 * theirs[1], 2 * math.pi**2 * theirs[2], 4 * math.pi / 3 * theirs[3]) if theirs
                     else (None,) * 4)
        peer = (None, marching_cubes_area(image), None, euler_number(image, 3))
        for name, e, v, q, p in zip(("V", "S", "M", "χ"), exact, values, converted, peer):
            if e is not None:
                rows.append((shape, resolution, name, e, v, q, p))

    for radius in RADII:
        measure("ball", f"r = {radius}", ball(radius),
                (4 / 3 * math.pi * radius**3, 4 * math.pi * radius**2, 4 * math.pi * radius, 1))
    n = 48
    z, y, x = np.ogrid[:n, :n, :n]
    r2 = (z - 23.6) ** 2 + (y - 23.3) ** 2 + (x - 23.8) ** 2
    measure("hollow ball", "R = 20, r = 12", (r2 <= 20**2) & (r2 > 12**2),
            (None, 4 * math.pi * (20**2 + 12**2), 4 * math.pi * 8, 2))
    for scale in (1, 2, 4):
        major, minor = 6 * scale, 2.5 * scale
        n = int(2 * (major + minor) + 6)
        c = (n - 1) / 2 + 0.21
        z, y, x = np.ogrid[:n, :n, :n]
        torus = (np.sqrt((x - c) ** 2 + (y - c) ** 2) - major) ** 2 + (z - c) ** 2 <= minor**2
        measure("torus", f"R = {major:g}, a = {minor:g}", torus,
                (2 * math.pi**2 * major * minor**2, 4 * math.pi**2 * major * minor, 2 * math.pi**2 * major, 0))
    for side in (8, 32):
        cube = np.zeros((side + 2,) * 3, bool)
        cube[1:-1, 1:-1, 1:-1] = True
        measure("cube", f"side {side}", cube, (None, 6 * side**2, 3 * math.pi * side, 1))
    return rows


def print_table(rows):
    def cell(value, exact):
        if value is None:
            return "–"
        if exact in (0, 1, 2) and abs(value - round(value)) < 1e-9:
            return f"{round(value):d}"
        return f"{value:.5g} ({100 * (value / exact - 1):+.2f} %)"

    print("| shape | resolution | functional | exact | lithokit | quantimpy | marching cubes S / skimage χ |")
    print("|---|---|---|---|---|---|---|")
    for shape, resolution, name, exact, ours, theirs, peer in rows:
        print(f"| {shape} | {resolution} | {name} | {exact:.5g} | {cell(ours, exact)} | {cell(theirs, exact)} | "
              f"{cell(peer, exact)} |")


def main():
    FIGURES.mkdir(exist_ok=True)
    quantimpy = quantimpy_functionals()
    rows = accuracy_rows(quantimpy)
    print_table(rows)

    image, core = graded_core()
    maps = lithokit.minkowski_map(image, 16, 4, mask=core)
    figure, axes = plt.subplots(2, 2, figsize=(10, 8.5))
    middle = maps.S_V.shape[0] // 2
    extent = (0, image.shape[2], 0, image.shape[1])
    for ax, name, label in ((axes[0, 0], "S_V", "S_V (1/voxel)"), (axes[0, 1], "chi_V", "χ_V (1/voxel³)")):
        plane = getattr(maps, name)[middle]
        low, high = np.nanpercentile(plane, [2, 98])
        shown = ax.imshow(plane, origin="lower", extent=extent, cmap="viridis", vmin=low, vmax=high)
        figure.colorbar(shown, ax=ax, label=label, shrink=0.8)
        ax.set_title(f"{name}, windows of 33 voxels, plane z = {4 * middle}")
        ax.set_xlabel("x (ball radius 3 → 9)")
        ax.set_ylabel("y")
    for ax, index, name in ((axes[1, 0], 1, "S"), (axes[1, 1], 2, "M")):
        rows_of = [row for row in rows if row[0] == "ball" and row[2] == name]
        exact = np.array([row[3] for row in rows_of])
        ax.plot(RADII, 100 * np.abs(np.array([row[4] for row in rows_of]) / exact - 1), "o-", label="lithokit")
        if quantimpy:
            ax.plot(RADII, 100 * np.abs(np.array([row[5] for row in rows_of]) / exact - 1), "s--",
                    label="quantimpy (converted)")
        if name == "S":
            ax.plot(RADII, 100 * np.abs(np.array([row[6] for row in rows_of]) / exact - 1), "^:",
                    label="marching cubes (skimage)")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("ball radius (voxels)")
        ax.set_ylabel(f"|{name} / exact − 1| (%)")
        ax.set_title(f"ball: {name} = {'4πr²' if name == 'S' else '4πr'}")
        ax.legend()
    figure.tight_layout()
    figure.savefig(FIGURES / "morphology.png", dpi=110)
    print(f"wrote {FIGURES / 'morphology.png'}")


if __name__ == "__main__":
    main()
