"""Draws the cluster-function figure of the two-point guide (docs/two-point.md)
into docs/figures/cluster.png and prints the plateaus it shows.

    python docs/clusterFigures.py [--size N]

The sample: grains of overlapping spheres of radius 4 voxels centred at
Poisson points of a box that wraps around, at grain fractions below and above
the threshold (about 0.29) where one cluster of overlapping spheres first
spans the box. S2 and C2 are measured radially, with the image wrapping
around for C2, so that a spanning cluster has no border to end at.
"""

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import scipy.fft  # noqa: E402

import lithokit  # noqa: E402

FIGURES = pathlib.Path(__file__).resolve().parent / "figures"
RADIUS = 4
FRACTIONS = (0.2, 0.4)


def spheres(size, fraction, seed):
    """Overlapping balls of RADIUS at Poisson points, wrapped around a size³ box."""
    rng = np.random.default_rng(seed)
    offsets = np.arange(-RADIUS, RADIUS + 1)
    ball = (offsets[:, None, None] ** 2 + offsets[None, :, None] ** 2 + offsets[None, None, :] ** 2) <= RADIUS ** 2
    kernel = np.zeros((size,) * 3)
    kernel[np.ix_(offsets % size, offsets % size, offsets % size)] = ball
    count = int(round(-np.log(1 - fraction) / ball.sum() * size ** 3))
    points = np.zeros((size,) * 3)
    np.add.at(points, tuple(rng.integers(0, size, (3, count))), 1)
    covered = scipy.fft.irfftn(scipy.fft.rfftn(points) * scipy.fft.rfftn(kernel), s=points.shape)
    return (covered > 0.5).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=128)
    size = parser.parse_args().size
    figure, panels = plt.subplots(1, len(FRACTIONS), figsize=(11, 4.2), sharey=True)
    for axes, fraction, seed in zip(panels, FRACTIONS, (1, 2)):
        grains = spheres(size, fraction, seed)
        s2 = lithokit.two_point_probability(grains, 1, 20)
        c2 = lithokit.cluster_probability(grains, 1, 20, periodic=True)
        far = lithokit.cluster_probability(grains, 1, size // 2, axis=0, periodic=True)
        phi = s2.porosity
        axes.plot(s2.distance, s2.probability, "o", markerfacecolor="none", markersize=3, label="S2")
        axes.plot(c2.distance, c2.probability, ".", markersize=4, label="C2 (faces, wrapping)")
        axes.plot(far.distance, far.probability, "-", linewidth=0.8, label="C2 along z")
        axes.axhline(phi ** 2, color="grey", linestyle=":", linewidth=0.8, label=f"φ² = {phi ** 2:.3f}")
        axes.set(xlabel="distance r (voxels)", title=f"grain fraction φ = {phi:.3f}")
        axes.legend(fontsize=8)
        print(f"φ = {phi:.4f}: S2({s2.distance[-1]:.0f}) = {s2.probability[-1]:.4f} (φ² = {phi ** 2:.4f}); "
              f"C2 along z at r = {far.distance[-1]:.0f}: {far.probability[-1]:.4f}")
    panels[0].set_ylabel("probability")
    figure.suptitle(f"Overlapping spheres of radius {RADIUS} in a {size}³ box that wraps around: S2 and the "
                    "cluster function C2", fontsize=10)
    figure.tight_layout()
    FIGURES.mkdir(exist_ok=True)
    figure.savefig(FIGURES / "cluster.png", dpi=110)
    print(FIGURES / "cluster.png")


if __name__ == "__main__":
    main()
