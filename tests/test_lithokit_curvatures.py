"""lithokit.curvatures against lithoscope.computeCurvatures, its boundary
vertices and angle defects, and its refusals."""

import math
import types

import numpy as np
import pytest

import lithokit
import lithoscope
from lithodev.meshes import icosphere, irregular, torus, torusCurvatures


def rowsOf(faces, vertices):
    return np.array(lithoscope.computeCurvatures(np.asarray(faces, np.int64), np.asarray(vertices, np.float64)),
                    np.float64).reshape(-1, 3)


def sameBits(actual, expected):
    nan = np.isnan(expected)
    return (np.array_equal(np.isnan(actual), nan)
            and np.array_equal(actual[~nan].view(np.uint64), expected[~nan].view(np.uint64)))


def grid(count, bend=0.0):
    """A square patch of count × count vertices in the plane z = 0 (or bent
    into a cylinder of curvature `bend` about the y axis), wound
    counter-clockwise seen from +z: an open mesh whose rim is its boundary."""
    u, v = np.meshgrid(np.linspace(-1, 1, count), np.linspace(-1, 1, count), indexing="ij")
    if bend:
        vertices = np.stack([np.sin(bend * u) / bend, v, (np.cos(bend * u) - 1) / bend], axis=-1)
    else:
        vertices = np.stack([u, v, np.zeros_like(u)], axis=-1)
    i, j = np.meshgrid(np.arange(count - 1), np.arange(count - 1), indexing="ij")
    a, b, c, d = i * count + j, (i + 1) * count + j, (i + 1) * count + j + 1, i * count + j + 1
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return faces, vertices.reshape(-1, 3)


def referenceBoundary(faces, vertexCount):
    """Vertices of edges that exactly one face holds, each face counting an
    edge once."""
    held = {}
    for row in np.asarray(faces).tolist():
        edges = {tuple(sorted((row[k], row[(k + 1) % 3]))) for k in range(3) if row[k] != row[(k + 1) % 3]}
        for edge in edges:
            held[edge] = held.get(edge, 0) + 1
    boundary = np.zeros(vertexCount, bool)
    for (a, b), faceCount in held.items():
        if faceCount == 1:
            boundary[[a, b]] = True
    return boundary


MESHES = {
    "sphere": lambda: icosphere(3),
    "torus": lambda: torus(40, 24),
    "open patch": lambda: grid(12),
    "irregular torus": lambda: irregular(*torus(60, 50), seed=1),
    "large irregular torus": lambda: irregular(*torus(300, 200), seed=3),
    "hemisphere": lambda: hemisphere(3),
}


def hemisphere(level):
    faces, vertices = icosphere(level)
    kept = faces[(vertices[faces][:, :, 2] > -1e-9).all(axis=1)]
    return kept, vertices


@pytest.mark.parametrize("name", sorted(MESHES))
def test_area_and_magnitude_of_the_mean_are_compute_curvatures_to_the_bit(name):
    faces, vertices = MESHES[name]()
    result = lithokit.curvatures(faces, vertices)
    rows = rowsOf(faces, vertices)
    assert sameBits(result.area, rows[:, 2])
    assert sameBits(np.abs(result.mean), np.abs(rows[:, 0]))
    assert np.array_equal(result.boundary, referenceBoundary(faces, len(vertices)))
    finite = np.isfinite(rows[:, 0]) & (rows[:, 0] != 0)
    assert np.array_equal(np.sign(result.mean[finite]), -np.sign(rows[finite, 0]))
    # The angle sum behind computeCurvatures's defect of 6.283, against a full
    # turn inside and a half turn on the boundary.
    # Degenerate faces bring infinities and NaNs, which pass on unchanged.
    with np.errstate(invalid="ignore", over="ignore"):
        used = (rows[:, 2] > 0) & np.isfinite(rows[:, 1])
        angleSum = 6.283 - rows[used, 1] * rows[used, 2]
        turn = np.where(result.boundary[used], math.pi, 2 * math.pi)
        expected = (turn - angleSum) / rows[used, 2]
        spread = np.sqrt(np.maximum(result.mean**2 - result.gaussian, 0.0))
        k1, k2 = result.mean + spread, result.mean - spread
    assert result.gaussian[used] == pytest.approx(expected, rel=1e-6, abs=1e-6 / rows[used, 2].min(), nan_ok=True)
    assert sameBits(result.k1, k1) and sameBits(result.k2, k2)


