"""lithoscope quickstart: the three measurements against results known in closed form.

The image is a Boolean model of grains: spheres of radius R whose centres are
scattered at random (a Poisson process), overlapping freely. The pores are the
space outside every sphere, the way grains sit in a sandstone, stored as 100
(pore) and 0 (grain), so that porosityFieldBinary reads percent. For this model
the two-point probability of the pore phase is known exactly:

    S2(r) = phi ** u(r),   u(r) = 1 + 3/4 (r/R) - 1/16 (r/R)**3  for r <= 2R, 2 beyond,

where phi is the pore fraction and u(r) the volume of the union of two spheres
whose centres are r apart, divided by one sphere's volume. S2 falls from phi at
r = 0 to phi**2 at one grain diameter and stays there. A voxel is grain when its
centre lies within R of a sphere's centre, so the voxels sample the continuous
model exactly and the formula holds for the image without a discretisation error.

The demo
  1. maps the local porosity in cubic windows that tile the image, so that the
     map's mean is exactly the image's pore fraction;
  2. measures S2 with computeCorrelationFunction and compares it with the
     formula, taking phi from the image itself;
  3. measures the curvatures of a sphere and a torus mesh and compares them with
     the analytic mean and Gaussian curvatures;
and writes one PNG figure of all three.

    python examples/quickstart.py [--out PATH] [--small]
"""

import argparse
import math
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import lithoscope  # noqa: E402
from support.meshes import icosphere, torus, torusCurvatures  # noqa: E402

PORE, GRAIN = 100, 0
# The module computes the Gaussian curvature with 6.283 for the full angle;
# adding this over the mixed area gives the angle deficit with 2*pi.
FULL_ANGLE_BIAS = 2.0 * math.pi - 6.283

# Full run and the reduced one of the tests: image side (a multiple of the
# window side 2*windowHalfSize + 1), grain radius, S2 rows (enough for the
# shells to pass one grain diameter), sphere subdivision level, torus grid.
SIZES = {
    "full": dict(size=120, grainRadius=6.0, rows=200, sphereLevel=5, torusGrid=(192, 64)),
    "small": dict(size=60, grainRadius=3.0, rows=60, sphereLevel=3, torusGrid=(64, 32)),
}
TARGET_POROSITY = 0.4
WINDOW_HALF_SIZE = 7
TORUS_RADII = (3.0, 1.0)


def booleanModel(size, grainRadius, porosity=TARGET_POROSITY, seed=2024):
    """uint8 (size, size, size) image of overlapping spheres: 0 inside any
    sphere, 100 outside. Centres are a Poisson process of the intensity that
    leaves `porosity` outside, over the image grown by one radius on every
    side, so that spheres cut by the border are there too."""
    rng = np.random.default_rng(seed)
    sphereVolume = 4.0 / 3.0 * math.pi * grainRadius**3
    intensity = -math.log(porosity) / sphereVolume
    low, high = -grainRadius, size - 1 + grainRadius
    centres = rng.uniform(low, high, (rng.poisson(intensity * (high - low) ** 3), 3))

    image = np.full((size, size, size), PORE, np.uint8)
    reach = int(math.ceil(grainRadius))
    for centre in centres:
        lo = np.maximum(np.floor(centre).astype(int) - reach, 0)
        hi = np.minimum(np.floor(centre).astype(int) + reach + 1, size)
        if np.any(lo >= hi):
            continue
        z, y, x = np.ogrid[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]
        inside = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= grainRadius**2
        image[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]][inside] = GRAIN
    return image


def unionRatio(distance, grainRadius):
    """Volume of the union of two spheres `distance` apart over one sphere's volume."""
    s = np.minimum(np.asarray(distance, np.float64) / grainRadius, 2.0)
    return 1.0 + 0.75 * s - s**3 / 16.0


def porosityMap(image, halfSize=WINDOW_HALF_SIZE):
    """Porosity (0 … 1) of the cubes of side 2·halfSize + 1 that tile the image,
    one per grid cell, shape (image side / cube side,) * 3."""
    side = 2 * halfSize + 1
    if any(n % side for n in image.shape):
        raise ValueError(f"image shape {image.shape} is not tiled by cubes of side {side}")
    axes = [np.arange(halfSize, n, side) for n in image.shape]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)
    points = grid.reshape(-1, 3).astype(np.int32)
    porosity = np.empty(len(points), np.float32)
    lithoscope.porosityFieldBinary(image, points, np.full(len(points), halfSize, np.int32), porosity)
    return porosity.reshape(grid.shape[:3]) / PORE


def porositySlice(image, z, halfSize=WINDOW_HALF_SIZE):
    """Porosity (0 … 1) in the cube of side 2·halfSize + 1 around every voxel of plane z."""
    _, ny, nx = image.shape
    y, x = np.meshgrid(np.arange(ny), np.arange(nx), indexing="ij")
    points = np.stack([np.full(y.size, z), y.ravel(), x.ravel()], axis=1).astype(np.int32)
    porosity = np.empty(len(points), np.float32)
    lithoscope.porosityFieldBinary(image, points, np.full(len(points), halfSize, np.int32), porosity)
    return porosity.reshape(ny, nx) / PORE


