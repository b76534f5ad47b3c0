"""lithokit quickstart: the measurements against results known in closed form.

The image is a Boolean model of grains: spheres of radius R whose centres are
scattered at random (a Poisson process), overlapping freely. The pores are the
space outside every sphere, the way grains sit in a sandstone, labelled 1
(pore) and 0 (grain). For this model the two-point probability of the pores is
known exactly:

    S2(r) = phi ** u(r),   u(r) = 1 + 3/4 (r/R) - 1/16 (r/R)**3  for r <= 2R, 2 beyond,

where phi is the pore fraction and u(r) the volume of the union of two spheres
whose centres are r apart, divided by one sphere's volume. S2 falls from phi at
r = 0 to phi**2 at one grain diameter and stays there. A voxel is grain when its
centre lies within R of a sphere's centre, so the voxels sample the continuous
model exactly and the formula holds for the image without a discretisation error.

The same formula gives the spread of the local porosity: the porosity of a
cubic window of n voxels has the variance sum over voxel pairs (i, j) of the
window of (S2(|i - j|) - phi**2) / n**2, which falls roughly as 1 / n once the
window is wider than a grain. Where it falls below a chosen tolerance, windows
of that size are representative volumes.

The demo
  1. maps the local porosity on a grid, and measures the distributions of the
     local porosity in random windows of growing size (lithokit.local_porosity);
     their spread narrows around the model's phi as the formula says;
  2. measures S2 of the pores (lithokit.two_point_probability) against the
     formula, with the residual;
  3. measures the curvatures of a sphere and a torus mesh (lithokit.curvatures)
     and plots each vertex's error against the analytic value;
and writes one PNG figure of all three. It runs against the installed lithokit
package (pip install ".[demo]" from a clone); copy it anywhere and run

    python quickstart.py [--out PATH] [--small]
"""

import argparse
import math
import pathlib
import time

import numpy as np

import lithokit

PORE, GRAIN = 1, 0

# Full run and the reduced one of the tests: image side, grain radius, window
# half-sizes of the local porosity and random windows for each, the half-size
# and step of the porosity map, sphere subdivision level and torus grid.
SIZES = {
    "full": dict(size=128, grainRadius=5.0, halfSizes=(2, 4, 6, 9, 13, 18, 25, 35), windows=2000, mapHalfSize=6,
                 mapStep=2, sphereLevel=5, torusGrid=(192, 64)),
    "small": dict(size=64, grainRadius=3.0, halfSizes=(1, 2, 4, 7, 11), windows=800, mapHalfSize=3, mapStep=2,
                  sphereLevel=3, torusGrid=(64, 32)),
}
TARGET_POROSITY = 0.4
TOLERANCE = 0.02  # the spread of local porosity (a pore fraction) that counts as representative
TORUS_RADII = (3.0, 1.0)


def booleanModel(size, grainRadius, porosity=TARGET_POROSITY, seed=2024, pore=PORE):
    """uint8 (size, size, size) labels of overlapping spheres: GRAIN inside any
    sphere, `pore` outside. Centres are a Poisson process of the intensity that
    leaves `porosity` outside, over the image grown by one radius on every
    side, so that spheres cut by the border are there too."""
    rng = np.random.default_rng(seed)
    sphereVolume = 4.0 / 3.0 * math.pi * grainRadius**3
    intensity = -math.log(porosity) / sphereVolume
    low, high = -grainRadius, size - 1 + grainRadius
    centres = rng.uniform(low, high, (rng.poisson(intensity * (high - low) ** 3), 3))

    labels = np.full((size, size, size), pore, np.uint8)
    reach = int(math.ceil(grainRadius))
    for centre in centres:
        lo = np.maximum(np.floor(centre).astype(int) - reach, 0)
        hi = np.minimum(np.floor(centre).astype(int) + reach + 1, size)
        if np.any(lo >= hi):
            continue
        z, y, x = np.ogrid[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]
        inside = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= grainRadius**2
        labels[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]][inside] = GRAIN
    return labels