@pytest.mark.parametrize("radius", [1.0, 2.5])
def test_sphere_with_outward_normals_has_positive_mean_curvature(radius):
    faces, vertices = icosphere(4, radius)
    outward = lithokit.curvatures(faces, vertices)
    assert outward.mean == pytest.approx(1 / radius, rel=1e-3)
    assert outward.k1 == pytest.approx(1 / radius, rel=2e-2) and outward.k2 == pytest.approx(1 / radius, rel=2e-2)
    assert outward.gaussian == pytest.approx(1 / radius**2, rel=2e-3)
    # Gauss-Bonnet, but for the system's angles: each face's third angle is
    # π − 3.1415926 short.
    shortfall = len(faces) * (math.pi - 3.1415926)
    assert float(np.sum(outward.gaussian * outward.area)) == pytest.approx(4 * math.pi + shortfall, rel=1e-9)
    inward = lithokit.curvatures(faces[:, ::-1], vertices)
    # The other winding takes the corners in another order, so the third
    # angle's shortfall falls on other vertices: nearly the same values, the
    # opposite sign.
    assert inward.mean == pytest.approx(-outward.mean, rel=1e-7)
    assert inward.gaussian == pytest.approx(outward.gaussian, rel=1e-3)


@pytest.mark.parametrize("exponent", [-480, -300, 300, 480])
def test_every_array_scales_exactly_with_the_mesh(exponent):
    faces, vertices = icosphere(2)
    plain = lithokit.curvatures(faces, vertices)
    scaled = lithokit.curvatures(faces, np.ldexp(vertices, exponent))
    for name, degree in [("mean", -1), ("k1", -1), ("k2", -1), ("gaussian", -2), ("area", 2)]:
        assert sameBits(getattr(scaled, name), np.ldexp(getattr(plain, name), degree * exponent)), name


def test_torus_principal_curvatures_follow_the_analytic_values():
    faces, vertices = torus(200, 120)
    result = lithokit.curvatures(faces, vertices)
    mean, gaussian = torusCurvatures(vertices)
    assert result.mean == pytest.approx(mean, abs=2e-3)
    assert result.gaussian == pytest.approx(gaussian, abs=5e-3)
    # Around the tube 1/r = 1, along it cos v / (R + r cos v).
    ring = np.hypot(vertices[:, 0], vertices[:, 1])
    along = (ring - 2.0) / ring
    assert np.maximum(result.k1, result.k2) == pytest.approx(np.maximum(1.0, along), abs=2e-2)
    assert np.minimum(result.k1, result.k2) == pytest.approx(np.minimum(1.0, along), abs=2e-2)


@pytest.mark.parametrize("bend", [0.0, 0.8])
def test_open_patch_boundary_defects_are_taken_against_a_half_turn(bend):
    count = 9
    faces, vertices = grid(count, bend)
    result = lithokit.curvatures(faces, vertices)
    index = np.arange(count * count).reshape(count, count)
    rim = np.zeros((count, count), bool)
    rim[[0, -1], :] = rim[:, [0, -1]] = True
    assert np.array_equal(result.boundary, rim.reshape(-1))
    corners = index[[0, 0, -1, -1], [0, -1, 0, -1]]
    edges = np.setdiff1d(index[rim], corners)
    # A developable patch: no Gaussian curvature at interior vertices or along
    # straight rims (up to the system's 3.1415926 in the angles); a corner
    # keeps its quarter turn.
    assert np.abs(result.gaussian[edges] * result.area[edges]).max() < 1e-6
    assert np.abs(result.gaussian[~rim.reshape(-1)] * result.area[~rim.reshape(-1)]).max() < 1e-6
    angleSum = 6.283 - rowsOf(faces, vertices)[corners, 1] * result.area[corners]
    assert result.gaussian[corners] == pytest.approx((math.pi - angleSum) / result.area[corners], rel=1e-9)
    interior = ~rim.reshape(-1)
    assert result.mean[interior] == pytest.approx(bend / 2, abs=1e-2)


