"""Local porosity, two-point correlation and mesh curvatures for 3-D images and meshes.

Type information for the compiled module ``lithoscope``. The module's own
docstrings show only the automatic parameter names ``arg0`` … ``arg3``; the
names here are the ones the documentation uses. Every argument is
positional only. Images, fields and point coordinates are ordered
(z, y, x): first, second and third array axis, the last one contiguous.
"""

from typing import Any, Sequence, SupportsFloat, SupportsIndex, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

_FaceTable = Union[Sequence[Sequence[SupportsIndex]], NDArray[np.integer[Any]]]
_VertexTable = Union[Sequence[Sequence[SupportsFloat]], NDArray[Union[np.floating[Any], np.integer[Any]]]]
_Count = Union[int, np.integer[Any]]

def porosityFieldBinary(
    image: ArrayLike,
    points: ArrayLike,
    halfSizes: ArrayLike,
    porosity: NDArray[np.float32],
    /,
) -> None:
    """Clamped local mean of an 8-bit image in a cube around each point.

    For point i the cube of side ``2 * halfSizes[i] + 1`` centred on
    ``points[i]`` is clipped to the image, and ``porosity[i]`` receives the
    mean of its voxels: values above 100 count as 100, voxels of 255 are
    ignored (neither summed nor counted). With pore = 100 and grain = 0 the
    result is the porosity in percent.

    Parameters
    ----------
    image : array_like, shape (Z, Y, X)
        Voxel values, cast to uint8 as NumPy casts (``astype(np.uint8)``).
        A uint8 C-contiguous array is read in place; anything else is copied.
    points : array_like, shape (N, 3)
        Centre voxel of each window as (z, y, x), cast to int32 as NumPy
        casts: the cast narrows, so int64 coordinates beyond the int32 range
        wrap (2**32 + 1 becomes 1, 2**31 becomes -2**31). Coordinates inside
        the int32 range may lie outside the image; only the part of the cube
        that overlaps it counts.
    halfSizes : array_like, at least N entries
        Half side r of each cube (side 2r + 1, in voxels), cast to int32;
        entries from N on are ignored. A negative half-size gives an empty
        window.
    porosity : ndarray of float32
        Receives the results: a writable float32 ndarray in native byte
        order holding at least N elements. Elements 0 … N - 1 in row-major
        order are written (a strided view or an (N, 1) array is fine); the
        rest keep their values.

    Returns
    -------
    None
        The results are in ``porosity``.

    Raises
    ------
    TypeError
        ``porosity`` is not a float32 ndarray in native byte order (a list,
        float64 or byte-swapped array is refused rather than filled in a
        temporary copy); an input NumPy cannot cast; a wrong number of
        arguments or any keyword argument. The message is pybind11's
        "incompatible function arguments" listing the one signature.
    ValueError
        ``image`` not 3-D, ``points`` not of shape (N, 3), ``halfSizes`` or
        ``porosity`` with fewer than N elements, or ``porosity`` read-only.
        The message names the argument and its shape; nothing is written.
    KeyboardInterrupt
        Ctrl-C (or any signal handler that raises) during a long call: the
        call stops within about 50 ms and writes nothing.
    MemoryError
        Memory ran out, also while NumPy cast an input.

    Notes
    -----
    - The mean is ``float32(sum) / float32(count)`` in single precision; the
      sum is exact as an integer before it is rounded.
    - A window that is empty after clipping, or holds only 255 voxels, gives
      NaN. An image stored as 0/255 (a common mask convention) therefore
      gives 0 or NaN, never a porosity: map pore voxels to 100 first.
    - Each point is independent of the others, so the results do not depend
      on the order of the points or on how many threads compute them.
    - Index arithmetic is 64-bit: images beyond 2**31 voxels are handled.

    Examples
    --------
    >>> image = np.zeros((32, 32, 32), np.uint8); image[:16] = 100
    >>> porosity = np.empty(2, np.float32)
    >>> porosityFieldBinary(image, [[8, 16, 16], [16, 16, 16]], [4, 4], porosity)
    >>> porosity
    array([100.      ,  44.444443], dtype=float32)
    """

