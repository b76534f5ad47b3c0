"""Literal reference of the two-point correlation: one pass per radius, the
full kernel box, sums added in the one-thread loop order."""

import math

import numpy as np
from lithodev.correlation import offsetLengths


def literalKernel(shape, rowCount):
    """(half sizes, shells, kernel): the radius grown one pass at a time, and
    the shell of every offset of the full box in box order (-1 beyond the radius)."""
    Z, Y, X = shape
    radius = int(math.pow(rowCount, 0.5)) + 1
    while True:
        hz, hy, hx = min(Z - 1, radius), min(Y - 1, radius), min(X - 1, radius)
        i, j, k = np.meshgrid(np.arange(hz + 1), np.arange(hy + 1), np.arange(hx + 1), indexing="ij")
        lengths = offsetLengths(i * i + j * j + k * k)
        shells = np.unique(lengths[lengths <= np.float32(radius)])
        if shells.size > rowCount:
            break
        radius += 1
    kernelRadius = np.float32(max(hz, hy, hx))
    dz, dy, dx = np.meshgrid(np.arange(-hz, hz + 1), np.arange(-hy, hy + 1), np.arange(-hx, hx + 1), indexing="ij")
    lengths = offsetLengths(dz * dz + dy * dy + dx * dx).ravel()
    kernel = np.where(lengths <= kernelRadius, np.searchsorted(shells, lengths), -1)
    assert np.all(shells[kernel[kernel >= 0]] == lengths[kernel >= 0])
    return (hz, hy, hx), shells, kernel


def referenceCorrelation(field, rowCount, step):
    """Literal reading: one pass per radius, a full kernel box, and per-shell
    float64 sums of float32 products added in centre order, then box order."""
    Z, Y, X = field.shape
    (hz, hy, hx), shells, kernel = literalKernel(field.shape, rowCount)

    centres = [(cz, cy, cx)
               for cz in range(hz, Z - hz, step)
               for cy in range(hy, Y - hy, step)
               for cx in range(hx, X - hx, step)]
    # Products of each centre with its box, centre-major and in box order;
    # float32 products overflow to infinity as the module's do.
    with np.errstate(over="ignore", invalid="ignore"):
        products = np.array([
            (field[cz - hz:cz + hz + 1, cy - hy:cy + hy + 1, cx - hx:cx + hx + 1] * field[cz, cy, cx]).ravel()
            for cz, cy, cx in centres
        ], dtype=np.float32).reshape(len(centres), kernel.size)

    table = np.empty((rowCount, 2))
    for shell in range(rowCount):
        values = products[:, kernel == shell].ravel().astype(np.float64)
        # cumsum adds strictly left to right, as the literal loop does.
        total = np.cumsum(np.concatenate(([0.0], values)))[-1]
        count = np.float32(values.size)
        table[shell] = (np.float64(shells[shell]), total / np.float64(count) if count else np.nan)
    return table


def referenceNanBits(field, rowCount, step):
    """Column 1 of the literal reading as float64 bit patterns, with the NaN
    each operation returns made explicit: of two NaN operands the first one
    (the partner before the centre, the sum before the product), as x86 and
    ARM give it. Pure Python, for small fields."""
    Z, Y, X = field.shape
    (hz, hy, hx), _, kernel = literalKernel(field.shape, rowCount)
    box = kernel.reshape(2 * hz + 1, 2 * hy + 1, 2 * hx + 1)
    sums = [np.float64(0.0)] * rowCount
    counts = [0] * rowCount
    for cz in range(hz, Z - hz, step):
        for cy in range(hy, Y - hy, step):
            for cx in range(hx, X - hx, step):
                centre = field[cz, cy, cx]
                for (a, b, c), shell in np.ndenumerate(box):
                    if shell < 0 or shell >= rowCount:
                        continue
                    partner = field[cz - hz + a, cy - hy + b, cx - hx + c]
                    if np.isnan(partner) or np.isnan(centre):
                        product = partner if np.isnan(partner) else centre
                    else:
                        with np.errstate(over="ignore", invalid="ignore"):
                            product = np.float32(partner * centre)
                    if not np.isnan(sums[shell]):
                        sums[shell] = np.float64(product) if np.isnan(product) else sums[shell] + np.float64(product)
                    counts[shell] += 1
    with np.errstate(invalid="ignore"):
        column = np.array([s / np.float64(np.float32(n)) for s, n in zip(sums, counts)])
    return column.view(np.uint64)


# Paths and kernels of the native driver (tests/native/correlationPaths.cpp).
AUTOMATIC, LOOP_ORDER, FLOAT_BLOCKS, INTEGER_PRODUCTS, NONZERO_PAIRS, EXACT_TRANSFORM, ROUNDED_PRODUCTS = range(7)
PATH_NAMES = ["automatic", "loopOrder", "floatBlocks", "integerProducts", "nonzeroPairs", "exactTransform",
              "roundedProducts"]
NO_EXACT_SUMS, INDICATOR_SUMS, MULTIPLE_SUMS, ROUNDED_SUMS = range(4)


def loadCorrelationPaths():
    """The path driver on the core library, as (table, exactSumsFor,
    transformModuliFor): table(field, rowCount, step, threads, path, level,
    moduli) -> (path taken or -1 refused / -2 unexecutable level, table),
    level a name of KERNEL_LEVELS, moduli the cap on the transform's primes;
    transformModuliFor(blockCentres, largest, moduli) -> the primes a transform
    block needs (0: refused)."""
    import ctypes

    from lithodev import drivers
    from lithodev.drivers import KERNEL_LEVELS, UNEXECUTABLE

    library = drivers.library("correlationPaths")
    run = library.correlationTable
    run.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p,
                    ctypes.c_uint64, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    run.restype = ctypes.c_int
    exact = library.exactSumsFor
    exact.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64]
    exact.restype = ctypes.c_int
    moduliFor = library.transformModuliFor
    moduliFor.argtypes = [ctypes.c_uint64, ctypes.c_int64, ctypes.c_int]
    moduliFor.restype = ctypes.c_int

    def executes(level):
        probe = np.zeros((3, 3, 3), np.float32)
        output = np.empty((1, 2))
        return run(probe.ctypes.data, 3, 3, 3, output.ctypes.data, 1, 1, 1, AUTOMATIC, level, 2) != UNEXECUTABLE

    # Unless a test asks for a level, the widest this CPU executes.
    widest = max(level for level in KERNEL_LEVELS.values() if executes(level))

    def table(field, rowCount, step=1, threads=1, path=AUTOMATIC, level=None, moduli=2):
        level = widest if level is None else KERNEL_LEVELS[level]
        field = np.ascontiguousarray(field, dtype=np.float32)
        output = np.full((rowCount, 2), -7.0)
        taken = run(field.ctypes.data, *field.shape, output.ctypes.data, rowCount, step, threads, path, level,
                    moduli)
        return taken, output

    def exactSumsFor(field, largestPairCount):
        field = np.ascontiguousarray(field, dtype=np.float32)
        return exact(field.ctypes.data, field.size, largestPairCount)

    def transformModuliFor(blockCentres, largest, moduli=2):
        return moduliFor(blockCentres, largest, moduli)

    return table, exactSumsFor, transformModuliFor
