"""The quickstart's reduced run: its measurements against their closed forms,
and the example run as a user runs it, from a copy outside the checkout."""

import math
import shutil
import subprocess
import sys

import numpy as np
import pytest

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
    # Every pair is counted, and S2(0) is the pore fraction itself.
    assert s2[0] == results["poreFraction"]
    assert distance[-1] > 2 * results["grainRadius"]
    assert abs(s2[distance > 2 * results["grainRadius"]].mean() - results["poreFraction"] ** 2) < 0.02


def test_local_porosity_narrows_as_the_model_says(results):
    spread, theory = results["localSpread"], results["theorySpread"]
    assert np.all(np.diff(spread) < 0) and np.all(np.diff(theory) < 0)
    np.testing.assert_allclose(spread, theory, rtol=0.25)
    # Every distribution is centred on the image's porosity, within the error of
    # a mean of its windows; as many as the image holds apart when they overlap.
    sides = 2 * results["halfSizes"] + 1
    windows = np.minimum(quickstart.SIZES["small"]["windows"], results["labels"].size / sides**3)
    assert np.all(np.abs(results["localMean"] - results["poreFraction"]) < 3 * theory / np.sqrt(windows))
    assert results["local"].shape == (len(results["halfSizes"]), quickstart.SIZES["small"]["windows"])


@pytest.mark.parametrize("halfSize", [0, 1, 3])
def test_window_spread_sums_the_covariance_over_voxel_pairs(halfSize):
    """Against the double sum over the window's voxels, written out."""
    radius, phi = 2.0, 0.3
    side = 2 * halfSize + 1
    voxels = np.stack(np.indices((side,) * 3), axis=-1).reshape(-1, 3)
    distances = np.linalg.norm(voxels[:, None, :] - voxels[None, :, :], axis=-1)
    covariance = phi ** quickstart.unionRatio(distances, radius) - phi**2
    assert quickstart.windowSpread(halfSize, radius, phi) == pytest.approx(math.sqrt(covariance.mean()), rel=1e-12)


@pytest.mark.parametrize("mesh", ["sphere", "torus"])
def test_curvatures_match_the_analytic_values(results, mesh):
    values = results[mesh]
    assert np.max(np.abs(values["errorH"] / values["exactH"])) < 0.02
    assert np.max(np.abs(values["errorK"])) < 0.02 * np.max(np.abs(values["exactK"]))
    # Principal curvatures: 1 and 1 on the unit sphere; the tube's 1/r and the
    # ring's cos v / (R + r cos v) on the torus.
    if mesh == "torus":
        major, minor = quickstart.TORUS_RADII
        angle = values["tubeAngle"]
        exact = (1 / minor, np.cos(angle) / (major + minor * np.cos(angle)))
    else:
        exact = (1.0, 1.0)
    assert np.max(np.abs(values["k1"] - exact[0])) < 0.02
    assert np.max(np.abs(values["k2"] - exact[1])) < 0.02


@pytest.mark.parametrize("distance", [0.0, 0.5, 1.5, 3.0, 5.9, 6.0, 9.0])
def test_union_ratio_of_two_spheres(distance):
    # Two spheres of radius 3 overlap in a lens of volume pi/12 (4R + d)(2R - d)² while d < 2R.
    lens = math.pi / 12 * (12 + distance) * (6 - distance) ** 2 if distance < 6 else 0.0
    assert quickstart.unionRatio(distance, 3.0) == pytest.approx(2 - lens / (4 / 3 * math.pi * 27))


def test_a_copy_runs_anywhere_and_writes_the_figure(tmp_path):
    """A user copies the example out of the checkout and runs it against the
    installed package."""
    pytest.importorskip("matplotlib")
    assert "sys.path" not in QUICKSTART.read_text()
    shutil.copy(QUICKSTART, tmp_path / "quickstart.py")
    done = subprocess.run([sys.executable, "quickstart.py", "--small", "--out", "demo.png"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert str((tmp_path / "demo.png").resolve()) in done.stdout
    assert "spread falls below" in done.stdout
    assert (tmp_path / "demo.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
