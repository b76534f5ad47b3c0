"""The compiled yardsticks the tests and benchmarks share (sources in
devkit/yardsticks/ and tests/native/, built by CMake; see lithodev.drivers),
as functions over NumPy arrays. Ask `lithodev.drivers.missing(name)` first
where running without them is possible."""

import ctypes

import numpy as np

from . import drivers

i64, u64 = ctypes.c_int64, ctypes.c_uint64


def literalCurvatures():
    """The literal O(V·F) curvature computation (literalCurvatures.cpp) as a
    function of a faces and a vertices array returning the rows as a (V, 3)
    float64 array."""
    library = drivers.library("literalCurvatures")
    library.literalCurvatures.restype = None
    library.literalCurvatures.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32,
                                          ctypes.c_void_p]

    def literal(faces, vertices):
        faces = np.ascontiguousarray(faces, dtype=np.uint32)
        vertices = np.ascontiguousarray(vertices, dtype=np.float64)
        rows = np.zeros((len(vertices), 3))
        library.literalCurvatures(faces.ctypes.data, len(faces), vertices.ctypes.data, len(vertices),
                                  rows.ctypes.data)
        return rows

    return literal


def conversionFloor():
    """The extension taking the curvature tables through pybind11's own
    std::vector conversions (conversionFloor.cpp): `tables(faces, vertices)`
    returns them converted, `convertOnly` a result of the same size."""
    return drivers.extension("conversionFloor")


def literalCorrelation():
    """The literal correlation with one atomic count and one compare-and-swap
    addition per pair (literalCorrelation.cpp), as
    run(field, rowCount, threads) -> table."""
    literal = drivers.library("literalCorrelation").literalCorrelation
    literal.argtypes = [ctypes.c_void_p, i64, i64, i64, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                        ctypes.c_uint32]
    literal.restype = ctypes.c_int

    def run(field, rowCount, threads):
        field = np.ascontiguousarray(field, dtype=np.float32)
        output = np.zeros((rowCount, 2))
        literal(field.ctypes.data, *field.shape, output.ctypes.data, rowCount, 1, threads)
        return output

    return run


def landedPorosity():
    """The one-thread direct pass kept as landed (landedPorosity.cpp), as
    call(image, points, halfSizes) -> a function of no arguments returning
    the porosity."""
    landed = drivers.library("landedPorosity").landedPorosity
    landed.argtypes = [ctypes.c_void_p, i64, i64, i64, ctypes.c_void_p, i64, ctypes.c_void_p, ctypes.c_void_p]
    landed.restype = None

    def call(image, points, halfSizes):
        porosity = np.empty(len(points), np.float32)

        def run():
            landed(image.ctypes.data, *image.shape, points.ctypes.data, len(points), halfSizes.ctypes.data,
                   porosity.ctypes.data)
            return porosity

        return run

    return call


def bitPlanesDriver():
    """The pair counts of 0/1 fields by bit planes (tests/native/bitPlanesCheck.cpp):
    bitPlanesCount and bitPlanesCountStopped at a chosen kernel level
    (drivers.KERNEL_LEVELS) and team, bitPlanesReference the plain count over
    centres and offsets, bitPlanesLevelExecutable and bitPlanesChosenLevel."""
    library = drivers.library("bitPlanesCheck")
    counting = [ctypes.c_void_p, i64, i64, i64, u64, i64, i64, i64, ctypes.c_void_p, i64]
    library.bitPlanesCount.argtypes = counting + [i64, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    library.bitPlanesCountStopped.argtypes = library.bitPlanesCount.argtypes
    library.bitPlanesReference.argtypes = counting + [ctypes.c_void_p]
    library.bitPlanesReference.restype = None
    return library
