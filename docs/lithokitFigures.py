"""Draws the pictures of the lithokit guides into docs/figures/ (matplotlib,
headless).

    python docs/lithokitFigures.py

Each picture is the worked example of its guide, run as the guide shows it.
"""

import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import lithokit  # noqa: E402

FIGURES = pathlib.Path(__file__).resolve().parent / "figures"


def boolean_model(side, radius, porosity, seed=0):
    """Grains (label 0) as overlapping spheres of `radius` voxels whose
    centres form a Poisson process, pores (label 1) outside them: the pore
    fraction of the infinite model is `porosity`."""
    rng = np.random.default_rng(seed)
    density = -math.log(porosity) / (4.0 / 3.0 * math.pi * radius**3)
    margin = math.ceil(radius)
    extent = side + 2 * margin
    centres = rng.uniform(-margin, side + margin, size=(rng.poisson(density * extent**3), 3))
    labels = np.ones((side, side, side), np.uint8)
    offsets = np.arange(-margin, margin + 1)
    for centre in centres:
        low = np.floor(centre).astype(int) + offsets[0]
        index = [np.clip(low[axis] + np.arange(len(offsets)), 0, side - 1) for axis in range(3)]
        z, y, x = np.ix_(*index)
        inside = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= radius**2
        labels[z, y, x] &= ~inside
    return labels


def rev_figure(path):
    porosity, radius, tolerance = 0.3, 4.0, 2.0
    # Windows up to half the image's side: larger ones overlap so much that
    # their spread understates the material's.
    labels = boolean_model(200, radius, porosity, seed=5)
    half_sizes = [1, 2, 3, 4, 6, 8, 11, 15, 20, 25, 32, 40, 49]
    study = lithokit.local_porosity(labels, half_sizes, phase=1, count=2000, seed=1)
    rev = study.representative_half_size(tolerance)
    sides = study.sides

    figure, axes = plt.subplots(1, 3, figsize=(14, 4.4), layout="constrained")
    shown = axes[0].imshow(labels[100], cmap="gray", vmin=0, vmax=1, interpolation="nearest")
    axes[0].set_title(f"Boolean model (200³), slice z = 100\nspheres of radius {radius:g} voxels, φ = {porosity}")
    axes[0].set_axis_off()
    figure.colorbar(shown, ax=axes[0], shrink=0.8, label="labels: pore 1, grain 0")

    low, high = np.percentile(study.values, [5, 95], axis=1)
    axes[1].fill_between(sides, low, high, color="tab:blue", alpha=0.25, label="5–95 % of the windows")
    axes[1].plot(sides, study.mean, "o-", color="tab:blue", label="mean of the windows")
    axes[1].axhline(100 * porosity, color="black", linestyle="--", label=f"model φ = {100 * porosity:g} %")
    axes[1].set_xscale("log")
    axes[1].set_xlabel("window side L = 2r + 1 (voxels)")
    axes[1].set_ylabel("local porosity (%)")
    axes[1].set_title("local porosity distribution μ(φ, L)\n2 000 windows per size")
    axes[1].legend(loc="upper right")

    axes[2].loglog(sides, study.std, "o-", color="tab:red", label="standard deviation")
    anchor = len(sides) // 2
    reference = study.std[anchor] * (sides / sides[anchor]) ** -1.5
    axes[2].loglog(sides, reference, ":", color="gray", label="∝ L^(-3/2)")
    axes[2].axhline(tolerance, color="black", linestyle="--", label=f"tolerance {tolerance:g} points")
    if rev is not None:
        axes[2].axvline(2 * rev + 1, color="tab:green", label=f"REV: L = {2 * rev + 1} (r = {rev})")
    axes[2].set_xlabel("window side L = 2r + 1 (voxels)")
    axes[2].set_ylabel("spread of local porosity (percentage points)")
    axes[2].set_title("the spread falls with L\nand stays within the tolerance from the REV on")
    axes[2].legend(loc="lower left")
    figure.savefig(path, dpi=100)
    return study, rev


def main():
    FIGURES.mkdir(exist_ok=True)
    study, rev = rev_figure(FIGURES / "lithokit-rev.png")
    for radius, side, mean, spread in zip(study.half_sizes, study.sides, study.mean, study.std):
        print(f"r = {radius:2d}  L = {side:3d}  mean {mean:6.2f} %  std {spread:6.3f}")
    print(f"representative half-size within 2 points: {rev}")
    print(FIGURES / "lithokit-rev.png")


if __name__ == "__main__":
    main()
