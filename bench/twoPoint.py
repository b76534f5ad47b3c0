"""Side-by-side timings of lithokit's two-point statistics on one 256³ image.

Compared, in one run, on the same Boolean model of spheres (pores outside
them, porosity about 0.4), with and without a cylindrical mask:
  * two_point_probability (radial, to max_distance 10 and 35) against the
    float64 FFT (scipy.fft, all workers) of the same all-pairs counts: two
    autocorrelations, of the mask and of phase ∧ mask, each axis padded by
    the largest lag only, rounded to integers and binned by exact shell (the
    FFT's counts are checked to be lithokit's to the last pair);
  * two_point_probability at large radii, where it counts by exact
    number-theoretic transforms: radial to max_distance 128 without a mask
    against porespy's two_point_correlation at its default bins, and to 60
    with the mask against the masked scipy.fft estimator of three transforms
    (complex transforms of phase ∧ mask and of the mask, one inverse of
    |P|² + i|M|²: both correlations at once), its counts checked to be
    lithokit's; peak extra memory of each in a fresh process;
  * two_point_probability along axes 0 and 2 against porespy's
    two_point_correlation;
  * lineal_path against porespy's distance_transform_lin +
    lineal_path_distribution, and chord_lengths against porespy's
    apply_chords + chord_length_distribution (axes 0 and 2).

Every case is timed with lithodev's side-by-side timer: a warm-up call, then
rounds in shuffled order; minimum and median are reported, and the ratio
peer / lithokit (above 1: lithokit faster).

    python bench/twoPoint.py [--size N] [--rounds K] [--sections large,radial,axes]
"""

import argparse
import math
import os
import pathlib
import textwrap

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.fft  # noqa: E402
import scipy.ndimage  # noqa: E402
from lithodev.memory import childReport  # noqa: E402
from lithodev.timing import sideBySide  # noqa: E402

import lithokit  # noqa: E402


def boolean_spheres(size, radius, porosity, seed=0):
    """uint8 image, 1 in the pores (outside every sphere), 0 in the grains."""
    rng = np.random.default_rng(seed)
    density = -math.log(porosity) / (4.0 / 3.0 * math.pi * radius**3)
    count = rng.poisson(density * size**3)
    centres = np.zeros((size,) * 3, bool)
    points = rng.integers(0, size, (count, 3))
    centres[tuple(points.T)] = True
    distance = scipy.ndimage.distance_transform_edt(~centres)
    return (distance > radius).astype(np.uint8)


def cylinder(shape):
    y, x = np.ogrid[: shape[1], : shape[2]]
    disc = (y - (shape[1] - 1) / 2) ** 2 + (x - (shape[2] - 1) / 2) ** 2 <= (0.45 * shape[1]) ** 2
    return np.broadcast_to(disc, shape).copy()


def shell_geometry(max_distance, shape):
    """Per offset of the lag cube (wrapped like an FFT result), its shell
    index (−1 beyond max_distance), and the shell lengths."""
    reach = int(max_distance)
    lags = [np.r_[0 : reach + 1, -reach:0] for _ in shape]
    dz, dy, dx = np.meshgrid(*lags, indexing="ij")
    sums = (dz * dz + dy * dy + dx * dx).ravel()
    lengths = np.sqrt(sums.astype(np.float64)).astype(np.float32)
    inside = lengths.astype(np.float64) <= max_distance
    shells = np.unique(lengths[inside])
    index = np.where(inside, np.searchsorted(shells, lengths), -1)
    return index, shells


def fft_pair_counts(indicators, max_distance, geometry):
    """All-pairs counts per shell of each indicator by float64 FFT."""
    index, shells = geometry
    reach = int(max_distance)
    keep = index >= 0
    results = []
    for indicator in indicators:
        values = indicator.astype(np.float64)
        shape = [scipy.fft.next_fast_len(n + reach, real=True) for n in values.shape]
        spectrum = scipy.fft.rfftn(values, s=shape, workers=-1)
        np.multiply(spectrum, spectrum.conj(), out=spectrum)
        correlation = scipy.fft.irfftn(spectrum, s=shape, workers=-1)
        cube = correlation[np.ix_(*[np.r_[0 : reach + 1, n - reach : n] for n in shape])]
        counts = np.rint(cube.ravel()[keep])
        results.append(np.bincount(index[keep], weights=counts, minlength=shells.size).astype(np.int64))
    return results


