"""Draws the figure of the two-point guide (docs/two-point.md) into
docs/figures/two-point.png and prints the discretisation errors it shows.

    python docs/twoPointFigures.py [--size N]

The sample: pores outside aligned ellipsoids (semi-axes 12, 6 and 4 voxels
along z, y and x) centred at Poisson points, seen through a cylinder along z.
For that Boolean model, with φ the pore fraction and A = diag(semi-axes):
  S2(d) = φ^u(|A⁻¹ d|), u(s) = 1 + 3s/4 − s³/16 (s ≤ 2, else 2),
  L(r) along axis i = φ^(1 + 3r / (4 aᵢ)),
  pore chords along axis i exponential, mean 4 aᵢ / (−3 ln φ).
"""

import argparse
import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import scipy.ndimage  # noqa: E402

import lithokit  # noqa: E402

FIGURES = pathlib.Path(__file__).resolve().parent / "figures"
SEMI_AXES = (12.0, 6.0, 4.0)
AXIS_NAMES = ("z", "y", "x")


def ellipsoid_model(size, semi_axes, porosity, seed=3):
    """uint8 image, 1 in the pores: outside every ellipsoid, including those
    centred beyond the image."""
    rng = np.random.default_rng(seed)
    margins = [int(math.ceil(a)) + 1 for a in semi_axes]
    extents = [size + 2 * m for m in margins]
    volume = 4.0 / 3.0 * math.pi * np.prod(semi_axes)
    density = -math.log(porosity) / volume
    centres = np.zeros(extents, bool)
    count = rng.poisson(density * np.prod(extents))
    centres[tuple(rng.integers(0, extents, (count, 3)).T)] = True
    scaled = scipy.ndimage.distance_transform_edt(~centres, sampling=[1.0 / a for a in semi_axes])
    inner = tuple(slice(m, m + size) for m in margins)
    return (scaled[inner] > 1.0).astype(np.uint8)


def union_fraction(s):
    s = np.minimum(s, 2.0)
    return 1 + 0.75 * s - s**3 / 16


def radial_theory(phi, distance, max_distance):
    """φ^u averaged over the offsets of each exact shell."""
    reach = int(max_distance)
    d = np.arange(-reach, reach + 1)
    dz, dy, dx = np.meshgrid(d, d, d, indexing="ij")
    lengths = np.sqrt((dz * dz + dy * dy + dx * dx).astype(np.float64)).astype(np.float32).astype(np.float64)
    scaled = np.sqrt((dz / SEMI_AXES[0]) ** 2 + (dy / SEMI_AXES[1]) ** 2 + (dx / SEMI_AXES[2]) ** 2)
    values = phi ** union_fraction(scaled)
    index = np.searchsorted(distance, lengths.ravel())
    keep = lengths.ravel() <= max_distance
    sums = np.bincount(index[keep], weights=values.ravel()[keep], minlength=distance.size)
    return sums / np.bincount(index[keep], minlength=distance.size)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    size = parser.parse_args().size
    image = ellipsoid_model(size, SEMI_AXES, porosity=0.5)
    y, x = np.ogrid[:size, :size]
    mask = np.broadcast_to((y - (size - 1) / 2) ** 2 + (x - (size - 1) / 2) ** 2 <= (0.45 * size) ** 2,
                           image.shape).copy()

    radial = lithokit.two_point_probability(image, phase=1, max_distance=30, mask=mask)
    phi = radial.probability[0]
    figure, (left, middle, right) = plt.subplots(1, 3, figsize=(15, 4.4))
    theory = radial_theory(phi, radial.distance, 30)
    left.plot(radial.distance, radial.probability, "k.", markersize=3, label="radial (every exact shell)")
    left.plot(radial.distance, theory, "k-", linewidth=0.8)
    print(f"φ = {phi:.4f}; radial S2: largest |measured − theory| = {np.max(np.abs(radial.probability - theory)):.4f}")
    colours = ("tab:blue", "tab:orange", "tab:green")
    for axis, (name, a, colour) in enumerate(zip(AXIS_NAMES, SEMI_AXES, colours)):
        along = lithokit.two_point_probability(image, 1, 30, mask=mask, axis=axis)
        theory = phi ** union_fraction(along.distance / a)
        left.plot(along.distance, along.probability, "o", color=colour, markersize=3, label=f"along {name} (a = {a:g})")
        left.plot(along.distance, theory, "-", color=colour, linewidth=0.8)
        lineal = lithokit.lineal_path(image, 1, axis, 40, mask=mask)
        lineal_theory = phi ** (1 + 0.75 * lineal.distance / a)
        middle.semilogy(lineal.distance, lineal.probability, "o", color=colour, markersize=3, label=f"along {name}")
        middle.semilogy(lineal.distance, lineal_theory, "-", color=colour, linewidth=0.8)
        chords = lithokit.chord_lengths(image, 1, axis, mask=mask)
        lengths = np.arange(chords.size)
        mean = 4 * a / (-3 * math.log(phi))
        shown = lengths[1 : int(4 * mean)]
        right.semilogy(shown, chords[shown] / chords.sum(), "o", color=colour, markersize=3, label=f"along {name}")
        right.semilogy(shown, (1 - math.exp(-1 / mean)) * np.exp(-(shown - 1) / mean), "-", color=colour, linewidth=0.8)
        reliable = lineal.probability > 0.01
        print(f"axis {name}: S2 largest |error| {np.max(np.abs(along.probability - theory)):.4f}; "
              f"lineal path largest relative error where L > 0.01: "
              f"{np.max(np.abs(lineal.probability[reliable] / lineal_theory[reliable] - 1)):.3f}; "
              f"chord mean {(chords * lengths).sum() / chords.sum():.2f} (theory {mean:.2f}, "
              "chords cut by the mask not counted)")
    left.axhline(phi**2, color="grey", linestyle=":", linewidth=0.8)
    left.set(xlabel="distance r (voxels)", ylabel="S2(r)", title="two-point probability of the pores")
    middle.set(xlabel="r (voxels)", ylabel="L(r)", title="lineal path of the pores")
    right.set(xlabel="chord length (voxels)", ylabel="fraction of chords", title="pore chord lengths")
    for axes in (left, middle, right):
        axes.legend(fontsize=8)
    figure.suptitle(f"Pores outside aligned ellipsoids (semi-axes 12, 6, 4 along z, y, x), {size}³ inside a "
                    "cylinder: measured (dots), Boolean-model theory (lines)", fontsize=10)
    figure.tight_layout()
    FIGURES.mkdir(exist_ok=True)
    figure.savefig(FIGURES / "two-point.png", dpi=110)
    print(FIGURES / "two-point.png")


if __name__ == "__main__":
    main()
