"""Literal reference of the local porosity: every voxel of every window visited."""

import numpy as np


def referencePorosity(image, points, halfSizes):
    """Direct reading of the local mean: clip, skip 255, clamp at 100, float32 division."""
    d0, d1, d2 = image.shape
    result = np.empty(len(points), np.float32)
    for i, ((cz, cy, cx), r) in enumerate(zip(points.tolist(), halfSizes.tolist())):
        total = 0
        count = 0
        for z in range(max(cz - r, 0), min(cz + r, d0 - 1) + 1):
            for y in range(max(cy - r, 0), min(cy + r, d1 - 1) + 1):
                for x in range(max(cx - r, 0), min(cx + r, d2 - 1) + 1):
                    v = int(image[z, y, x])
                    if v != 255:
                        count += 1
                        total += min(v, 100)
        with np.errstate(invalid="ignore"):
            result[i] = np.float32(total) / np.float32(count)
    return result


def randomCase(seed, shape, count, halfSizeRange=(-2, 6), margin=4):
    """An image holding every value class (0..100 as is, 101..254 clamped, 255
    ignored) and points inside, outside and straddling its border."""
    rng = np.random.default_rng(seed)
    image = rng.choice(np.array([0, 1, 37, 99, 100, 101, 180, 254, 255], np.uint8), size=shape)
    points = np.stack([rng.integers(-margin, s + margin, size=count) for s in shape], axis=1).astype(np.int32)
    halfSizes = rng.integers(*halfSizeRange, size=count).astype(np.int32)
    return image, points, halfSizes


class PorosityPaths:
    """The direct pass and the summed tables of the core library, each on a
    chosen team and kernel level (the driver tests/native/porosityPaths.cpp).
    A level is a name of KERNEL_LEVELS; unless a test asks for one, the widest
    this CPU executes."""

    def __init__(self):
        import ctypes

        from lithodev import drivers
        from lithodev.drivers import KERNEL_LEVELS

        self.library = drivers.library("porosityPaths")
        common = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int64,
                  ctypes.c_void_p, ctypes.c_void_p]
        self.library.directPath.argtypes = common + [ctypes.c_int, ctypes.c_int]
        self.library.directPath.restype = ctypes.c_int
        self.library.tablesPath.argtypes = common + [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64,
                                                     ctypes.c_int, ctypes.c_int]
        self.library.tablesPath.restype = ctypes.c_int
        self.library.stoppedCall.argtypes = common + [ctypes.c_int, ctypes.c_int]
        self.library.stoppedCall.restype = ctypes.c_int
        self.levels = KERNEL_LEVELS
        self.executableLevels = [name for name in KERNEL_LEVELS if self.executes(name)]
        self.widest = self.executableLevels[-1]

    def executes(self, level):
        """Whether this CPU executes the kernels of `level`."""
        nothing = np.zeros(0, np.float32)
        keep, arguments = self._arguments(np.zeros((1, 1, 1), np.uint8), np.zeros((0, 3)), np.zeros(0), nothing)
        return self.library.directPath(*arguments, 1, self.levels[level]) == 1

    @staticmethod
    def _arguments(image, points, halfSizes, porosity):
        image = np.ascontiguousarray(image, np.uint8)
        points = np.ascontiguousarray(points, np.int32)
        halfSizes = np.ascontiguousarray(halfSizes, np.int32)
        keep = (image, points, halfSizes)
        return keep, [image.ctypes.data, *image.shape, points.ctypes.data, len(points), halfSizes.ctypes.data,
                      porosity.ctypes.data]

    def direct(self, image, points, halfSizes, teamSize, level=None):
        porosity = np.full(len(points), -7.0, np.float32)
        keep, arguments = self._arguments(image, points, halfSizes, porosity)
        assert self.library.directPath(*arguments, teamSize, self.levels[level or self.widest]) == 1
        return porosity

    def tables(self, image, points, halfSizes, teamSize, zFirst, zLast, slabPlanes, narrow=False, level=None):
        """Results from tables of 64-bit words, or of 32-bit words when
        narrow; None when a table could not be allocated, with porosity
        untouched."""
        porosity = np.full(len(points), -7.0, np.float32)
        keep, arguments = self._arguments(image, points, halfSizes, porosity)
        done = self.library.tablesPath(*arguments, teamSize, zFirst, zLast, slabPlanes, int(narrow),
                                       self.levels[level or self.widest])
        assert done != -2, f"this CPU does not execute the {level} kernels"
        if not done:
            assert (porosity == -7.0).all()
            return None
        return porosity

    def stopped(self, image, points, halfSizes, threads, polls):
        """(stopped, porosity) of a whole call on a default team of `threads`,
        asked to stop at poll number polls + 1."""
        porosity = np.full(len(points), -7.0, np.float32)
        keep, arguments = self._arguments(image, points, halfSizes, porosity)
        return bool(self.library.stoppedCall(*arguments, threads, polls)), porosity