def masked_fft_pair_counts(phase, mask, max_distance, geometry):
    """(phase pairs, pairs) per shell by the masked float64 FFT estimator of
    three transforms: P and M of phase ∧ mask and of the mask, then one
    inverse of |P|² + i·|M|², whose real and imaginary parts are the two
    autocorrelations."""
    index, shells = geometry
    reach = int(max_distance)
    keep = index >= 0
    shape = [scipy.fft.next_fast_len(n + reach) for n in phase.shape]
    p = scipy.fft.fftn(phase.astype(np.complex128), s=shape, workers=-1)
    m = scipy.fft.fftn(mask.astype(np.complex128), s=shape, workers=-1)
    np.multiply(p, p.conj(), out=p)
    np.multiply(m, m.conj(), out=m)
    p += 1j * m
    del m
    correlation = scipy.fft.ifftn(p, workers=-1, overwrite_x=True)
    cube = correlation[np.ix_(*[np.r_[0 : reach + 1, n - reach : n] for n in shape])].ravel()[keep]
    return [np.bincount(index[keep], weights=np.rint(part), minlength=shells.size).astype(np.int64)
            for part in (cube.real, cube.imag)]


MEMORY_CASE = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from twoPoint import boolean_spheres, cylinder, masked_fft_pair_counts, shell_geometry
    from lithodev.memory import resetPeak, resident
    import lithokit

    size, call = int(sys.argv[2]), sys.argv[3]
    image = boolean_spheres(size, radius=6.0, porosity=0.4)
    mask = cylinder(image.shape)
    geometry = shell_geometry(60, image.shape)
    phase = (image == 1) & mask
    if call == "porespy":
        import porespy
        pores = image.astype(bool)
    calls = {
        "lithokit, r 128": lambda: lithokit.two_point_probability(image, 1, 128),
        "porespy": lambda: porespy.metrics.two_point_correlation(pores),
        "lithokit, mask, r 60": lambda: lithokit.two_point_probability(image, 1, 60, mask=mask),
        "FFT, mask, r 60": lambda: masked_fft_pair_counts(phase, mask, 60, geometry),
    }
    before = resident()
    resetPeak()
    calls[call]()
    print(json.dumps({"extra": resident("VmHWM") - before}))
    """
)


def large_radii(image, mask, size, rounds):
    """Radial S2 where the transforms count: to 128 unmasked against porespy,
    to 60 masked against the three-transform FFT."""
    import porespy

    pores = image.astype(bool)
    geometry = shell_geometry(60, image.shape)
    phase = (image == 1) & mask
    ours = lithokit.two_point_probability(image, 1, 60, mask=mask)
    fft_phase, fft_pairs = masked_fft_pair_counts(phase, mask, 60, geometry)
    assert np.array_equal(ours.phase_pairs, fft_phase) and np.array_equal(ours.pairs, fft_pairs)
    timings = sideBySide(
        {
            "lithokit, no mask, r 128": lambda: lithokit.two_point_probability(image, 1, 128),
            "porespy two_point_correlation (default bins)": lambda: porespy.metrics.two_point_correlation(pores),
            "lithokit, mask, r 60": lambda: lithokit.two_point_probability(image, 1, 60, mask=mask),
            "FFT float64, mask, r 60 (3 transforms)": lambda: masked_fft_pair_counts(phase, mask, 60, geometry),
        },
        rounds=rounds,
    )
    report("radial S2 at large radii (transform path)", timings, "lithokit, no mask, r 128")
    for peer, ours in [("porespy two_point_correlation (default bins)", "lithokit, no mask, r 128"),
                       ("FFT float64, mask, r 60 (3 transforms)", "lithokit, mask, r 60")]:
        print(f"- {peer} / {ours}: {timings.ratio(peer, ours):.1f}× (minima), "
              f"{timings.ratio(peer, ours, 'median'):.1f}× (medians)")
    here = pathlib.Path(__file__).resolve().parent
    print("\n| call | peak extra (MiB) |\n|---|---:|")
    for call in ("lithokit, r 128", "porespy", "lithokit, mask, r 60", "FFT, mask, r 60"):
        extra = childReport(MEMORY_CASE, str(here), str(size), call, cwd=here)["extra"]
        print(f"| {call} | {extra / 2**20:.0f} |")
    print(f"(the image as float32: {image.size * 4 / 2**20:.0f} MiB)")


def porespy_cases(image, axis):
    import porespy

    pores = image.astype(bool)

    def s2():
        return porespy.metrics.two_point_correlation(pores)

    def lineal():
        path = porespy.filters.distance_transform_lin(pores, axis=axis, mode="forward")
        return porespy.metrics.lineal_path_distribution(path, bins=64)

    def chords():
        return porespy.metrics.chord_length_distribution(porespy.filters.apply_chords(pores, axis=axis), bins=64)

    return s2, lineal, chords


def report(title, timings, reference):
    print(f"\n### {title}\n")
    print(timings.table(reference=reference))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sections", default="large,radial,axes",
                        help="comma-separated: large (transform path), radial (r 10, 35), axes (porespy per axis)")
    arguments = parser.parse_args()
    sections = arguments.sections.split(",")
    size, rounds = arguments.size, arguments.rounds
    image = boolean_spheres(size, radius=6.0, porosity=0.4)
    mask = cylinder(image.shape)
    print(f"image {image.shape} uint8, porosity {image.mean():.3f}; mask: cylinder of radius {0.45 * size:g}")

    print(f"load: {os.getloadavg()[0]:.1f} (1-minute average) on {os.cpu_count()} cores")
    if "large" in sections:
        large_radii(image, mask, size, rounds)
        print(f"load: {os.getloadavg()[0]:.1f}")

    for max_distance in (10, 35) if "radial" in sections else ():
        geometry = shell_geometry(max_distance, image.shape)
        phase = (image == 1) & mask
        ours = lithokit.two_point_probability(image, 1, max_distance, mask=mask)
        fft_phase, fft_pairs = fft_pair_counts([phase, mask], max_distance, geometry)
        assert np.array_equal(ours.phase_pairs, fft_phase) and np.array_equal(ours.pairs, fft_pairs)
        timings = sideBySide(
            {
                "lithokit, mask": lambda: lithokit.two_point_probability(image, 1, max_distance, mask=mask),
                "FFT float64, mask (2 transforms)": lambda: fft_pair_counts(
                    [(image == 1) & mask, mask], max_distance, geometry
                ),
                "lithokit, no mask": lambda: lithokit.two_point_probability(image, 1, max_distance),
                "FFT float64, no mask (1 transform)": lambda: fft_pair_counts([image == 1], max_distance, geometry),
            },
            rounds=rounds,
        )
        report(f"radial S2 to max_distance {max_distance}", timings, "lithokit, mask")
        for peer, ours in [("FFT float64, mask (2 transforms)", "lithokit, mask"),
                           ("FFT float64, no mask (1 transform)", "lithokit, no mask")]:
            print(f"- {peer} / {ours}: {timings.ratio(peer, ours):.1f}× (minima), "
                  f"{timings.ratio(peer, ours, 'median'):.1f}× (medians)")

    print(f"load: {os.getloadavg()[0]:.1f}")
    for axis in (0, 2) if "axes" in sections else ():
        s2, lineal, chords = porespy_cases(image, axis)
        reach = size // 2 - 1
        timings = sideBySide(
            {
                "lithokit S2 along axis": lambda: lithokit.two_point_probability(image, 1, reach, axis=axis),
                "porespy two_point_correlation": s2,
                "lithokit lineal_path": lambda: lithokit.lineal_path(image, 1, axis, reach),
                "porespy lineal path": lineal,
                "lithokit chord_lengths": lambda: lithokit.chord_lengths(image, 1, axis),
                "porespy chords": chords,
            },
            rounds=rounds,
        )
        report(f"axis {axis}: S2 to {reach}, lineal path to {reach}, chords", timings, "lithokit S2 along axis")
        for ours, peer in [
            ("lithokit S2 along axis", "porespy two_point_correlation"),
            ("lithokit lineal_path", "porespy lineal path"),
            ("lithokit chord_lengths", "porespy chords"),
        ]:
            print(f"- {peer} / {ours}: {timings.ratio(peer, ours):.1f}× (minima), "
                  f"{timings.ratio(peer, ours, 'median'):.1f}× (medians)")


if __name__ == "__main__":
    main()