def computeCorrelationFunction(
    field: ArrayLike,
    output: NDArray[np.float64],
    step: _Count,
    threadCount: _Count,
    /,
) -> None:
    """Radial two-point autocorrelation of a 3-D field, per exact distance shell.

    Every integer offset (dz, dy, dx) belongs to the shell of its length
    ``float32(sqrt(dz**2 + dy**2 + dx**2))``; two offsets share a shell when
    these float32 lengths are equal. Row j of ``output`` receives the j-th
    smallest length and the mean of ``field[c] * field[c + offset]`` over all
    centres c and all offsets of that shell.

    Parameters
    ----------
    field : array_like, shape (Z, Y, X)
        Values, cast to float32 as NumPy casts. No axis may be empty.
    output : ndarray of float64, shape (N, 2)
        Receives N rows (distance in voxels, mean product): a writable
        float64 ndarray in native byte order, any strides. It is written only
        when the call succeeds.
    step : int
        Spacing of the centres on every axis, 1 … 2**32 - 1 (1: every voxel).
    threadCount : int
        Threads to use, 0 … 2**32 - 1. 0 leaves the number to OpenMP
        (``OMP_NUM_THREADS`` is honoured); counts above the number of
        processors are capped.

    Returns
    -------
    None
        The table is in ``output``.

    Raises
    ------
    TypeError
        ``output`` is not a float64 ndarray in native byte order; ``step`` or
        ``threadCount`` is not an integer in 0 … 2**32 - 1 (floats such as
        2.0 are refused, NumPy integer scalars accepted); ``field`` cannot be
        cast; a wrong number of arguments or any keyword argument.
    ValueError
        ``field`` not 3-D or with an empty axis; ``output`` not of shape
        (N, 2) or read-only; ``step`` 0; or N not below the number of
        distinct offset lengths the field offers (a (3, 3, 3) field has 10,
        so 9 rows at most). Nothing is written; the extents alone settle
        these, before a non-contiguous field is copied.
    KeyboardInterrupt
        Ctrl-C (or any signal handler that raises) during a long call: the
        call stops within about 50 ms and writes nothing.
    MemoryError
        Memory ran out, also while NumPy cast an input.

    Notes
    -----
    - Nothing is subtracted or normalised: for a 0/1 indicator the table is
      the two-point probability S2(r), row 0 the phase fraction over the
      centres; subtract the mean first for a covariance.
    - The offsets reach a search radius that starts at ``floor(sqrt(N)) + 1``
      and grows until more than N shell lengths up to it fit in the field;
      N = 100 gives radius 11 and rows up to the length 10.82.
    - Centres are spaced ``step`` apart and keep the whole box of offsets
      inside the field: along an axis of extent n with half size h the
      centres are h, h + step, … up to n - 1 - h. A field too short for any
      centre gives NaN means (the distances are still written).
    - Sums are float32 products added in float64; each mean divides by the
      pair count rounded to float32.
    - Two-valued fields {0, v} (0/1, 0/100, 0/255 segmentations) are
      counted exactly by bit planes, and fields of integer multiples m * 2**e
      of one power of two with |m| <= 4096 (8- to 12-bit images stored as
      float32, small signed integers) are summed exactly in integers, while a
      shell's pair count times m**2 stays within 2**53: these give the bits
      of the one-thread loop order on every thread count and every CPU.
    - Other fields: ``threadCount`` 1 (or 0 with a one-thread OpenMP
      default) adds in loop order and is reproducible to the bit. Other
      counts add in fixed parallel blocks: the same table for every thread
      count, instruction set and run, differing from one thread by at most
      about 2 n 2**-53 times the shell's mean absolute product (n the shell's
      pair count). That bound is relative to the absolute products, not to
      the mean itself: where products cancel (+1e18 and -1e18), the mean can
      change far beyond its own last digits.
    - A child process forked after a parallel call runs on one thread and
      gives the same table.
    - Cost of the float path: about centres x 4.2 r**3 pairs, spread over the
      threads; the exact paths are far cheaper.

    Examples
    --------
    >>> field = (np.random.default_rng(0).random((64, 64, 64)) < 0.3).astype(np.float32)
    >>> table = np.empty((30, 2))
    >>> computeCorrelationFunction(field, table, 1, 0)
    >>> table[0, 1], table[-1, 1]          # about 0.3 and 0.3**2
    """

