"""lithokit.minkowski and minkowski_map: exact configuration counts against a
brute-force count, the Euler characteristic against scikit-image, digitised
shapes against their exact functionals, the Boolean model against Miles'
formulas, maps against crops, Dask against memory."""

import itertools
import math

import numpy as np
import pytest

import lithokit

# Weight of one of the 13 directions of a 2×2×2 cell: the solid angle of its
# Voronoi cell among the 26 directions ±d, over 2π (checked below).
AXIS, FACE, BODY = 0.09155578240952184, 0.07396125575215028, 0.07039127956463334


def brute_counts(image, phase, mask=None, boundary="closed"):
    """Configuration counts by shifting the whole image, as the docstring
    defines them: corner (dz, dy, dx) is bit 4·dz + 2·dy + dx."""
    inside = np.ones(image.shape, bool) if mask is None else mask
    selected = np.isin(image, phase)
    if boundary == "closed":
        selected = np.pad(selected & inside, 1)
        inside = np.ones(selected.shape, bool)
    ndim = image.ndim
    cell = tuple(n - 1 for n in selected.shape)
    codes = np.zeros(cell, np.int64)
    whole = np.ones(cell, bool)
    for corner in itertools.product((0, 1), repeat=ndim):
        region = tuple(slice(c, c + n) for c, n in zip(corner, cell))
        bit = sum(c << (ndim - 1 - a) for a, c in enumerate(corner))
        codes |= selected[region].astype(np.int64) << bit
        whole &= inside[region]
    return np.bincount(codes[whole], minlength=2 ** (2**ndim))