def twoPointProbability(image, rows):
    """S2 of the pore phase: table (rows, 2) of (distance, probability that both
    ends of an offset of that length lie in pore)."""
    indicator = (image == PORE).astype(np.float32)
    table = np.empty((rows, 2))
    lithoscope.computeCorrelationFunction(indicator, table, 1, 0)
    return table


def meshCurvatures(faces, vertices):
    """Mean curvature (positive on convex parts), Gaussian curvature with the
    full-angle bias corrected, the raw Gaussian curvature, and the mixed area."""
    mean, gaussian, area = np.array(lithoscope.computeCurvatures(faces, vertices)).T
    # The module's mean curvature is negative on convex meshes wound
    # counter-clockwise seen from outside, as these are.
    return -mean, gaussian + FULL_ANGLE_BIAS / area, gaussian, area


def searchRadius(rows):
    """The reach of the offsets computeCorrelationFunction uses for `rows` rows
    on a large field: from floor(sqrt(rows)) + 1 up, the first radius whose
    distinct offset lengths (the sums of three squares up to radius²,
    Legendre's theorem) number more than `rows`."""
    radius = math.isqrt(rows) + 1
    while True:
        sums = np.arange(radius * radius + 1)
        reduced = sums.copy()
        for _ in range(radius.bit_length()):
            reduced = np.where((reduced % 4 == 0) & (reduced > 0), reduced // 4, reduced)
        if np.count_nonzero(reduced % 8 != 7) > rows:
            return radius
        radius += 1


def run(size="full"):
    """All measurements of the demo, with their theory, as a dict."""
    sizes = SIZES[size]
    started = time.perf_counter()
    grainRadius, side, rows = sizes["grainRadius"], sizes["size"], sizes["rows"]
    # The image is the middle of a larger block of the same model. The block's
    # margin holds the partners of the S2 offsets and the outer part of the
    # windows, so that the centres of S2 and of the porosity windows are
    # exactly the image's voxels and all three measurements share one phi.
    margin = searchRadius(rows)
    block = booleanModel(side + 2 * margin, grainRadius)
    inner = slice(margin, margin + side)
    image = block[inner, inner, inner]
    poreFraction = float((image == PORE).mean())
    middle = side // 2
    table = twoPointProbability(block, rows)

    faces, vertices = icosphere(sizes["sphereLevel"], 1.0)
    sphereH, sphereK, sphereRawK, _ = meshCurvatures(faces, vertices)
    majorRadius, minorRadius = TORUS_RADII
    faces, torusVertices = torus(*sizes["torusGrid"], majorRadius, minorRadius)
    torusH, torusK, torusRawK, _ = meshCurvatures(faces, torusVertices)
    torusExactH, torusExactK = torusCurvatures(torusVertices, majorRadius, minorRadius)

    return dict(
        size=size, image=image, margin=margin, middle=middle, grainRadius=grainRadius, poreFraction=poreFraction,
        tiles=porosityMap(image), tileSide=2 * WINDOW_HALF_SIZE + 1,
        mapSlice=porositySlice(block, margin + middle)[inner, inner],
        distance=table[:, 0], s2=table[:, 1], s2Theory=poreFraction ** unionRatio(table[:, 0], grainRadius),
        sphere=dict(vertices=len(vertices), H=sphereH, K=sphereK, rawK=sphereRawK,
                    exactH=np.ones_like(sphereH), exactK=np.ones_like(sphereK)),
        torus=dict(vertices=len(torusVertices), H=torusH, K=torusK, rawK=torusRawK, exactH=torusExactH,
                   exactK=torusExactK),
        seconds=time.perf_counter() - started,
    )


def largestRelativeError(measured, exact):
    return float(np.max(np.abs(measured - exact) / np.abs(exact)))


def report(results):
    """The short table the demo prints."""
    image = results["image"]
    R = results["grainRadius"]
    phi = results["poreFraction"]
    tiles = results["tiles"]
    lines = [
        f"Boolean model: spheres of radius {R:g} voxels, pores outside them; the image is the middle",
        f"  {image.shape[0]}^3 voxels of a block {2 * results['margin']} voxels wider, whose margin holds"
        " S2 partners and window edges",
        f"  pore fraction of the image: phi = {phi:.4f}",
        "",
        f"Local porosity: {tiles.size} cubes of {results['tileSide']}^3 voxels tiling the image",
        f"  mean of the map {float(tiles.mean(dtype=np.float64)):.4f} = phi, as every voxel lies in one cube;",
        f"  cubes range from {float(tiles.min()):.3f} to {float(tiles.max()):.3f} around it",
        "",
        f"Two-point probability S2 of the pores, {len(results['distance'])} shells up to r = "
        f"{results['distance'][-1]:.2f} (2R = {2 * R:g})",
        f"  {'r':>6} {'measured':>9} {'phi^u(r)':>9}",
    ]
    distance, s2, theory = results["distance"], results["s2"], results["s2Theory"]
    for target in [0.0, 1.0, R / 2, R, 1.5 * R, 2 * R, distance[-1]]:
        j = int(np.argmin(np.abs(distance - target)))
        lines.append(f"  {distance[j]:6.2f} {s2[j]:9.4f} {theory[j]:9.4f}")
    lines += [
        f"  largest |measured - theory| {float(np.max(np.abs(s2 - theory))):.4f};"
        f" S2 falls from phi to phi^2 = {phi**2:.4f}",
        "",
        "Curvatures (mean H, Gaussian K, largest error over the vertices)",
    ]
    for name, mesh in [("unit sphere", results["sphere"]), (f"torus R={TORUS_RADII[0]:g} r={TORUS_RADII[1]:g}",
                                                            results["torus"])]:
        errorH = largestRelativeError(mesh["H"], mesh["exactH"])
        scaleK = float(np.max(np.abs(mesh["exactK"])))
        errorK = float(np.max(np.abs(mesh["K"] - mesh["exactK"]))) / scaleK
        errorRawK = float(np.max(np.abs(mesh["rawK"] - mesh["exactK"]))) / scaleK
        lines.append(f"  {name:<18} {mesh['vertices']:6d} vertices:  H {errorH:.2%}   K {errorK:.2%}"
                     f"   (K without the 2*pi - 6.283 correction: {errorRawK:.2%})")
    lines.append("  (H is minus the module's value, which is negative on these outward-wound meshes;"
                 " K errors relative to max |K|)")
    lines.append(f"\nmeasured in {results['seconds']:.1f} s")
    return "\n".join(lines)


def plot(results, path):
    """Writes the demo's figure to path."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure = plt.figure(figsize=(15, 8.5), layout="constrained")
    grid = figure.add_gridspec(2, 6)
    middle = results["middle"]
    phi = results["poreFraction"]

    axes = figure.add_subplot(grid[0, 0:2])
    axes.imshow(results["image"][middle] == 100, cmap="gray", interpolation="nearest")
    axes.set_title(f"image, slice z = {middle} (white: pore)")
    axes.set_axis_off()

    axes = figure.add_subplot(grid[0, 2:4])
    shown = axes.imshow(results["mapSlice"], cmap="viridis", interpolation="nearest")
    axes.set_title(f"local porosity in {results['tileSide']}³ windows, same slice")
    axes.set_axis_off()
    figure.colorbar(shown, ax=axes, shrink=0.8)

    axes = figure.add_subplot(grid[0, 4:6])
    fine = np.linspace(0, results["distance"][-1], 300)
    axes.plot(fine, phi ** unionRatio(fine, results["grainRadius"]), color="black", label="φ^u(r), the Boolean model")
    axes.plot(results["distance"], results["s2"], "o", markersize=3, color="tab:red", label="measured")
    axes.axhline(phi**2, color="gray", linestyle=":", label="φ²")
    axes.axvline(2 * results["grainRadius"], color="gray", linestyle="--", linewidth=0.8)
    axes.set_xlabel("distance r (voxels)")
    axes.set_ylabel("S2(r) of the pores")
    axes.set_title(f"two-point probability, φ = {phi:.3f}")
    axes.legend()

    for column, key, label in [(0, "H", "mean curvature H"), (3, "K", "Gaussian curvature K")]:
        axes = figure.add_subplot(grid[1, column:column + 3])
        for name, color in [("sphere", "tab:orange"), ("torus", "tab:blue")]:
            mesh = results[name]
            if key == "K":
                axes.plot(mesh["exactK"], mesh["rawK"], ".", markersize=2, color="lightgray")
            axes.plot(mesh["exact" + key], mesh[key], ".", markersize=3, color=color,
                      label=f"{name}, {mesh['vertices']} vertices")
        exact = np.concatenate([results["sphere"]["exact" + key], results["torus"]["exact" + key]])
        line = np.array([exact.min(), exact.max()])
        axes.plot(line, line, color="black", linewidth=0.6, zorder=0, label="measured = analytic")
        if key == "K":
            axes.plot([], [], ".", color="lightgray", label="without the 2π − 6.283 correction")
        axes.set_xlabel(f"analytic {key}")
        axes.set_ylabel(f"measured {key}, per vertex")
        axes.set_title(f"{label}: measured vs analytic")
        axes.legend(fontsize=8)

    figure.suptitle("lithoscope: porosity, two-point probability and curvatures against theory")
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("quickstart.png"),
                        help="where to write the figure (default: quickstart.png)")
    parser.add_argument("--small", action="store_true", help="the reduced run of the tests (a few seconds)")
    arguments = parser.parse_args(argv)

    results = run("small" if arguments.small else "full")
    print(report(results))
    try:
        plot(results, arguments.out)
    except ImportError:
        print("\nmatplotlib is not installed, so no figure: pip install .[demo]")
        return
    print(f"\nfigure written to {arguments.out.resolve()}")


if __name__ == "__main__":
    main()
