"""Draws the pictures of the guides into docs/figures/ (matplotlib, headless).

    python docs/figures.py

Each picture is the worked example of its guide, run as the guide shows it.
"""

import importlib.util
import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import lithoscope  # noqa: E402
from lithodev.meshes import torus, torusCurvatures  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
FIGURES = ROOT / "docs" / "figures"


def quickstart():
    """examples/quickstart.py as a module, without running its main."""
    found = importlib.util.spec_from_file_location("quickstart", ROOT / "examples" / "quickstart.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def maskedSample(model):
    """The porosity guide's sample: grains in pore space, seen through a
    cylindrical field of view; voxels outside it are 255 (ignored)."""
    image = model.booleanModel(96, 5.0, porosity=0.3, seed=11, pore=100)
    _, y, x = np.indices(image.shape)
    centre = (image.shape[1] - 1) / 2
    image[(y - centre) ** 2 + (x - centre) ** 2 > centre**2] = 255
    return image


def porosityFigure(model, path):
    image = maskedSample(model)
    z = image.shape[0] // 2
    ny, nx = image.shape[1:]
    y, x = np.meshgrid(np.arange(ny), np.arange(nx), indexing="ij")
    points = np.stack([np.full(y.size, z), y.ravel(), x.ravel()], axis=1).astype(np.int32)
    figure, axes = plt.subplots(1, 3, figsize=(13, 4.4), layout="constrained")
    shown = np.where(image[z] == 255, 0.5, image[z] / 100.0)
    axes[0].imshow(shown, cmap="gray", vmin=0, vmax=1, interpolation="nearest")
    axes[0].set_title(f"slice z = {z}: pore 100 (white), grain 0 (black),\n255 outside the view (gray)")
    for panel, halfSize in zip(axes[1:], (3, 10)):
        porosity = np.empty(len(points), np.float32)
        lithoscope.porosityFieldBinary(image, points, np.full(len(points), halfSize, np.int32), porosity)
        shownMap = panel.imshow(porosity.reshape(ny, nx), cmap="viridis", vmin=0, vmax=100, interpolation="nearest")
        panel.set_title(f"porosityFieldBinary, half-size {halfSize}\n(window {2 * halfSize + 1}³, NaN blank)")
    for panel in axes:
        panel.set_axis_off()
    figure.colorbar(shownMap, ax=axes[1:], shrink=0.8, label="porosity (%)")
    figure.savefig(path, dpi=100)
    plt.close(figure)


def correlationFigure(model, path):
    figure, axes = plt.subplots(1, 2, figsize=(12, 4.4), layout="constrained")
    rows = 150
    for radius, color in [(3.0, "tab:blue"), (6.0, "tab:red")]:
        image = model.booleanModel(112, radius, porosity=0.4, seed=5, pore=100)
        indicator = (image == 100).astype(np.float32)
        table = np.empty((rows, 2))
        lithoscope.computeCorrelationFunction(indicator, table, 1, 0)
        distance, s2 = table.T
        phi = s2[0]
        fine = np.linspace(0, distance[-1], 300)
        axes[0].plot(distance, s2, ".", color=color, label=f"grains of radius {radius:g}: measured")
        axes[0].plot(fine, phi ** model.unionRatio(fine, radius), color=color, linewidth=0.8, label="φ^u(r)")
        centred = indicator - indicator.mean(dtype=np.float64)
        covariance = np.empty((rows, 2))
        lithoscope.computeCorrelationFunction(centred, covariance, 1, 0)
        axes[1].plot(covariance[:, 0], covariance[:, 1] / covariance[0, 1], ".-", color=color, markersize=3,
                     label=f"grains of radius {radius:g}")
    axes[0].set_xlabel("shell distance r (voxels)")
    axes[0].set_ylabel("mean product = S2(r) of the pores")
    axes[0].set_title("0/1 indicator: two-point probability")
    axes[0].legend(fontsize=8)
    axes[1].axhline(0, color="gray", linewidth=0.6)
    axes[1].set_xlabel("shell distance r (voxels)")
    axes[1].set_ylabel("covariance / variance")
    axes[1].set_title("mean subtracted first: autocorrelation coefficient")
    axes[1].legend(fontsize=8)
    figure.savefig(path, dpi=100)
    plt.close(figure)


def curvatureFigure(path):
    majorRadius, minorRadius = 3.0, 1.0
    faces, vertices = torus(96, 32, majorRadius, minorRadius)
    mean, gaussian, area = np.array(lithoscope.computeCurvatures(faces, vertices)).T
    corrected = gaussian + (2 * math.pi - 6.283) / area
    exactH, exactK = torusCurvatures(vertices, majorRadius, minorRadius)
    figure = plt.figure(figsize=(13, 4.6), layout="constrained")
    panels = [(-mean, "H = −meanCurvature", "viridis", (exactH.min(), exactH.max())),
              (corrected, "K, corrected", "coolwarm", (-0.5, 0.5))]
    for index, (values, title, colors, limits) in enumerate(panels):
        axes = figure.add_subplot(1, 3, index + 1, projection="3d")
        surface = axes.plot_trisurf(vertices[:, 0], vertices[:, 1], vertices[:, 2], triangles=faces,
                                    cmap=colors, linewidth=0, antialiased=False)
        surface.set_array(values[faces].mean(axis=1))
        surface.set_clim(*limits)
        axes.view_init(elev=35, azim=30)
        axes.set_box_aspect((1, 1, 1 / 3))
        axes.set_axis_off()
        axes.set_title(f"torus R = 3, r = 1: {title}")
        figure.colorbar(surface, ax=axes, shrink=0.6)
    axes = figure.add_subplot(1, 3, 3)
    angle = np.arctan2(vertices[:, 2], np.hypot(vertices[:, 0], vertices[:, 1]) - majorRadius)
    order = np.argsort(angle)
    axes.plot(angle[order], exactH[order], color="black", linewidth=0.8, label="analytic")
    axes.plot(angle, -mean, ".", markersize=2, label="-meanCurvature")
    axes.plot(angle[order], exactK[order], color="black", linewidth=0.8)
    axes.plot(angle, corrected, ".", markersize=2, label="gaussianCurvature + (2π − 6.283)/mixedArea")
    axes.plot(angle, gaussian, ".", markersize=1, color="lightgray", label="gaussianCurvature as returned")
    axes.set_xlabel("tube angle (0: outer equator, ±π: inner)")
    axes.set_title("per vertex against the analytic H and K")
    axes.legend(fontsize=7)
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main():
    FIGURES.mkdir(exist_ok=True)
    model = quickstart()
    porosityFigure(model, FIGURES / "porosity.png")
    correlationFigure(model, FIGURES / "correlation.png")
    curvatureFigure(FIGURES / "curvatures.png")
    for name in ("porosity", "correlation", "curvatures"):
        print(FIGURES / f"{name}.png")


if __name__ == "__main__":
    main()
