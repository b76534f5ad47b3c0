"""Draws the figure of the distances guide (docs/distances.md) into
docs/figures/distances.png and prints the checks it shows.

    python docs/distancesFigures.py [--size N]

The sample: the pores outside a Boolean model of balls of radius R centred
at Poisson points (one germ per voxel with probability λ, so germs lie at
voxel centres). For a pore point, the distance to the nearest ball exceeds r
when no germ lies within R + r, given none lies within R:
  P(δ > r) = exp(−λ (V(R + r) − V(R))),  V(s) = 4/3 π s³,
with density p(r) = λ 4π (R + r)² exp(−λ (V(R + r) − V(R))). With germs at
voxel centres, δ at a voxel centre is exactly its distance to the nearest
germ minus R, a distance map of the germs: the closed form is checked on it,
and the pore-size distribution of the image (the distance to the nearest
voxel centre of the balls) lies about half a voxel above it.
"""

import argparse
import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import lithokit  # noqa: E402

FIGURES = pathlib.Path(__file__).resolve().parent / "figures"
RADIUS = 10.0
POROSITY = 0.5


def boolean_model(size, seed=1):
    """(image, germ distance): uint8 image, 1 in the pores; the distance of
    every voxel centre to the nearest germ. Germs beyond the image are
    included (a margin of R)."""
    rng = np.random.default_rng(seed)
    margin = int(RADIUS) + 1
    extent = size + 2 * margin
    density = -math.log(POROSITY) / (4.0 / 3.0 * math.pi * RADIUS**3)
    free = np.ones((extent,) * 3, np.uint8)
    free[tuple(rng.integers(0, extent, (rng.poisson(density * extent**3), 3)).T)] = 0
    germs = lithokit.distance_map(free)[(slice(margin, margin + size),) * 3]
    return (germs > RADIUS).astype(np.uint8), germs, density


def volume(s):
    return 4.0 / 3.0 * math.pi * s**3


def closed_form(r, density):
    return density * 4 * math.pi * (RADIUS + r) ** 2 * np.exp(-density * (volume(RADIUS + r) - volume(RADIUS)))


def survival(r, density):
    return np.exp(-density * (volume(RADIUS + r) - volume(RADIUS)))


def empirical_survival(values, r):
    """The fraction of the values above each r."""
    ordered = np.sort(values)
    return 1.0 - np.searchsorted(ordered, r, side="right") / ordered.size


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    arguments = parser.parse_args()
    image, germs, density = boolean_model(arguments.size)
    pores = image == 1
    sizes = lithokit.pore_size_distribution(image)
    distances = lithokit.distance_map(image)[pores]
    exact_delta = germs[pores] - RADIUS
    delta_counts, edges = np.histogram(exact_delta, bins=np.arange(0.0, 16.0, 1.0))
    delta_density = delta_counts / (exact_delta.size * np.diff(edges))
    centres = (edges[1:] + edges[:-1]) / 2
    theory_mean = float(np.sum(closed_form(np.linspace(0, 60, 60001), density) * np.linspace(0, 60, 60001)) * 0.001)
    print(f"porosity {pores.mean():.4f} (model {POROSITY}); R = {RADIUS:g}, λ = {density:.3e} per voxel")
    print(f"mean δ at voxel centres {exact_delta.mean():.4f}, closed form {theory_mean:.4f}")
    print(f"mean pore size (distance to the balls' voxel centres) {sizes.mean:.4f}")
    print(f"largest |density − closed form at the bin's middle| of δ, unit bins: "
          f"{np.max(np.abs(delta_density - closed_form(centres, density))):.4f}")
    grid = np.linspace(0.0, 12.0, 121)
    print(f"largest |P(δ > r) − closed form| over r ≤ 12: "
          f"{np.max(np.abs(empirical_survival(exact_delta, grid) - survival(grid, density))):.4f}; "
          f"of the pore sizes against the closed form half a voxel on: "
          f"{np.max(np.abs(empirical_survival(distances, grid + 0.5) - survival(grid, density))):.4f}")

    thickness = lithokit.local_thickness(image)
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.6))
    shown = left.imshow(np.where(pores[arguments.size // 2], thickness[arguments.size // 2], np.nan), cmap="viridis")
    left.set_title(f"local thickness of the pores, slice z = {arguments.size // 2}")
    figure.colorbar(shown, ax=left, label="largest inscribed ball radius (voxels)")
    r = np.linspace(0.0, 16.0, 400)
    right.step(r, empirical_survival(distances, r), where="post",
               label=f"pore_size_distribution's distances (mean {sizes.mean:.2f})")
    right.step(r, empirical_survival(exact_delta, r), where="post", linestyle=":",
               label=f"δ at voxel centres: germ distance − R (mean {exact_delta.mean():.2f})")
    right.plot(r, survival(r, density), "k-", lw=1, label=f"closed form (mean {theory_mean:.2f})")
    right.plot(r + 0.5, survival(r, density), "k--", lw=1, label="closed form, half a voxel on")
    right.set_yscale("log")
    right.set_ylim(1e-4, 1.05)
    right.set_xlabel("r (voxels)")
    right.set_ylabel("P(δ > r)")
    right.set_title(f"pore sizes, Boolean model of balls R = {RADIUS:g}")
    right.legend(fontsize=8)
    figure.tight_layout()
    path = FIGURES / "distances.png"
    path.parent.mkdir(exist_ok=True)
    figure.savefig(path, dpi=110)
    print(path)


if __name__ == "__main__":
    main()