def unionRatio(distance, grainRadius):
    """Volume of the union of two spheres `distance` apart over one sphere's volume."""
    s = np.minimum(np.asarray(distance, np.float64) / grainRadius, 2.0)
    return 1.0 + 0.75 * s - s**3 / 16.0


def windowSpread(halfSize, grainRadius, porosity=TARGET_POROSITY):
    """Standard deviation of the pore fraction of a cubic window of side
    2·halfSize + 1 in the Boolean model: the covariance S2(r) - phi² summed
    over the window's voxel pairs. Pairs at offset d number prod(side - |d_k|)."""
    side = 2 * halfSize + 1
    reach = min(side - 1, int(math.ceil(2 * grainRadius)))  # the covariance is 0 beyond 2R
    offsets = np.arange(-reach, reach + 1)
    pairs = side - np.abs(offsets)
    dz, dy, dx = np.meshgrid(offsets, offsets, offsets, indexing="ij", sparse=True)
    covariance = porosity ** unionRatio(np.sqrt(dz**2 + dy**2 + dx**2), grainRadius) - porosity**2
    weights = pairs[:, None, None] * pairs[None, :, None] * pairs[None, None, :]
    return math.sqrt(float(np.sum(weights * covariance)) / side**6)


def icosphere(level, radius=1.0):
    """Icosahedron subdivided `level` times, its vertices on a sphere of
    `radius`, faces wound counter-clockwise seen from outside."""
    t = (1.0 + math.sqrt(5.0)) / 2.0
    vertices = np.array([[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
                         [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]])
    vertices /= np.linalg.norm(vertices, axis=1, keepdims=True)
    faces = np.array([[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
                      [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
                      [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]])
    for _ in range(level):
        edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
        unique, inverse = np.unique(edges, axis=0, return_inverse=True)
        midpoints = vertices[unique].mean(axis=1)
        midpoints /= np.linalg.norm(midpoints, axis=1, keepdims=True)
        ab, bc, ca = inverse.reshape(3, -1) + len(vertices)
        a, b, c = faces.T
        faces = np.concatenate([np.stack(corners, axis=1) for corners in
                                ([a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca])])
        vertices = np.concatenate([vertices, midpoints])
    return faces, vertices * radius


def torus(majorCount, minorCount, majorRadius, minorRadius):
    """Torus around the z axis, majorCount × minorCount vertices, faces wound
    counter-clockwise seen from outside; also each vertex's tube angle v
    (0 on the outer equator)."""
    u = 2.0 * np.pi * np.arange(majorCount) / majorCount
    v = 2.0 * np.pi * np.arange(minorCount) / minorCount
    uu, vv = np.meshgrid(u, v, indexing="ij")
    ring = majorRadius + minorRadius * np.cos(vv)
    vertices = np.stack([ring * np.cos(uu), ring * np.sin(uu), minorRadius * np.sin(vv)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(majorCount), np.arange(minorCount), indexing="ij")
    a = i * minorCount + j
    b = ((i + 1) % majorCount) * minorCount + j
    c = ((i + 1) % majorCount) * minorCount + (j + 1) % minorCount
    d = i * minorCount + (j + 1) % minorCount
    faces = np.concatenate([np.stack([a, b, c], axis=-1).reshape(-1, 3), np.stack([a, c, d], axis=-1).reshape(-1, 3)])
    return faces, vertices, vv.reshape(-1)


def meshErrors(result, exactH, exactK):
    """The measured curvatures of a mesh and their per-vertex errors."""
    return dict(vertices=len(exactH), H=result.mean, K=result.gaussian, k1=result.k1, k2=result.k2,
                exactH=exactH, exactK=exactK, errorH=result.mean - exactH, errorK=result.gaussian - exactK)


def run(size="full"):
    """All measurements of the demo, with their theory, as a dict."""
    sizes = SIZES[size]
    started = time.perf_counter()
    grainRadius = sizes["grainRadius"]
    labels = booleanModel(sizes["size"], grainRadius)
    poreFraction = float((labels == PORE).mean())

    halfSizes = list(sizes["halfSizes"])
    local = lithokit.local_porosity(labels, halfSizes, phase=PORE, count=sizes["windows"], seed=1)
    porosityMap = lithokit.porosity_map(labels, sizes["mapHalfSize"], sizes["mapStep"], phase=PORE)

    s2 = lithokit.two_point_probability(labels, PORE, max_distance=2.5 * grainRadius)
    # The formula with the image's own phi: S2(0) is phi exactly.
    theory = poreFraction ** unionRatio(s2.distance, grainRadius)

    faces, vertices = icosphere(sizes["sphereLevel"])
    sphere = meshErrors(lithokit.curvatures(faces, vertices), np.ones(len(vertices)), np.ones(len(vertices)))
    majorRadius, minorRadius = TORUS_RADII
    faces, vertices, tubeAngle = torus(*sizes["torusGrid"], majorRadius, minorRadius)
    ring = majorRadius + minorRadius * np.cos(tubeAngle)
    torusExactH = (majorRadius + 2 * minorRadius * np.cos(tubeAngle)) / (2 * minorRadius * ring)
    torusExactK = np.cos(tubeAngle) / (minorRadius * ring)
    torusResult = meshErrors(lithokit.curvatures(faces, vertices), torusExactH, torusExactK)

    return dict(
        size=size, labels=labels, grainRadius=grainRadius, poreFraction=poreFraction,
        halfSizes=local.half_sizes, local=local.values / 100.0,
        localMean=local.mean / 100.0, localSpread=local.std / 100.0,
        measuredRepresentative=local.representative_half_size(100 * TOLERANCE),
        theorySpread=np.array([windowSpread(h, grainRadius) for h in halfSizes]),
        porosityMap=porosityMap, mapHalfSize=sizes["mapHalfSize"], mapStep=sizes["mapStep"],
        distance=s2.distance, s2=s2.probability, s2Theory=theory, s2Pairs=s2.pairs,
        sphere=sphere, torus=dict(torusResult, tubeAngle=tubeAngle),
        seconds=time.perf_counter() - started,
    )


def representativeSide(results, tolerance=TOLERANCE):
    """The smallest window side whose theoretical spread is within the
    tolerance, searched up to the image side; None when there is none."""
    for halfSize in range(1, results["labels"].shape[0] // 2):
        if windowSpread(halfSize, results["grainRadius"]) <= tolerance:
            return 2 * halfSize + 1
    return None


def report(results):
    """The short table the demo prints."""
    labels = results["labels"]
    R = results["grainRadius"]
    phi = results["poreFraction"]
    lines = [
        f"Boolean model: {labels.shape[0]}^3 voxels, spheres of radius {R:g} voxels, pores outside them",
        f"  pore fraction: model {TARGET_POROSITY:.4f}, image {phi:.4f}",
        "",
        f"Local porosity in {results['local'].shape[1]} random windows per size (pore fraction)",
        f"  {'side':>5} {'mean':>8} {'spread':>8} {'theory':>8}",
    ]
    for halfSize, mean, spread, theory in zip(results["halfSizes"], results["localMean"], results["localSpread"],
                                              results["theorySpread"]):
        lines.append(f"  {2 * halfSize + 1:5d} {mean:8.4f} {spread:8.4f} {theory:8.4f}")
    side = representativeSide(results)
    lines.append(f"  the model's spread falls below {TOLERANCE} for windows of side {side} voxels and more"
                 if side else f"  the model's spread stays above {TOLERANCE} in windows up to the image side")
    measured = results["measuredRepresentative"]
    lines.append(f"  measured: within {TOLERANCE} from side {2 * measured + 1} on, of the sides studied" if measured
                 is not None else f"  measured: above {TOLERANCE} at every side studied")
    distance, s2, theory = results["distance"], results["s2"], results["s2Theory"]
    lines += [
        "",
        f"Two-point probability S2 of the pores, {len(distance)} shells up to r = {distance[-1]:.2f} (2R = {2 * R:g})",
        f"  {'r':>6} {'measured':>9} {'phi^u(r)':>9}",
    ]
    for target in [0.0, 1.0, R / 2, R, 1.5 * R, 2 * R, distance[-1]]:
        j = int(np.argmin(np.abs(distance - target)))
        lines.append(f"  {distance[j]:6.2f} {s2[j]:9.4f} {theory[j]:9.4f}")
    lines += [
        f"  largest |measured - theory| {float(np.max(np.abs(s2 - theory))):.4f};"
        f" S2 falls from phi to phi^2 = {phi**2:.4f}",
        "",
        "Curvatures (largest error over the vertices, relative to the largest analytic value)",
    ]
    for name, mesh in [("unit sphere", results["sphere"]),
                       (f"torus R={TORUS_RADII[0]:g} r={TORUS_RADII[1]:g}", results["torus"])]:
        errorH = float(np.max(np.abs(mesh["errorH"]))) / float(np.max(np.abs(mesh["exactH"])))
        errorK = float(np.max(np.abs(mesh["errorK"]))) / float(np.max(np.abs(mesh["exactK"])))
        lines.append(f"  {name:<18} {mesh['vertices']:6d} vertices:  H {errorH:.2%}   K {errorK:.2%}")
    lines.append(f"\nmeasured in {results['seconds']:.1f} s")
    return "\n".join(lines)


def plot(results, path):
    """Writes the demo's figure to path."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure = plt.figure(figsize=(20, 9.5), layout="constrained")
    grid = figure.add_gridspec(2, 4)
    phi, R = results["poreFraction"], results["grainRadius"]
    labels = results["labels"]
    middle = labels.shape[0] // 2

    axes = figure.add_subplot(grid[0, 0])
    porosityMap = results["porosityMap"]
    plane = middle // results["mapStep"]
    shown = axes.imshow(porosityMap[plane], cmap="viridis", vmin=0, vmax=100, interpolation="nearest",
                        extent=(0, labels.shape[2], labels.shape[1], 0))
    axes.contour(labels[plane * results["mapStep"]] == PORE, levels=[0.5], colors="white", linewidths=0.4,
                 extent=(0, labels.shape[2], 0, labels.shape[1]), origin="upper")
    side = 2 * results["mapHalfSize"] + 1
    axes.set_title(f"local porosity in {side}³-voxel windows, plane z = {plane * results['mapStep']}\n"
                   "(white: pore outlines)")
    axes.set_xlabel("x (voxels)")
    axes.set_ylabel("y (voxels)")
    bar = figure.colorbar(shown, ax=axes, shrink=0.85)
    bar.set_label("local porosity (% pore)")

    axes = figure.add_subplot(grid[0, 1:3])
    colours = plt.get_cmap("plasma")(np.linspace(0.05, 0.85, len(results["halfSizes"])))
    bins = np.linspace(0, 1, 81)
    for halfSize, values, colour in zip(results["halfSizes"], results["local"], colours):
        axes.hist(values, bins=bins, density=True, histtype="step", linewidth=1.4, color=colour,
                  label=f"side {2 * halfSize + 1}")
    axes.axvline(TARGET_POROSITY, color="black", linestyle="--", label=f"Boolean model φ = {TARGET_POROSITY}")
    axes.set_xlabel("local porosity φ_L (pore fraction of the window)")
    axes.set_ylabel("probability density")
    axes.set_title(f"local porosity distributions narrowing with window size (grain radius {R:g} voxels)")
    axes.legend(fontsize=8, ncol=2)

    axes = figure.add_subplot(grid[0, 3])
    sides = 2 * results["halfSizes"] + 1
    fine = np.arange(1, max(max(results["halfSizes"]), (representativeSide(results) or 0) // 2) + 3)
    axes.loglog(2 * fine + 1, [windowSpread(h, R) for h in fine], color="black", label="Boolean model")
    axes.loglog(sides, results["localSpread"], "o", color="tab:red", label="measured")
    axes.axhline(TOLERANCE, color="gray", linestyle=":", label=f"tolerance {TOLERANCE}")
    representative = representativeSide(results)
    if representative:
        axes.axvline(representative, color="gray", linestyle="--", linewidth=0.8)
    axes.set_xlabel("window side (voxels)")
    axes.set_ylabel("standard deviation of φ_L (pore fraction)")
    axes.set_title("spread of the local porosity")
    axes.legend(fontsize=8)

    cell = grid[1, 0].subgridspec(2, 1, height_ratios=[3, 1.3], hspace=0.0)
    axes = figure.add_subplot(cell[0])
    residual = figure.add_subplot(cell[1], sharex=axes)
    fine = np.linspace(0, results["distance"][-1], 300)
    axes.plot(fine, phi ** unionRatio(fine, R), color="black", label=f"φ^u(r), Boolean model, φ = {phi:.3f} of the image")
    axes.plot(results["distance"], results["s2"], "o", markersize=3, color="tab:red", label="measured")
    axes.axhline(phi**2, color="gray", linestyle=":", label="φ²")
    axes.axvline(2 * R, color="gray", linestyle="--", linewidth=0.8)
    axes.set_ylabel("S2(r) of the pores")
    axes.set_title("two-point probability")
    axes.legend(fontsize=8)
    axes.tick_params(labelbottom=False)
    residual.axhline(0, color="black", linewidth=0.6)
    residual.plot(results["distance"], results["s2"] - results["s2Theory"], "o-", markersize=2, color="tab:red")
    residual.set_xlabel("distance r (voxels)")
    residual.set_ylabel("measured − theory")

    torusValues = results["torus"]
    angle = np.degrees(torusValues["tubeAngle"])
    # Tube angles v and 360 - v have the same curvatures.
    folded = np.minimum(angle, 360 - angle)
    for column, key, name, unit in [(1, "H", "mean curvature H", "1/length"),
                                    (2, "K", "Gaussian curvature K", "1/length²")]:
        axes = figure.add_subplot(grid[1, column])
        sphereValues = results["sphere"]
        axes.plot(sphereValues["exact" + key], sphereValues["error" + key], "s", markersize=3, color="black",
                  label=f"unit sphere, {sphereValues['vertices']} vertices")
        shown = axes.scatter(torusValues["exact" + key], torusValues["error" + key], c=folded, s=4, cmap="viridis",
                             vmin=0, vmax=180, label=f"torus, {torusValues['vertices']} vertices")
        axes.axhline(0, color="gray", linewidth=0.6)
        axes.set_xlabel(f"analytic {key} ({unit})")
        axes.set_ylabel(f"measured − analytic {key} ({unit}), per vertex")
        axes.set_title(f"{name}: error per vertex")
        axes.legend(fontsize=8, markerscale=2)
        bar = figure.colorbar(shown, ax=axes)
        bar.set_label("torus tube angle |v| (degrees, 0 outer, 180 inner equator)")

    axes = figure.add_subplot(grid[1, 3])
    majorRadius, minorRadius = TORUS_RADII
    fine = np.linspace(0, 2 * np.pi, 361)
    axes.plot(np.degrees(fine), np.full_like(fine, 1 / minorRadius), color="black", label="analytic 1/r")
    axes.plot(np.degrees(fine), np.cos(fine) / (majorRadius + minorRadius * np.cos(fine)), color="black",
              linestyle="--", label="analytic cos v / (R + r cos v)")
    ring = slice(0, len(angle) // SIZES[results["size"]]["torusGrid"][0])  # every ring has the same values
    axes.plot(angle[ring], torusValues["k1"][ring], "o", markersize=3, color="tab:red", label="measured k1")
    axes.plot(angle[ring], torusValues["k2"][ring], "o", markersize=3, color="tab:blue", label="measured k2")
    axes.set_xlabel("tube angle v (degrees, 0 on the outer equator)")
    axes.set_ylabel("principal curvature (1/length)")
    axes.set_title(f"torus, R = {majorRadius:g}, r = {minorRadius:g}:\nprincipal curvatures on one ring")
    axes.legend(fontsize=8, loc="center")

    figure.suptitle("lithokit: local porosity, two-point probability and curvatures against theory")
    figure.savefig(path, dpi=100)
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
        print("\nmatplotlib is not installed, so no figure: pip install '.[demo]'")
        return
    print(f"\nfigure written to {arguments.out.resolve()}")


if __name__ == "__main__":
    main()