def ball(radius, centre_offset=(0.31, 0.17, -0.23), margin=3):
    n = int(2 * radius + 2 * margin)
    centre = [(n - 1) / 2 + o for o in centre_offset]
    z, y, x = np.ogrid[:n, :n, :n]
    return (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= radius * radius


def torus(major, minor):
    n = int(2 * (major + minor) + 6)
    c = (n - 1) / 2 + 0.21
    z, y, x = np.ogrid[:n, :n, :n]
    return (np.sqrt((x - c) ** 2 + (y - c) ** 2) - major) ** 2 + (z - c) ** 2 <= minor * minor


RNG = np.random.default_rng(20270103)


@pytest.mark.parametrize(
    "shape, dtype, boundary, masked",
    [
        ((7, 9, 11), np.uint8, "closed", False),
        ((7, 9, 11), np.int16, "window", False),
        ((6, 5, 70), np.uint32, "closed", True),
        ((6, 5, 70), np.int64, "window", True),
        ((1, 1, 1), np.uint8, "closed", False),
        ((2, 1, 3), bool, "closed", False),
        ((17, 23), np.uint8, "closed", True),
        ((17, 23), np.int8, "window", True),
        ((1, 40), np.uint16, "closed", False),
    ],
)
def test_counts_equal_a_brute_force_count(shape, dtype, boundary, masked):
    labels = RNG.integers(0, 3, shape).astype(dtype)
    labels.flat[-1] = 1
    mask = RNG.random(shape) < 0.8 if masked else None
    if masked:
        mask.flat[-1] = True
    phase = 1 if dtype is bool else (1, 2)
    result = lithokit.minkowski(labels, phase, mask=mask, boundary=boundary)
    expected = brute_counts(labels, [1] if dtype is bool else [1, 2], mask, boundary)
    assert result.counts.dtype == np.int64
    np.testing.assert_array_equal(result.counts, expected)
    assert result.cells == expected.sum()


def test_window_without_cells_has_no_densities():
    with pytest.warns(RuntimeWarning, match="phase 1"):
        result = lithokit.minkowski(np.ones((2, 1, 3), bool), boundary="window")
    assert result.cells == 0 and math.isnan(result.S_V) and math.isnan(result.V_V)


def test_counts_read_any_strides_and_thread_count():
    labels = RNG.integers(0, 2, (20, 30, 40)).astype(np.uint8)
    view = labels[::-2, 3:, ::3]
    expected = brute_counts(np.ascontiguousarray(view), [1])
    for threads in (1, 3, 0):
        np.testing.assert_array_equal(lithokit.minkowski(view, threads=threads).counts, expected)
    transposed = labels.transpose(2, 0, 1)
    np.testing.assert_array_equal(
        lithokit.minkowski(transposed, boundary="window").counts,
        brute_counts(np.ascontiguousarray(transposed), [1], boundary="window"),
    )


@pytest.mark.parametrize("ndim, ours, theirs", [(3, 26, 3), (3, 6, 1), (2, 8, 2), (2, 4, 1)])
def test_euler_characteristic_equals_scikit_image(ndim, ours, theirs):
    measure = pytest.importorskip("skimage.measure")
    shape = (12, 13, 14) if ndim == 3 else (40, 41)
    for trial in range(25):
        image = RNG.random(shape) < RNG.uniform(0.05, 0.95)
        result = lithokit.minkowski(image, connectivity=ours)
        assert result.euler_characteristic == measure.euler_number(image, connectivity=theirs), trial


def test_one_voxel_has_the_crofton_values_of_its_13_directions():
    # Crossings: 2 per direction, along lines 1/|d| apart; sections: one
    # plane per normal, of Euler characteristic 1, planes 1/|d| apart.
    image = np.zeros((3, 3, 3), np.uint8)
    image[1, 1, 1] = 1
    result = lithokit.minkowski(image, voxel_size=0.5)
    s = 2 * (6 * AXIS + 12 * FACE / math.sqrt(2) + 8 * BODY / math.sqrt(3))
    m = 2 * math.pi * (3 * AXIS + 6 * FACE / math.sqrt(2) + 4 * BODY / math.sqrt(3))
    assert result.volume == 0.125
    assert result.surface_area == pytest.approx(s * 0.25, rel=1e-14)
    assert result.integral_mean_curvature == pytest.approx(m * 0.5, rel=1e-14)
    assert result.euler_characteristic == 1
    assert result.sample_volume == 27 * 0.125
    assert result.S_V == pytest.approx(result.surface_area / result.sample_volume, rel=1e-15)


def test_direction_weights_are_the_voronoi_solid_angles():
    spatial = pytest.importorskip("scipy.spatial")
    directions = np.array([d for d in itertools.product((-1, 0, 1), repeat=3) if any(d)], float)
    lengths = np.linalg.norm(directions, axis=1)
    areas = spatial.SphericalVoronoi(directions / lengths[:, None]).calculate_areas() / (2 * math.pi)
    kind = np.abs(directions).sum(axis=1)
    for k, weight in ((1, AXIS), (2, FACE), (3, BODY)):
        np.testing.assert_allclose(areas[kind == k], weight, rtol=1e-12)
    assert 3 * AXIS + 6 * FACE + 4 * BODY == pytest.approx(1, rel=1e-15)


def sphere_shares(scale):
    """Lengths of the 26 lattice steps ±d · scale and the sphere's share of
    each (solid angle of its Voronoi cell over 2π), by scipy."""
    spatial = pytest.importorskip("scipy.spatial")
    vectors = np.array([d for d in itertools.product((-1, 0, 1), repeat=3) if any(d)], float) * scale
    lengths = np.linalg.norm(vectors, axis=1)
    return lengths, spatial.SphericalVoronoi(vectors / lengths[:, None]).calculate_areas() / (2 * math.pi)


@pytest.mark.parametrize("spacing", [(1.0, 0.7, 0.4), (0.5, 1.0, 2.0), (2.0, 2.0, 0.5), (1.0, 1.0, 1.0)])
def test_one_voxel_of_a_rectangular_lattice_has_its_crofton_values(spacing):
    # Along each of the 26 steps d the voxel's boundary is crossed once, on
    # lines taking an area V/|d| each; each of the 26 reciprocal normals ±m
    # (m_a / h_a) meets it in one plane of Euler characteristic 1, the planes
    # 1/|m/h| apart. Over 26 rather than 13 directions: S = 2 Σ w V/|d|,
    # M = π Σ w' / |m/h|.
    image = np.zeros((3, 3, 3), np.uint8)
    image[1, 1, 1] = 1
    result = lithokit.minkowski(image, voxel_size=spacing)
    volume = math.prod(spacing)
    lengths, shares = sphere_shares(np.array(spacing))
    normal_lengths, normal_shares = sphere_shares(1 / np.array(spacing))
    assert result.volume == pytest.approx(volume, rel=1e-15)
    assert result.surface_area == pytest.approx(2 * np.sum(shares * volume / lengths), rel=1e-10)
    assert result.integral_mean_curvature == pytest.approx(math.pi * np.sum(normal_shares / normal_lengths), rel=1e-10)
    assert result.euler_characteristic == 1 and result.voxel_size == spacing
    assert result.sample_volume == pytest.approx(27 * volume, rel=1e-15)


@pytest.mark.parametrize("spacing", [(0.7, 0.4), (2.0, 1.0), (1.0, 1.0)])
def test_one_pixel_of_a_rectangular_lattice_has_its_cauchy_perimeter(spacing):
    # L = π/2 · Σ over the 8 steps of w · A/|d|, w the half circle's share:
    # the arc nearer to d than to any other step, over π.
    pixel = np.zeros((3, 3), np.uint8)
    pixel[1, 1] = 1
    steps = np.array([d for d in itertools.product((-1, 0, 1), repeat=2) if any(d)], float) * spacing
    angles = np.sort(np.arctan2(steps[:, 0], steps[:, 1]))
    gaps = np.diff(np.concatenate([angles, angles[:1] + 2 * math.pi]))
    shares = (gaps + np.roll(gaps, 1)) / 2 / math.pi
    lengths = np.linalg.norm(steps[np.argsort(np.arctan2(steps[:, 0], steps[:, 1]))], axis=1)
    result = lithokit.minkowski(pixel, voxel_size=spacing)
    area = math.prod(spacing)
    assert result.volume == pytest.approx(area, rel=1e-15) and result.euler_characteristic == 1
    assert result.surface_area == pytest.approx(math.pi / 2 * np.sum(shares * area / lengths), rel=1e-12)


def test_rectangular_lattice_follows_the_axes():
    # A bar of voxels in every axis order, its sides permuted alike: the same
    # functionals; its sides reversed: another surface.
    bar = np.zeros((4, 5, 9), np.uint8)
    bar[1:3, 2, 1:8] = 1
    bar[2, 1:4, 4] = 1
    spacing = (1.0, 0.7, 0.4)
    expected = lithokit.minkowski(bar, voxel_size=spacing)
    names = ("volume", "surface_area", "integral_mean_curvature", "euler_characteristic")
    for order in itertools.permutations(range(3)):
        result = lithokit.minkowski(bar.transpose(order), voxel_size=[spacing[a] for a in order])
        for name in names:
            assert getattr(result, name) == pytest.approx(getattr(expected, name), rel=1e-12), (order, name)
    assert lithokit.minkowski(bar, voxel_size=spacing[::-1]).surface_area != pytest.approx(expected.surface_area,
                                                                                           rel=1e-3)
    flat = lithokit.minkowski(bar[2], voxel_size=spacing[1:])
    turned = lithokit.minkowski(bar[2].T, voxel_size=spacing[:0:-1])
    assert turned.surface_area == pytest.approx(flat.surface_area, rel=1e-12) and turned.volume == flat.volume


def digitised_ball(radius, spacing, offset):
    """A ball of `radius` (in the spacing's unit) sampled at voxel centres of
    the given sides, its centre `offset` voxels off the middle."""
    n = [int(2 * radius / h) + 7 for h in spacing]
    centre = [((k - 1) / 2 + o) * h for k, h, o in zip(n, spacing, offset)]
    z, y, x = np.ogrid[: n[0], : n[1], : n[2]]
    inside = sum((c * h - m) ** 2 for c, h, m in zip((z, y, x), spacing, centre)) <= radius * radius
    return inside.astype(np.uint8)


@pytest.mark.parametrize("spacing", [(1.0, 0.7, 0.4), (0.5, 1.0, 2.0), (1.0, 1.0, 3.0)])
def test_ball_at_anisotropic_spacing_errors_fall_with_resolution(spacing):
    # A ball has normals of every direction alike, on which the Crofton sums
    # of any lattice are unbiased: largest relative errors over four
    # placements at radii of 6, 12 and 24 of the longest side, each at most
    # the bound; V and S fall with resolution, M stays within its bound.
    offsets = np.random.default_rng(7).uniform(-0.5, 0.5, (4, 3))
    bounds = {"volume": (0.012, 0.004, 0.001), "surface_area": (0.014, 0.005, 0.002),
              "integral_mean_curvature": (0.009, 0.004, 0.004)}
    errors = {name: [] for name in bounds}
    for sides in (6, 12, 24):
        radius = sides * max(spacing)
        exact = {"volume": 4 / 3 * math.pi * radius**3, "surface_area": 4 * math.pi * radius**2,
                 "integral_mean_curvature": 4 * math.pi * radius}
        worst = dict.fromkeys(bounds, 0.0)
        for offset in offsets:
            result = lithokit.minkowski(digitised_ball(radius, spacing, offset), voxel_size=spacing)
            assert result.euler_characteristic == 1
            for name in bounds:
                worst[name] = max(worst[name], abs(getattr(result, name) / exact[name] - 1))
        for name in bounds:
            errors[name].append(worst[name])
    for name, bound in bounds.items():
        assert all(e <= b for e, b in zip(errors[name], bound)), (name, errors[name])
    for name in ("volume", "surface_area"):
        assert errors[name][2] < errors[name][0], (name, errors[name])


def test_one_pixel_and_a_disc_in_two_dimensions():
    pixel = np.zeros((3, 3), bool)
    pixel[1, 1] = True
    result = lithokit.minkowski(pixel)
    assert (result.volume, result.euler_characteristic) == (1, 1)
    assert result.surface_area == pytest.approx(math.pi / 2 * (0.25 * 4 / 2 * 2 + 0.25 * 4 / math.sqrt(2)))
    assert math.isnan(result.integral_mean_curvature) and result.counts.shape == (16,)
    assert list(result.table()["name"]) == ["area", "perimeter", "euler_characteristic"]
    y, x = np.ogrid[:200, :200]
    disc = (y - 99.6) ** 2 + (x - 100.2) ** 2 <= 80**2
    result = lithokit.minkowski(disc)
    assert result.surface_area == pytest.approx(2 * math.pi * 80, rel=2e-3)
    assert result.volume == np.count_nonzero(disc)


@pytest.mark.parametrize("connectivity", [26, 6])
def test_ball_errors_fall_with_resolution(connectivity):
    # Relative errors of V, S and M (4/3 π r³, 4π r², 4π r) at r = 4, 8, 16, 32:
    # each at most the bound, and the finest below both of the two coarsest.
    bounds = {"volume": (0.07, 0.01, 0.003, 0.0006), "surface_area": (0.06, 0.015, 0.005, 0.002),
              "integral_mean_curvature": (0.08, 0.02, 0.008, 0.004)}
    errors = {name: [] for name in bounds}
    for radius in (4, 8, 16, 32):
        result = lithokit.minkowski(ball(radius), connectivity=connectivity)
        assert result.euler_characteristic == 1
        exact = {"volume": 4 / 3 * math.pi * radius**3, "surface_area": 4 * math.pi * radius**2,
                 "integral_mean_curvature": 4 * math.pi * radius}
        for name in bounds:
            errors[name].append(abs(getattr(result, name) / exact[name] - 1))
    for name, bound in bounds.items():
        assert all(e <= b for e, b in zip(errors[name], bound)), (name, errors[name])
        assert errors[name][3] < min(errors[name][:2]), (name, errors[name])


@pytest.mark.parametrize("connectivity", [26, 6])
def test_hollow_ball_and_torus(connectivity):
    n = 48
    z, y, x = np.ogrid[:n, :n, :n]
    r2 = (z - 23.6) ** 2 + (y - 23.3) ** 2 + (x - 23.8) ** 2
    hollow = (r2 <= 20**2) & (r2 > 12**2)
    result = lithokit.minkowski(hollow, connectivity=connectivity)
    assert result.euler_characteristic == 2
    assert result.surface_area == pytest.approx(4 * math.pi * (20**2 + 12**2), rel=0.005)
    # The cavity's wall curves away from the phase: M = 4π (R − r).
    assert result.integral_mean_curvature == pytest.approx(4 * math.pi * (20 - 12), rel=0.02)
    volume_errors = []
    for scale in (1, 2, 4):
        major, minor = 6 * scale, 2.5 * scale
        result = lithokit.minkowski(torus(major, minor), connectivity=connectivity)
        assert result.euler_characteristic == 0
        volume_errors.append(abs(result.volume / (2 * math.pi**2 * major * minor**2) - 1))
        assert result.surface_area == pytest.approx(4 * math.pi**2 * major * minor, rel=0.02)
        # The 13 normals weigh ∫χ dt, 0 along the torus' axis and 4R across it,
        # to 2.5 % below its spherical mean (M = 2π² R) at any resolution.
        assert result.integral_mean_curvature == pytest.approx(2 * math.pi**2 * major * 0.976, rel=0.01)
    assert volume_errors[2] < volume_errors[1] < volume_errors[0]


def test_cube_converges_to_the_crofton_limit_of_an_axis_aligned_cube():
    # Lines along d cross an aligned cube of side L over L² |d|₁/|d|, planes
    # normal to d over a width L |d|₁/|d|: the 13-direction S and M tend to
    # κ = 4/6 · Σ w_d |d|₁/|d| = 0.9266 of 6 L² and 3π L.
    kappa = (3 * AXIS + 6 * FACE * math.sqrt(2) + 4 * BODY * math.sqrt(3)) / 1.5
    errors = []
    for side in (4, 8, 16, 32):
        image = np.zeros((side + 2,) * 3, np.uint8)
        image[1:-1, 1:-1, 1:-1] = 1
        result = lithokit.minkowski(image)
        assert (result.volume, result.euler_characteristic) == (side**3, 1)
        errors.append((abs(result.surface_area / (kappa * 6 * side**2) - 1),
                       abs(result.integral_mean_curvature / (kappa * 3 * math.pi * side) - 1)))
    assert all(later < earlier for (later, earlier) in zip(errors[1:], errors[:-1]) for later, earlier in
               zip(later, earlier)), errors
    assert max(errors[-1]) < 0.05


def boolean_balls(size, radius, fraction, seed):
    """Union of balls of one radius, centres a Poisson process of intensity
    λ = -ln(1 - fraction) / (4/3 π r³), over a region larger than the image
    by the radius on every side."""
    rng = np.random.default_rng(seed)
    intensity = -math.log(1 - fraction) / (4 / 3 * math.pi * radius**3)
    centres = rng.uniform(-radius, size + radius, (rng.poisson(intensity * (size + 2 * radius) ** 3), 3))
    image = np.zeros((size,) * 3, bool)
    reach = int(math.ceil(radius))
    for centre in centres:
        first = np.maximum(np.floor(centre).astype(int) - reach, 0)
        stop = np.minimum(np.floor(centre).astype(int) + reach + 1, size)
        if np.any(first >= stop):
            continue
        axes = [np.arange(a, b) - c for a, b, c in zip(first, stop, centre)]
        distance = axes[0][:, None, None] ** 2 + axes[1][None, :, None] ** 2 + axes[2][None, None, :] ** 2
        image[tuple(slice(a, b) for a, b in zip(first, stop))] |= distance <= radius * radius
    return image, intensity


def test_boolean_model_against_miles_formulas():
    # q = exp(-λ V̄); V_V = 1 - q, S_V = λ S̄ q, M_V = (λ M̄ - π²/32 λ² S̄²) q,
    # χ_V = (λ - λ² M̄ S̄ / 4π + π/384 λ³ S̄³) q, with V̄, S̄, M̄ = 4/3 π r³,
    # 4π r², 4π r. Mean of four realisations, 224³ windows, r = 10, a dilute
    # model (V_V = 0.05) where digitisation, which merges balls less than a
    # voxel apart, moves M_V and χ_V least; tolerances: a few standard
    # deviations of the realisations (V_V, S_V) plus the digitisation's
    # measured shift (M_V about -4 %, χ_V about -9 % with 6-connectivity).
    radius, fraction = 10.0, 0.05
    v, s, m = 4 / 3 * math.pi * radius**3, 4 * math.pi * radius**2, 4 * math.pi * radius
    measured = []
    for seed in range(4):
        image, intensity = boolean_balls(224, radius, fraction, seed)
        result = lithokit.minkowski(image, boundary="window", connectivity=6)
        measured.append((result.V_V, result.S_V, result.M_V, result.chi_V))
    lam = intensity
    q = math.exp(-lam * v)
    miles = (
        1 - q,
        lam * s * q,
        (lam * m - math.pi**2 / 32 * lam**2 * s**2) * q,
        (lam - lam**2 * m * s / (4 * math.pi) + math.pi / 384 * lam**3 * s**3) * q,
    )
    mean = np.mean(measured, axis=0)
    np.testing.assert_allclose(mean[:2], miles[:2], rtol=0.06)
    assert mean[2] == pytest.approx(miles[2] * 0.96, rel=0.06)
    assert mean[3] == pytest.approx(miles[3] * 0.91, rel=0.08)


def test_quantimpy_normalisation():
    # quantimpy's functionals of the same cells as boundary="window":
    # (V, S / 8, M / (2π²), 3χ / (4π)), its own surface and curvature weights.
    try:
        from quantimpy import minkowski as quantimpy_minkowski
    except Exception as error:  # its wheels are built for one NumPy ABI only
        pytest.skip(f"quantimpy not importable: {error}")
    image = ball(14)
    ours = lithokit.minkowski(image, boundary="window")
    theirs = quantimpy_minkowski.functionals(image)
    assert theirs[0] == pytest.approx(ours.volume, rel=1e-9)
    assert theirs[1] == pytest.approx(ours.surface_area / 8, rel=0.02)
    assert theirs[2] == pytest.approx(ours.integral_mean_curvature / (2 * math.pi**2), rel=0.03)
    assert theirs[3] == pytest.approx(3 * ours.euler_characteristic / (4 * math.pi), rel=1e-9)


def test_boundary_conventions_and_voxel_size():
    full = np.ones((5, 6, 7), np.uint8)
    closed = lithokit.minkowski(full, voxel_size=2.0)
    window = lithokit.minkowski(full, voxel_size=[2, 2, 2], boundary="window")
    assert (closed.volume, closed.euler_characteristic, closed.V_V) == (210 * 8.0, 1, 1)
    assert (window.V_V, window.S_V, window.M_V, window.chi_V) == (1, 0, 0, 0)
    assert window.cells == 4 * 5 * 6 and window.sample_volume == 120 * 8.0
    image = ball(6)
    one, two = lithokit.minkowski(image), lithokit.minkowski(image, voxel_size=2.0)
    assert two.volume == 8 * one.volume and two.surface_area == 4 * one.surface_area
    assert two.integral_mean_curvature == 2 * one.integral_mean_curvature
    assert two.euler_characteristic == one.euler_characteristic and two.S_V == one.S_V / 2


def test_mask_counts_cells_inside_it_and_densities_per_its_volume():
    labels = RNG.integers(0, 2, (10, 12, 14)).astype(np.uint8)
    mask = np.zeros(labels.shape, bool)
    mask[2:8, 1:11, 3:13] = True
    crop = (slice(2, 8), slice(1, 11), slice(3, 13))
    windowed = lithokit.minkowski(labels, mask=mask, boundary="window")
    np.testing.assert_array_equal(windowed.counts, lithokit.minkowski(labels[crop], boundary="window").counts)
    closed = lithokit.minkowski(labels, mask=mask)
    cropped = lithokit.minkowski(labels[crop])
    assert closed.euler_characteristic == cropped.euler_characteristic
    assert closed.S_V == cropped.S_V and closed.sample_volume == mask.sum()


def test_phase_absent_warns_and_arguments_are_refused():
    image = np.zeros((4, 5, 6), np.uint8)
    with pytest.warns(RuntimeWarning, match="phase 7 does not occur"):
        assert lithokit.minkowski(image, 7).volume == 0
    with pytest.warns(RuntimeWarning, match="phase 300"):
        lithokit.minkowski(image, 300)
    cases = [
        (dict(image=image.astype(float)), TypeError, "image"),
        (dict(boundary="padded"), ValueError, "boundary"),
        (dict(connectivity=8), ValueError, "connectivity"),
        (dict(connectivity=6.0), TypeError, "connectivity"),
        (dict(voxel_size=(1, 2)), ValueError, "voxel_size"),
        (dict(voxel_size=(1, 0, 2)), ValueError, "voxel_size"),
        (dict(voxel_size=-1), ValueError, "voxel_size"),
        (dict(voxel_size="1"), TypeError, "voxel_size"),
        (dict(mask=np.ones((4, 5), bool)), ValueError, "mask"),
        (dict(mask=np.ones((4, 5, 6), np.float32)), TypeError, "mask"),
        (dict(phase=1.5), TypeError, "phase"),
        (dict(phase=[]), ValueError, "phase"),
        (dict(threads=-1), ValueError, "threads"),
        (dict(image=np.zeros((2, 2, 2, 2), np.uint8)), ValueError, "image"),
    ]
    for arguments, error, name in cases:
        arguments = {"image": np.ones((4, 5, 6), np.uint8), **arguments}
        with pytest.raises(error, match=name):
            lithokit.minkowski(arguments.pop("image"), **arguments)
    with pytest.raises(ValueError, match="connectivity"):
        lithokit.minkowski(np.ones((4, 5), np.uint8), connectivity=26)
    for arguments, error, name in [((0,), ValueError, "step"), ((1.5,), TypeError, "step")]:
        with pytest.raises(error, match=name):
            lithokit.minkowski_map(np.ones((4, 5, 6), np.uint8), 2, *arguments)
    with pytest.raises(ValueError, match="half_size"):
        lithokit.minkowski_map(np.ones((4, 5, 6), np.uint8), -1)


def crop_densities(image, mask, centre, half_size, connectivity, spacing=1.0):
    region = tuple(slice(max(0, c - half_size), c + half_size + 1) for c in centre)
    cells = int(np.prod([max(0, len(range(*r.indices(n))) - 1) for r, n in zip(region, image.shape)]))
    inner = None if mask is None else mask[region]
    if cells == 0 or (inner is not None and brute_counts(image[region], [1], inner, "window").sum() == 0):
        return None
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return lithokit.minkowski(image[region], mask=inner, boundary="window", connectivity=connectivity,
                                  voxel_size=spacing)


@pytest.mark.parametrize(
    "shape, half_size, step, masked, spacing",
    [((9, 10, 11), 2, 1, False, 1.0), ((9, 10, 11), 3, 2, True, 1.0), ((12, 8, 7), 1, 3, False, 1.0),
     ((6, 7, 8), 20, 4, True, 1.0), ((6, 7, 8), 0, 1, False, 1.0), ((23, 19), 3, 2, True, 1.0),
     ((23, 19), 30, 5, False, 1.0), ((9, 10, 11), 2, 2, True, (1.0, 0.7, 0.4)), ((23, 19), 3, 1, False, (0.5, 2.0))],
)
def test_map_equals_window_measurement_of_each_crop(shape, half_size, step, masked, spacing):
    image = (RNG.random(shape) < 0.45).astype(np.uint8)
    mask = RNG.random(shape) < 0.9 if masked else None
    connectivity = 6 if len(shape) == 3 else 4
    # Two threads: a 3-D map in chunks of output planes, one thread each; every
    # core: planes shared by the team where there are fewer planes than threads.
    maps = lithokit.minkowski_map(image, half_size, step, mask=mask, connectivity=connectivity, voxel_size=spacing,
                                  threads=2)
    names = ["V_V", "S_V", "chi_V"] + (["M_V"] if len(shape) == 3 else [])
    for team in (1, 0):
        other = lithokit.minkowski_map(image, half_size, step, mask=mask, connectivity=connectivity,
                                       voxel_size=spacing, threads=team)
        for name in names:
            np.testing.assert_array_equal(getattr(other, name), getattr(maps, name))
    assert maps.V_V.shape == tuple(-(-n // step) for n in shape)
    if len(shape) == 2:
        assert maps.M_V is None
    for index in np.ndindex(maps.V_V.shape):
        expected = crop_densities(image, mask, [i * step for i in index], half_size, connectivity, spacing)
        for name in names:
            value = getattr(maps, name)[index]
            if expected is None:
                assert math.isnan(value), (index, name)
            else:
                assert value == getattr(expected, name), (index, name)


def test_map_of_a_uniform_field_and_its_plot_and_save(tmp_path):
    image, _ = boolean_balls(48, 5.0, 0.3, seed=1)
    maps = lithokit.minkowski_map(image, 47)
    whole = lithokit.minkowski(image, boundary="window")
    # Every window reaches past the image: each is the whole image.
    for name in ("V_V", "S_V", "M_V", "chi_V"):
        assert np.all(getattr(maps, name) == getattr(whole, name))
    maps.save(tmp_path / "maps.npz")
    with np.load(tmp_path / "maps.npz") as saved:
        np.testing.assert_array_equal(saved["S_V"], maps.S_V)
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    assert maps.plot(field="chi_V") is not None and whole.plot() is not None
    whole.to_csv(tmp_path / "functionals.csv")
    assert (tmp_path / "functionals.csv").read_text().splitlines()[1].startswith("volume,")


def test_map_table_and_plot_carry_scan_coordinates(tmp_path):
    image = (RNG.random((7, 9, 10)) < 0.5).astype(np.uint8)
    maps = lithokit.minkowski_map(image, 2, 3, voxel_size=(2.0, 0.5, 0.25))
    table = maps.table()
    assert list(table) == ["z", "y", "x", "V_V", "S_V", "M_V", "chi_V"]
    z, y, x = np.meshgrid(np.arange(3) * 6.0, np.arange(3) * 1.5, np.arange(4) * 0.75, indexing="ij")
    for axis, expected in zip("zyx", (z, y, x)):
        np.testing.assert_array_equal(table[axis], expected.reshape(-1))
    np.testing.assert_array_equal(table["S_V"], maps.S_V.reshape(-1))
    maps.to_csv(tmp_path / "maps.csv")
    written = np.genfromtxt(tmp_path / "maps.csv", delimiter=",", names=True)
    for name in table:
        np.testing.assert_array_equal(written[name], table[name])
    flat = lithokit.minkowski_map(image[3], 2, 3, voxel_size=(0.5, 0.25)).table()
    assert list(flat) == ["y", "x", "V_V", "S_V", "chi_V"]
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, ax = plt.subplots()
    assert maps.plot(ax, field="chi_V", plane=2) is ax
    assert ax.images[0].get_extent() == [-0.375, 2.625, 3.75, -0.75]
    np.testing.assert_array_equal(ax.images[0].get_array(), maps.chi_V[2])
    assert ax.get_xlabel() == "x (voxel_size units)" and "z = 12" in ax.get_title()
    with pytest.raises(ValueError, match="field"):
        maps.plot(ax, field="volume")
    with pytest.raises(ValueError, match="plane"):
        maps.plot(ax, plane=3)
    plt.close(figure)


CHUNKINGS = [(5, 6, 4), (1, 50, 50), (13, 3, 27), (50, 50, 50)]


@pytest.mark.parametrize("chunks", CHUNKINGS)
@pytest.mark.parametrize("boundary", ["closed", "window"])
def test_dask_counts_equal_memory(chunks, boundary):
    da = pytest.importorskip("dask.array")
    labels = RNG.integers(0, 3, (13, 14, 27)).astype(np.int16)
    mask = RNG.random(labels.shape) < 0.85
    for phase, masked, spacing in ((1, None, 1.0), ((1, 2), mask, (1.0, 0.5, 2.0))):
        ours = lithokit.minkowski(
            da.from_array(labels, chunks=chunks), phase, mask=masked, boundary=boundary, connectivity=6,
            voxel_size=spacing,
        )
        expected = lithokit.minkowski(labels, phase, mask=masked, boundary=boundary, connectivity=6,
                                      voxel_size=spacing)
        np.testing.assert_array_equal(ours.counts, expected.counts)
        for name in ("volume", "S_V", "M_V", "chi_V", "cells", "sample_volume"):
            assert getattr(ours, name) == getattr(expected, name)


@pytest.mark.parametrize("chunks", [(7, 8), (1, 30), (40, 40)])
def test_dask_two_dimensional_counts_and_dask_mask(chunks):
    da = pytest.importorskip("dask.array")
    labels = (RNG.random((23, 29)) < 0.5).astype(np.uint8)
    mask = RNG.random(labels.shape) < 0.9
    ours = lithokit.minkowski(da.from_array(labels, chunks=chunks), mask=da.from_array(mask, chunks=(5, 5)),
                              boundary="window")
    expected = lithokit.minkowski(labels, mask=mask, boundary="window")
    np.testing.assert_array_equal(ours.counts, expected.counts)
    assert ours.S_V == expected.S_V


@pytest.mark.parametrize("chunks, half_size, step, spacing", [((5, 6, 4), 2, 1, 1.0), ((7, 7, 7), 3, 2, 1.0),
                                                             ((4, 20, 9), 1, 3, 1.0), ((7, 5, 6), 2, 2, (0.5, 1, 3))])
def test_dask_map_equals_memory(chunks, half_size, step, spacing):
    da = pytest.importorskip("dask.array")
    image = (RNG.random((14, 15, 16)) < 0.4).astype(np.uint8)
    mask = RNG.random(image.shape) < 0.9
    ours = lithokit.minkowski_map(da.from_array(image, chunks=chunks), half_size, step, mask=mask, voxel_size=spacing)
    expected = lithokit.minkowski_map(image, half_size, step, mask=mask, voxel_size=spacing)
    for name in ("V_V", "S_V", "M_V", "chi_V"):
        np.testing.assert_array_equal(getattr(ours, name).compute(), getattr(expected, name))


@pytest.fixture(scope="module")
def cell_driver():
    from lithodev import drivers

    reason = drivers.missing("cellCountsCheck")
    if reason:
        pytest.skip(reason)
    import ctypes

    library = drivers.library("cellCountsCheck")
    i64 = ctypes.c_int64
    library.cellCountsAtLevel.argtypes = [ctypes.c_void_p, i64, i64, i64, ctypes.c_void_p, ctypes.c_uint8,
                                          ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    library.cellCountsAtLevel.restype = ctypes.c_int
    return library


# Rows shorter than one group of eight, with tails after groups of 8 and 32,
# long rows; dense, sparse and uniform slabs; one plane; a mask.
@pytest.mark.parametrize(
    "shape, density, masked",
    [((4, 5, 7), 0.5, False), ((6, 9, 33), 0.5, True), ((5, 8, 72), 0.1, False), ((3, 70, 129), 0.9, False),
     ((40, 35, 300), 0.5, True), ((1, 3, 40), 0.5, False)],
)
def test_every_kernel_level_gives_the_brute_force_counts(cell_driver, shape, density, masked):
    from lithodev.drivers import KERNEL_LEVELS, UNEXECUTABLE

    image = (RNG.random(shape) < density).astype(np.uint8)
    image[: shape[0] // 2, : shape[1] // 2] = 1
    mask = (RNG.random(shape) < 0.9).astype(np.uint8) if masked else None
    ran = 0
    for closed in (1, 0):
        expected = brute_counts(image, [1], None if mask is None else mask.astype(bool),
                                "closed" if closed else "window")
        for level in KERNEL_LEVELS.values():
            for team in (1, 3):
                counts = np.zeros(256, np.int64)
                status = cell_driver.cellCountsAtLevel(
                    image.ctypes.data, *shape, None if mask is None else mask.ctypes.data, 1, closed, team, level,
                    counts.ctypes.data,
                )
                if status == UNEXECUTABLE:
                    continue
                assert status == 0
                np.testing.assert_array_equal(counts, expected, err_msg=f"level {level}, team {team}")
                ran += 1
    assert ran >= 4