def computeCurvatures(faces: _FaceTable, vertices: _VertexTable, /) -> list[list[float]]:
    """Mean curvature, Gaussian curvature and mixed area per vertex of a triangle mesh.

    Parameters
    ----------
    faces : sequence of sequences of int, or 2-D integer ndarray
        One row per triangle: vertex indices, entries 0-2 the corners P0,
        P1, P2 (later entries are ignored). Indices must be integers in
        0 … 2**32 - 1 and below the number of vertices.
    vertices : sequence of sequences of float, or 2-D real ndarray
        One row per vertex: entries 0-2 the coordinates (later entries are
        ignored). Plain components, no axis meaning. C-contiguous NumPy
        arrays are read in place and are the fastest input; NumPy is never
        required.

    Returns
    -------
    list of [meanCurvature, gaussianCurvature, mixedArea]
        One list of three floats per vertex, in vertex order:

        meanCurvature (1/length)
            Length of the cotangent-formula mean-curvature vector, signed
            by a vertex normal of the face windings. On a convex mesh whose
            faces run counter-clockwise seen from outside (normal
            (P1 - P0) x (P2 - P0) pointing out) it is negative everywhere;
            wound the other way, positive. Never negated on flat patches.
        gaussianCurvature (1/length**2)
            Angle deficit over mixed area, computed with the full angle
            6.283 instead of 2*pi: every value is biased by
            -(2*pi - 6.283) / mixedArea, about -1.853e-4 / mixedArea. Correct
            it with ``K = gaussianCurvature + (2 * math.pi - 6.283) / mixedArea``.
            A smaller bias remains: the corner in slot 2 of each face is
            3.1415926 minus the other two, so each face in which the vertex
            stands third adds (pi - 3.1415926) / mixedArea, about
            5.4e-8 / mixedArea; subtract that per such face for the exact
            angle deficit.
        mixedArea (length**2)
            Mixed Voronoi area: the Voronoi share of non-obtuse triangles;
            of a triangle with an obtuse corner, half its area at that
            corner and a quarter at the others. Corners of 1.57075 rad or
            more count as obtuse, right angles included.

    Raises
    ------
    TypeError
        A table that fails conversion: not a sequence of row sequences, a
        row given as a string, a face index that is a float, negative or
        2**32 or more, a coordinate that is not a number, a sequence whose
        length or items fail while they are read; a wrong number of
        arguments or any keyword argument.
    ValueError
        A row with fewer than three entries ("faces row 1: expected at least
        3 entries, got 2"), a face index not below the vertex count ("faces
        row 0: vertex index 7 is not below the vertex count 3"), or a table
        of 2**31 rows or more.
    KeyboardInterrupt
        Ctrl-C (or any signal handler that raises) during a long call: the
        call stops within about 50 ms and returns nothing.
    MemoryError
        Memory ran out, also while NumPy cast an input.

    Notes
    -----
    - The module's constants are 3.1415926 for pi, 1.57075 for pi/2 and
      6.283 for 2*pi.
    - A vertex in no face gets ``[nan, inf, 0.0]``. Degenerate triangles are
      not skipped, so their NaN and infinite values reach their vertices.
    - Time is linear in vertices + faces.

    Examples
    --------
    >>> faces = [[0, 1, 2], [0, 2, 3], [0, 3, 1], [1, 3, 2]]
    >>> vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
    >>> H, K, A = computeCurvatures(faces, vertices)[0]
    """
