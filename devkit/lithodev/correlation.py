"""The two-point correlation's shells as the module forms them, and its
strongest FFT peer: the same shell table by float64 FFT correlation."""

import math

import numpy as np


def offsetLengths(sums):
    """float32 of the libm pow(s, 0.5), elementwise, as the module computes it."""
    sums = np.asarray(sums, dtype=np.int64)
    table = {int(s): np.float32(math.pow(float(s), 0.5)) for s in np.unique(sums)}
    return np.vectorize(lambda s: table[int(s)], otypes=[np.float32])(sums)


def shellGeometry(rowCount):
    """(radius, shells, dz, dy, dx, shell) of a table of rowCount shells in a
    field longer than twice the radius on every axis: the search radius, the
    shell lengths, and the offsets of the kernel with the shell of each."""
    radius = math.isqrt(rowCount) + 1
    while True:
        d = np.arange(-radius, radius + 1)
        dz, dy, dx = [a.ravel() for a in np.meshgrid(d, d, d, indexing="ij")]
        lengths = offsetLengths(dz * dz + dy * dy + dx * dx)
        shells = np.unique(lengths[lengths <= np.float32(radius)])
        if shells.size > rowCount:
            shell = np.searchsorted(shells, lengths)
            keep = (lengths <= np.float32(radius)) & (shell < rowCount)
            return radius, shells[:rowCount], dz[keep], dy[keep], dx[keep], shell[keep]
        radius += 1


def fftShellSums(field, radius, dz, dy, dx, shell, shellCount):
    """Sums over the centres (every voxel at least `radius` from each border)
    of centre × partner per shell, by float64 FFT correlation with scipy.fft
    on all workers: the strongest FFT form here, with no padding since a
    centre's partners never leave the field. (dz, dy, dx, shell) list the
    kernel's offsets and their shells."""
    import scipy.fft

    values = field.astype(np.float64)
    centres = np.zeros_like(values)
    inner = tuple(slice(radius, n - radius) for n in field.shape)
    centres[inner] = values[inner]
    spectrum = scipy.fft.rfftn(values, workers=-1) * np.conj(scipy.fft.rfftn(centres, workers=-1))
    correlation = scipy.fft.irfftn(spectrum, s=field.shape, workers=-1)
    Z, Y, X = field.shape
    return np.bincount(shell, weights=correlation[dz % Z, dy % Y, dx % X], minlength=shellCount)


def fftCorrelationTable(field, rowCount, geometry=None):
    """The module's table (shell length, mean product) of a field longer than
    twice the search radius on every axis, by `fftShellSums`; the mean
    divides by the pair count rounded to float32, as the module does.
    `geometry` is `shellGeometry(rowCount)`, when the caller has it."""
    radius, shells, dz, dy, dx, shell = geometry or shellGeometry(rowCount)
    sums = fftShellSums(field, radius, dz, dy, dx, shell, rowCount)
    centreCount = np.prod([n - 2 * radius for n in field.shape])
    counts = (np.bincount(shell, minlength=rowCount) * centreCount).astype(np.float32).astype(np.float64)
    return np.column_stack([shells.astype(np.float64), sums / counts])