def test_inputs_as_lists_arrays_and_mesh_objects_agree():
    faces, vertices = icosphere(2)
    expected = lithokit.curvatures(faces, vertices)
    forms = [
        (faces.tolist(), vertices.tolist()),
        (faces.astype(np.uint16), vertices),
        (np.asfortranarray(faces), np.asfortranarray(vertices)),
        (types.SimpleNamespace(faces=faces, vertices=vertices),),
    ]
    for form in forms:
        result = lithokit.curvatures(*form)
        assert sameBits(result.mean, expected.mean) and sameBits(result.gaussian, expected.gaussian)
    integer = lithokit.curvatures(faces, np.round(vertices * 1000).astype(np.int64))
    assert sameBits(integer.area, lithokit.curvatures(faces, np.round(vertices * 1000)).area)


def test_empty_meshes_and_unused_vertices():
    empty = lithokit.curvatures([], [])
    assert empty.mean.shape == (0,) and empty.boundary.dtype == bool
    faces, vertices = icosphere(1)
    result = lithokit.curvatures(faces, np.concatenate([vertices, [[5.0, 5.0, 5.0]]]))
    assert math.isnan(result.mean[-1]) and math.isnan(result.k1[-1]) and result.gaussian[-1] == math.inf
    assert result.area[-1] == 0.0 and not result.boundary[-1]
    with pytest.raises(ValueError):
        result.mean[0] = 0.0


SQUARE = ([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
REFUSALS = [
    (lambda: lithokit.curvatures([[0, 1, 2.5]], SQUARE[1]), TypeError, "faces must be integer vertex indices"),
    (lambda: lithokit.curvatures([[True, False, True]], SQUARE[1]), TypeError,
     "faces must be integer vertex indices, got dtype bool"),
    (lambda: lithokit.curvatures([[0, 1, 2, 3]], SQUARE[1] + [[1, 1, 0]]), ValueError,
     "faces must hold one row of three vertex indices per triangle, shape (N, 3), got shape (1, 4)"),
    (lambda: lithokit.curvatures([[0, 1], [1, 2, 0]], SQUARE[1]), TypeError, "faces must hold one row of three"),
    (lambda: lithokit.curvatures([[0, 1, 3]], SQUARE[1]), ValueError,
     "faces must index the 3 vertices (0 to 2), row 0 holds 3"),
    (lambda: lithokit.curvatures([[0, 1, 2], [0, -1, 2]], SQUARE[1]), ValueError, "row 1 holds -1"),
    (lambda: lithokit.curvatures([[0, 1, 2**32 + 1]], SQUARE[1]), ValueError, "row 0 holds 4294967297"),
    (lambda: lithokit.curvatures(SQUARE[0], [[0, 0], [1, 0], [0, 1]]), ValueError,
     "vertices must hold one row of three coordinates per vertex, shape (N, 3), got shape (3, 2)"),
    (lambda: lithokit.curvatures(SQUARE[0], [[0, 0, 0], [1, 0, np.nan], [0, 1, 0]]), ValueError,
     "vertices must be finite, row 1 holds [1.0, 0.0, nan]"),
    (lambda: lithokit.curvatures(SQUARE[0], np.ones((3, 3), complex)), TypeError,
     "vertices must be real coordinates, got dtype complex128"),
    (lambda: lithokit.curvatures(SQUARE[0], [["a", "b", "c"]] * 3), TypeError, "vertices must be real coordinates"),
    (lambda: lithokit.curvatures(SQUARE[0], np.full((3, 3), 2**60)), ValueError, "within 2**53"),
    (lambda: lithokit.curvatures(SQUARE[0], np.full((3, 3), np.iinfo(np.int64).min)), ValueError, "within 2**53"),
    (lambda: lithokit.curvatures(np.zeros((1, 3), int)), TypeError,
     "curvatures takes faces and vertices, or one mesh with faces and vertices attributes; got a single ndarray"),
]


@pytest.mark.parametrize("call, error, message", REFUSALS, ids=[r[2][:40] for r in REFUSALS])
def test_refusals_name_the_argument_and_what_was_expected(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert message in str(caught.value)
    assert str(caught.value).count("\n") <= 2
