"""The quickstart's reduced run: its measurements against their closed forms."""

import math

import numpy as np
import pytest

import lithoscope
from support.paths import ROOT, loadExample


QUICKSTART = ROOT / "examples" / "quickstart.py"
if not QUICKSTART.exists():
    pytest.skip("examples/ is not beside these tests (a copy of tests/ without the checkout)",
                allow_module_level=True)


quickstart = loadExample("quickstart")


@pytest.fixture(scope="module")
def results():
    return quickstart.run("small")


def test_two_point_probability_follows_the_boolean_model(results):
    distance, s2, theory = results["distance"], results["s2"], results["s2Theory"]
    assert np.max(np.abs(s2 - theory)) < 0.02
    # The shells pass one grain diameter, so the plateau phi² is reached.
    assert distance[-1] > 2 * results["grainRadius"]
    assert abs(s2[distance > 2 * results["grainRadius"]].mean() - results["poreFraction"] ** 2) < 0.02


def test_one_porosity_for_map_and_correlation(results):
    phi = results["poreFraction"]
    # The tiles cover every voxel once, and the S2 centres are the image's voxels.
    assert results["tiles"].mean(dtype=np.float64) == pytest.approx(phi, abs=1e-6)
    assert results["s2"][0] == pytest.approx(phi, abs=1e-12)


@pytest.mark.parametrize("mesh", ["sphere", "torus"])
def test_curvatures_match_the_analytic_values(results, mesh):
    values = results[mesh]
    assert np.max(np.abs(values["H"] / values["exactH"] - 1)) < 0.02
    scale = np.max(np.abs(values["exactK"]))
    assert np.max(np.abs(values["K"] - values["exactK"])) < 0.02 * scale


@pytest.mark.parametrize("distance", [0.0, 0.5, 1.5, 3.0, 5.9, 6.0, 9.0])
def test_union_ratio_of_two_spheres(distance):
    # Two spheres of radius 3 overlap in a lens of volume pi/12 (4R + d)(2R - d)² while d < 2R.
    lens = math.pi / 12 * (12 + distance) * (6 - distance) ** 2 if distance < 6 else 0.0
    assert quickstart.unionRatio(distance, 3.0) == pytest.approx(2 - lens / (4 / 3 * math.pi * 27))


@pytest.mark.parametrize("rows", [1, 10, 60, 200])
def test_search_radius_is_the_reach_of_the_table(rows):
    """Rows of a field just wider than twice the radius have their centres
    exactly one margin in from every face, as the demo assumes."""
    radius = quickstart.searchRadius(rows)
    side = 2 * radius + 1
    field = np.zeros((side, side, side), np.float32)
    field[radius, radius, radius] = 1.0
    table = np.empty((rows, 2))
    lithoscope.computeCorrelationFunction(field, table, 1, 1)
    # One centre: the middle voxel, so S2(0) is its value alone.
    assert table[0, 1] == 1.0
    assert table[-1, 0] <= radius


def test_main_writes_the_figure(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = tmp_path / "demo.png"
    quickstart.main(["--small", "--out", str(path)])
    printed = capsys.readouterr().out
    assert str(path.resolve()) in printed
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
