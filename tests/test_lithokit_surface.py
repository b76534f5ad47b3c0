"""lithokit.surface: marching cubes of a phase wound for lithokit.curvatures,
the smoothing that makes its curvatures meaningful, and its refusals."""

import math

import numpy as np
import pytest

import lithokit

pytest.importorskip("skimage")


def ball(side=40, radius=11.0):
    z, y, x = np.indices((side,) * 3)
    centre = (side - 1) / 2
    return (((z - centre) ** 2 + (y - centre) ** 2 + (x - centre) ** 2) <= radius ** 2).astype(np.uint8), centre


@pytest.mark.parametrize("smoothing, median_tolerance", [(0.0, None), (1.5, 0.06)])
def test_a_convex_body_has_positive_mean_curvature_near_the_truth(smoothing, median_tolerance):
    image, _ = ball()
    result = lithokit.curvatures(lithokit.surface(image, 1, smoothing=smoothing))
    inside = ~result.boundary
    assert inside.all(), "a body inside the image has a closed surface"
    # The area-weighted mean is near 1/R on the staircase and smoothed alike.
    assert result.area_weighted("mean") == pytest.approx(1 / 11.0, rel=0.1)
    # Gauss-Bonnet on a closed sphere: the total curvature is 4 pi (near it:
    # marching cubes leaves a few slivers whose angles round).
    assert np.dot(result.area, result.gaussian) == pytest.approx(4 * math.pi, rel=1e-4)
    if median_tolerance is None:
        # Straight from voxels most vertices lie on flat steps.
        assert abs(np.median(result.mean)) < 1e-6
    else:
        assert np.median(result.mean) == pytest.approx(1 / 11.0, rel=median_tolerance)


def test_the_pores_around_a_grain_see_it_concave():
    image, _ = ball()
    result = lithokit.curvatures(lithokit.surface(image, 0))
    assert result.area_weighted("mean") == pytest.approx(-1 / 11.0, rel=0.1)


def test_vertices_are_in_the_voxel_size_unit_and_a_mask_limits_the_surface():
    image, centre = ball(30, 8.0)
    plain = lithokit.surface(image)
    scaled = lithokit.surface(image, voxel_size=(2.0, 1.0, 0.5))
    np.testing.assert_allclose(scaled.vertices, plain.vertices * [2.0, 1.0, 0.5])
    np.testing.assert_array_equal(scaled.faces, plain.faces)
    half = np.zeros(image.shape, np.uint8)
    half[: int(centre)] = 1
    cut = lithokit.surface(image, mask=half)
    assert 0 < len(cut.faces) < len(plain.faces)
    assert cut.vertices[:, 0].max() <= centre
    assert len(lithokit.surface(image, (1, 7), smoothing=0).faces) == len(lithokit.surface(image, 1,
                                                                                           smoothing=0).faces)


def test_an_absent_phase_warns_and_gives_an_empty_mesh():
    with pytest.warns(RuntimeWarning, match="phase 5 does not occur in image;"):
        mesh = lithokit.surface(np.zeros((4, 4, 4), np.uint8), 5)
    assert mesh.faces.shape == (0, 3) and mesh.vertices.shape == (0, 3)


@pytest.mark.parametrize("call, error, message", [
    (lambda: lithokit.surface(np.zeros((4, 4), np.uint8)), ValueError, "image must be 3-D for a surface"),
    (lambda: lithokit.surface(np.ones((4, 4, 4), np.uint8), smoothing=-1), ValueError,
     "smoothing must be a non-negative number of voxels, got -1"),
    (lambda: lithokit.surface(np.ones((4, 4, 4), np.float32)), TypeError, "looks unsegmented"),
])
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_the_command_line_writes_a_surface_and_its_curvatures_per_vertex(tmp_path):
    import csv
    import subprocess
    import sys

    trimesh = pytest.importorskip("trimesh")
    image, _ = ball(24, 7.0)
    np.save(tmp_path / "grain.npy", image)

    def run(*arguments):
        done = subprocess.run([sys.executable, "-m", "lithokit", *arguments], cwd=tmp_path, capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return done

    run("surface", "grain.npy", "--voxel-size", "0.5")
    mesh = lithokit.load(tmp_path / "grain.surface.ply")
    expected = lithokit.surface(image, voxel_size=0.5)
    np.testing.assert_array_equal(mesh.faces, expected.faces)
    np.testing.assert_allclose(mesh.vertices, expected.vertices)
    run("curvatures", "grain.surface.ply", "--ply", "curved.ply")
    with open(tmp_path / "grain.surface.curvatures.csv") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["vertex", "x [mesh units]", "y [mesh units]", "z [mesh units]", "mean [1/mesh units]",
                       "gaussian [1/mesh units²]", "area [mesh units²]", "k1 [1/mesh units]", "k2 [1/mesh units]",
                       "boundary"]
    assert [int(row[0]) for row in rows[1:]] == list(range(len(mesh.vertices)))
    np.testing.assert_array_equal(np.array([row[1:4] for row in rows[1:]], float), mesh.vertices)
    curved = trimesh.load(str(tmp_path / "curved.ply"), process=False)
    result = lithokit.curvatures(mesh)
    np.testing.assert_array_equal(curved.metadata["_ply_raw"]["vertex"]["data"]["mean"], result.mean)


def test_curvatures_write_their_table_and_draw_their_histogram(tmp_path):
    import csv

    image, _ = ball(20, 6.0)
    result = lithokit.curvatures(lithokit.surface(image))
    result.to_csv(tmp_path / "curvatures.csv")
    with open(tmp_path / "curvatures.csv") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["vertex", "mean", "gaussian", "area", "k1", "k2", "boundary"]
    np.testing.assert_array_equal(np.array([row[1] for row in rows[1:]], float), result.mean)
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots()
    try:
        assert result.plot(axes) is axes and axes.get_xlabel() == "mean curvature H (1 / mesh unit)"
    finally:
        plt.close(figure)
