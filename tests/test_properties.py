"""Property tests of the three functions over generated arguments: shapes from
0-D to 5-D and zero extents, element types and byte orders, strides, read-only
flags, overlapping outputs and extreme values. Every call must give the
literal reference's result or the documented exception, and must write nothing
outside its output: outputs are views into a larger buffer filled with a
sentinel byte, and the bytes around them are checked after every call."""

import faulthandler
import functools
import math
import re
from dataclasses import dataclass

import numpy as np
import pytest

pytest.importorskip("hypothesis", reason="hypothesis is needed for the property tests")
from hypothesis import event, given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import lithoscope
from lithodev.correlation import offsetLengths
from support.correlation import referenceCorrelation
from support.curvatures import assertSameRows, referenceCurvatures
from support.porosity import referencePorosity
from support.properties import propertySettings



# A call that has not returned after this long is taken for a hang: the
# process ends with every thread's traceback. The calls here take
# milliseconds, even under the sanitizers.
HANG_SECONDS = 120


def call(function, *arguments):
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    try:
        return function(*arguments)
    finally:
        faulthandler.cancel_dump_traceback_later()


def outcome(function, *arguments):
    """("ok", result) or (exception type, message)."""
    try:
        result = "ok", call(function, *arguments)
    except (TypeError, ValueError) as error:
        result = type(error), str(error)
    event("call: " + (result[0] if result[0] == "ok" else result[0].__name__))
    return result


# ---------------------------------------------------------------------------
# Arrays laid out in guarded buffers

SENTINEL = 0xA5
PAD = 32


@dataclass(frozen=True)
class Layout:
    """Axis order (last entry fastest), a step per axis in elements (negative:
    reversed; 0: every index of the axis at one address) and a byte shift that
    misaligns the data when it is not a multiple of the item size."""
    order: tuple
    steps: tuple
    shift: int = 0


# Strategy factories are cached: building strategies anew in every draw costs
# more than the calls under test.
@functools.lru_cache(maxsize=None)
def layouts(ndim, zeroSteps=True):
    plain = Layout(tuple(range(ndim)), (1,) * ndim)
    stepChoices = [1, 1, 2, -1, -2, 3] + ([0] if zeroSteps else [])
    general = st.builds(Layout, st.permutations(range(ndim)).map(tuple),
                        st.lists(st.sampled_from(stepChoices), min_size=ndim, max_size=ndim).map(tuple),
                        st.sampled_from([0, 0, 1, 2, 3, 5]))
    return st.one_of(st.just(plain), general)


@dataclass
class Placed:
    array: np.ndarray
    buffer: np.ndarray  # the guarded bytes around and under the array
    offsets: np.ndarray  # byte offset of every element in buffer, row-major

    def snapshot(self):
        return self.buffer.copy()


def place(shape, dtype, layout, values=None, readOnly=False, buffer=None, start=None):
    """An array of `shape` and `dtype` laid out as `layout` says, PAD bytes of
    sentinel clear of the ends of a new buffer (or at byte `start` of a given
    one), filled with `values` when given."""
    dtype = np.dtype(dtype)
    strides, span = [0] * len(shape), dtype.itemsize
    for axis in reversed(layout.order):
        strides[axis] = span * layout.steps[axis]
        span *= max(shape[axis], 1) * max(abs(layout.steps[axis]), 1)
    filled = all(n > 0 for n in shape)
    low = sum(min(0, (n - 1) * s) for n, s in zip(shape, strides)) if filled else 0
    high = (sum(max(0, (n - 1) * s) for n, s in zip(shape, strides)) + dtype.itemsize) if filled else 0
    if buffer is None:
        start = PAD + layout.shift - low
        buffer = np.full(start + high + PAD, SENTINEL, np.uint8)
    array = np.ndarray(shape, dtype, buffer=buffer, offset=start, strides=strides)
    offsets = np.full((), start, np.int64)
    for n, s in zip(shape, strides):
        offsets = offsets[..., None] + np.arange(n, dtype=np.int64) * s
    if values is not None:
        array[...] = values
    if readOnly:
        array.flags.writeable = False
    return Placed(array, buffer, offsets.reshape(-1))


def constantAlongZeroSteps(values, layout):
    """Values that an array with zero steps can hold: along such an axis every
    index shares one address, so every index must hold the same value."""
    for axis, step in enumerate(layout.steps):
        if step == 0 and values.shape[axis] > 0:
            values = np.repeat(values.take([0], axis=axis), values.shape[axis], axis=axis)
    return values


def writtenBytes(placed, count):
    marks = np.zeros(placed.buffer.size, bool)
    itemsize = placed.array.dtype.itemsize
    marks[(placed.offsets[:count, None] + np.arange(itemsize)).reshape(-1)] = True
    return marks


def assertOnlyWritten(placed, before, count):
    """Nothing outside the bytes of elements 0 … count − 1 changed."""
    stray = np.flatnonzero((placed.buffer != before) & ~writtenBytes(placed, count))
    assert stray.size == 0, f"bytes written outside the output at buffer offsets {stray[:16].tolist()}"


def finalValues(placed, expected):
    """What elements 0 … len(expected) − 1 hold after they were written in
    row-major order: where several share an address, the last one written."""
    last = {}
    for k, offset in enumerate(placed.offsets[:len(expected)].tolist()):
        last[offset] = k
    wanted = np.array([expected[last[o]] for o in placed.offsets[:len(expected)].tolist()],
                      dtype=np.asarray(expected).dtype)
    got = np.ravel(placed.array, order="C")[:len(expected)]
    return got, wanted


def assertSameNumbers(got, wanted):
    assert np.array_equal(got, wanted, equal_nan=True), (got, wanted)


# ---------------------------------------------------------------------------
# Element values

@functools.lru_cache(maxsize=None)
def integerValues(dtype, special=()):
    info = np.iinfo(dtype)
    inRange = [v for v in special if info.min <= v <= info.max]
    return st.one_of(st.sampled_from(inRange), st.integers(int(info.min), int(info.max))) if inRange else \
        st.integers(int(info.min), int(info.max))


def castQuietly(values, dtype):
    with np.errstate(over="ignore", invalid="ignore"):
        return values.astype(dtype)


@st.composite
def arraysOf(draw, dtype, shape, elements):
    """Arrays of `dtype` holding `elements` as NumPy casts them: drawn as
    float64, int64 or bool, which hold every element exactly."""
    dtype = np.dtype(dtype)
    carrier = {"f": np.float64, "i": np.int64, "u": np.int64, "b": np.bool_}[dtype.kind]
    return castQuietly(draw(hnp.arrays(carrier, shape, elements=elements)), dtype)


@st.composite
def bulkArrays(draw, dtype, shape, regular, specials):
    """Arrays too large to draw element by element: values from `regular`
    (a function of a NumPy generator and the shape), a drawn share of them
    replaced by a drawn palette of `specials`, cast to `dtype` as NumPy casts."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    values = np.array(regular(rng, shape))
    palette = draw(st.lists(st.sampled_from(specials), max_size=4))
    share = draw(st.sampled_from([0.0, 0.05, 0.5, 1.0]))
    if palette and share:
        chosen = rng.random(shape) < share
        values[chosen] = np.array(palette, dtype=values.dtype)[rng.integers(0, len(palette), size=int(chosen.sum()))]
    return castQuietly(values, dtype)


def swapped(dtype):
    return np.dtype(dtype).newbyteorder("S")


def anyShape(draw, ndims, extents, largest=math.inf):
    """A shape of one of `ndims` dimensions, of at most `largest` elements."""
    ndim = draw(st.sampled_from(ndims))
    shape = []
    for axis in range(ndim):
        room = largest // math.prod(shape) if shape and 0 not in shape else largest
        shape.append(min(draw(extents), max(room, 1)))
    return tuple(shape)


@functools.lru_cache(maxsize=None)
def flawSets(flaws):
    """Which arguments a case gets wrong: none in half of the cases, one or two
    of `flaws` in the others."""
    one = st.sampled_from(flaws).map(lambda flaw: {flaw})
    two = st.lists(st.sampled_from(flaws), min_size=2, max_size=2, unique=True).map(set)
    return st.one_of(st.just(set()), st.just(set()), st.just(set()), one, one, two)


# ---------------------------------------------------------------------------
# porosityFieldBinary

IMAGE_VALUES = [0, 1, 37, 99, 100, 101, 200, 254, 255]
INT32_EXTREMES = (-2**31, -2**31 + 1, -2**30, 2**30, 2**31 - 2, 2**31 - 1)
# Values that wrap when narrowed to int32, as NumPy casts them.
WRAPPING = (2**31, 2**32 + 1, -2**31 - 1, -2**40 + 3, 2**63 - 1, -2**63)


IMAGE_EXTENTS = st.one_of(st.integers(1, 6), st.just(0))


@st.composite
def imageArguments(draw, ndims):
    shape = anyShape(draw, ndims, IMAGE_EXTENTS)
    dtype = draw(st.sampled_from([np.uint8, np.uint8, swapped(np.uint16), np.int16, np.int64, np.float32,
                                  swapped(np.float64), np.bool_]))
    kind = np.dtype(dtype).kind
    if kind in "iu":
        info = np.iinfo(np.dtype(dtype))
        specials = [v for v in IMAGE_VALUES + [256, 355, -1, -156] if info.min <= v <= info.max]
        values = draw(bulkArrays(dtype, shape, lambda rng, shape: rng.integers(0, 256, size=shape), specials))
    elif kind == "f":
        # Within 0 … 255: a float cast to uint8 outside it has no defined value.
        values = draw(bulkArrays(dtype, shape, lambda rng, shape: rng.uniform(0, 255.99, size=shape),
                                 [float(v) for v in IMAGE_VALUES]))
    else:
        values = draw(bulkArrays(dtype, shape, lambda rng, shape: rng.random(shape) < 0.5, [True, False]))
    layout = draw(layouts(len(shape)))
    return place(shape, dtype, layout, constantAlongZeroSteps(values, layout), readOnly=draw(st.booleans())).array


@functools.lru_cache(maxsize=None)
def coordinateValues(dtype, near):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return st.one_of(st.integers(-3, near).map(float), st.sampled_from([float(v) for v in INT32_EXTREMES]),
                         st.floats(-2**31, 2**31 - 1))
    return integerValues(dtype.newbyteorder("="), tuple(range(-3, near + 1)) + INT32_EXTREMES + WRAPPING)


@st.composite
def int32Arguments(draw, shape, near):
    """An array argument cast to int32: points or half-sizes."""
    dtype = draw(st.sampled_from([np.int32, np.int32, swapped(np.int32), np.int64, np.int16, np.uint8, np.float64]))
    values = draw(arraysOf(dtype, shape, coordinateValues(dtype, near)))
    layout = draw(layouts(len(shape)))
    return place(shape, dtype, layout, constantAlongZeroSteps(values, layout), readOnly=draw(st.booleans())).array


@functools.lru_cache(maxsize=None)
def lengthShapes(length):
    """Shapes of `length` entries: 1-D mostly, also (1, L), (L, 1) and 0-D."""
    shapes = [(length,), (length,), (length,), (length, 1), (1, length)]
    return st.sampled_from(shapes + ([()] if length == 1 else []))


POROSITY_FLAWS = ("image", "points", "halfSizes", "porosityLength", "porosityType", "porosityReadOnly")


@st.composite
def porosityCases(draw):
    flaws = draw(flawSets(POROSITY_FLAWS))
    image = draw(imageArguments((0, 1, 2, 4, 5) if "image" in flaws else (3,)))
    # A short argument needs at least one point.
    short = flaws & {"halfSizes", "porosityLength"}
    count = draw(st.integers(1, 6) if short else st.sampled_from([0, 1, 2, 3, 4, 6]))
    pointsShape = (count, 3)
    if "points" in flaws:
        pointsShape = draw(st.sampled_from([(count, 2), (count, 4), (3,), (), (count, 3, 1)]))
    near = max(image.shape[:3], default=0) + 3
    points = draw(int32Arguments(pointsShape, near))
    halfSizesLength = count - 1 if "halfSizes" in flaws else count + draw(st.sampled_from([0, 0, 1, 3]))
    halfSizes = draw(int32Arguments(draw(lengthShapes(halfSizesLength)), 7))
    porosityLength = count - 1 if "porosityLength" in flaws else count + draw(st.sampled_from([0, 0, 1, 3]))
    porosityShape = draw(lengthShapes(porosityLength))
    porosityType = np.float32
    if "porosityType" in flaws:
        porosityType = draw(st.sampled_from([np.float64, swapped(np.float32), np.int32, "list"]))
    layout = draw(layouts(len(porosityShape)))
    return image, points, halfSizes, porosityShape, porosityType, layout, "porosityReadOnly" in flaws


def porosityRefusal(image, points, halfSizes, porosity):
    """The documented exception for these arguments and the arguments it may
    name, or None when the call must succeed."""
    if not isinstance(porosity, np.ndarray) or porosity.dtype != np.dtype(np.float32) \
            or not porosity.dtype.isnative:
        return TypeError, None
    named = []
    if not porosity.flags.writeable:
        named.append("porosity")
    if image.ndim != 3:
        named.append("image")
    if points.ndim != 2 or points.shape[1] != 3:
        named.append("points")
    else:
        if halfSizes.size < points.shape[0]:
            named.append("halfSizes")
        if porosity.size < points.shape[0]:
            named.append("porosity")
    return (ValueError, named) if named else None


def checkPorosityCall(image, points, halfSizes, porosity, placed):
    """Runs the call and checks its result or refusal; placed is the guarded
    porosity (None when porosity is not an ndarray)."""
    refusal = porosityRefusal(image, points, halfSizes, porosity)
    if refusal is None:
        # The reference reads copies cast as NumPy casts, taken before the call.
        expected = referencePorosity(np.asarray(image).astype(np.uint8), np.asarray(points).astype(np.int32),
                                     np.ravel(np.asarray(halfSizes).astype(np.int32))[:points.shape[0]])
    before = placed.snapshot() if placed is not None else None
    kind, result = outcome(lithoscope.porosityFieldBinary, image, points, halfSizes, porosity)
    if refusal is None:
        assert kind == "ok" and result is None, result
        got, wanted = finalValues(placed, expected)
        assertSameNumbers(got, wanted)
        assertOnlyWritten(placed, before, len(expected))
        return
    error, named = refusal
    assert kind is error, (kind, result, refusal)
    if error is ValueError:
        assert any(name in result for name in named), (result, named)
    if placed is not None:
        assert np.array_equal(placed.buffer, before), "a refused call wrote into its output"


@propertySettings(300)
@given(porosityCases())
def test_porosity_gives_the_reference_or_the_documented_refusal(case):
    image, points, halfSizes, porosityShape, porosityType, layout, readOnly = case
    if porosityType == "list":
        porosity, placed = [0.0] * max(1, math.prod(porosityShape)), None
    else:
        placed = place(porosityShape, porosityType, layout, readOnly=readOnly)
        porosity = placed.array
    note(f"image {image.dtype}{image.shape} strides {image.strides}; points {points.dtype}{points.shape} "
         f"{points.tolist()}; halfSizes {halfSizes.dtype} {halfSizes.tolist()}; porosity {porosityType} "
         f"{porosityShape} {layout} read-only {readOnly}")
    checkPorosityCall(image, points, halfSizes, porosity, placed)


@st.composite
def porosityOverlaps(draw):
    """porosity laid over the memory of one of the inputs, at any byte offset
    into it or just before it."""
    shape = draw(st.tuples(*[st.integers(1, 5)] * 3))
    image = draw(arraysOf(np.uint8, shape, st.sampled_from(IMAGE_VALUES)))
    count = draw(st.integers(1, 6))
    points = draw(arraysOf(np.int32, (count, 3), st.integers(-2, 6)))
    halfSizes = draw(arraysOf(np.int32, (count,), st.integers(-1, 3)))
    under = draw(st.sampled_from(["points", "halfSizes", "image"]))
    size = {"points": points, "halfSizes": halfSizes, "image": image}[under].nbytes
    # Whole elements in mostly: a misaligned output is staged anyway.
    shift = 4 * draw(st.integers(-(count - 1), (size - 1) // 4)) + draw(st.sampled_from([0, 0, 0, 1, 2]))
    step = draw(st.sampled_from([1, 1, 2, -1]))
    return image, points, halfSizes, under, shift, step


@propertySettings(150)
@given(porosityOverlaps())
def test_porosity_over_an_input_gives_the_results_of_separate_arrays(case):
    image, points, halfSizes, under, shift, step = case
    count = len(points)
    expected = referencePorosity(image, points, halfSizes)
    inputs = {"points": points, "halfSizes": halfSizes, "image": image}
    # The input sits in the middle of a guarded buffer, the output `shift`
    # bytes after its start, running forward or backward.
    source = inputs[under]
    buffer = np.full(2 * PAD + source.nbytes + 16 * count, SENTINEL, np.uint8)
    inputStart = PAD + 4 * count
    inputs[under] = place(source.shape, source.dtype, Layout(tuple(range(source.ndim)), (1,) * source.ndim),
                          values=source, buffer=buffer, start=inputStart).array
    outputStart = inputStart + shift + (4 * (count - 1) if step < 0 else 0)
    porosity = place((count,), np.float32, Layout((0,), (step,)), buffer=buffer, start=outputStart)
    note(f"porosity over {under}, {shift} bytes in, step {step}")
    before = buffer.copy()
    call(lithoscope.porosityFieldBinary, image, inputs["points"], inputs["halfSizes"], porosity.array)
    got, wanted = finalValues(porosity, expected)
    assertSameNumbers(got, wanted)
    assertOnlyWritten(porosity, before, count)


def summedPorosity(image, points, halfSizes):
    """The local porosity from summed-volume tables: exact integer sums and
    counts, so the same float32 quotients as the literal reading, fast enough
    for large calls."""
    counted = image != 255
    values = np.where(counted, np.minimum(image, 100), 0).astype(np.int64)

    def table(volume):
        summed = np.zeros(tuple(n + 1 for n in volume.shape), np.int64)
        summed[1:, 1:, 1:] = volume.cumsum(0).cumsum(1).cumsum(2)
        return summed

    p = points.astype(np.int64)
    r = halfSizes.astype(np.int64)[:, None]
    lo = np.maximum(p - r, 0)
    hi = np.minimum(p + r, np.array(image.shape) - 1) + 1
    empty = (lo >= hi).any(axis=1)[:, None]
    lo, hi = np.where(empty, 0, lo), np.where(empty, 0, hi)
    (z0, y0, x0), (z1, y1, x1) = lo.T, hi.T

    def box(summed):
        return (summed[z1, y1, x1] - summed[z0, y1, x1] - summed[z1, y0, x1] - summed[z1, y1, x0]
                + summed[z0, y0, x1] + summed[z0, y1, x0] + summed[z1, y0, x0] - summed[z0, y0, x0])

    with np.errstate(invalid="ignore"):
        return box(table(values)).astype(np.float32) / box(table(counted.astype(np.int64))).astype(np.float32)


@st.composite
def largePorosityCases(draw):
    """Calls large enough for every way of computing them: many points, wide
    windows (a summed table pays), long rows, a team of threads."""
    shape = tuple(draw(st.integers(1, 48)) for _ in range(3))
    image = draw(bulkArrays(np.uint8, shape, lambda rng, shape: rng.integers(0, 256, size=shape),
                            IMAGE_VALUES)).astype(np.uint8)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    count = draw(st.sampled_from([1, 7, 64, 300, 2000]))
    reach = draw(st.sampled_from([0, 2, 8, 20, 60]))
    points = np.stack([rng.integers(-reach - 2, n + reach + 2, size=count) for n in shape], axis=1)
    halfSizes = rng.integers(-1, reach + 1, size=count)
    extremes = draw(st.sampled_from([0, 0, 0.1]))
    if extremes:
        # Coordinates and half-sizes at the ends of the int32 range.
        chosen = rng.random(points.shape) < extremes
        points[chosen] = rng.choice(np.array(INT32_EXTREMES), size=int(chosen.sum()))
        chosen = rng.random(count) < extremes
        halfSizes[chosen] = rng.choice(np.array(INT32_EXTREMES), size=int(chosen.sum()))
    points = points.astype(np.int32)
    halfSizes = halfSizes.astype(np.int32)
    if draw(st.booleans()):
        points = place(points.shape, np.int32, draw(layouts(2, zeroSteps=False)), values=points).array
    porosityLayout = draw(layouts(1, zeroSteps=False))
    return image, points, halfSizes, porosityLayout


@propertySettings(100)
@given(largePorosityCases())
def test_large_porosity_calls_give_the_exact_window_means(case):
    image, points, halfSizes, porosityLayout = case
    expected = summedPorosity(image, points, halfSizes)
    porosity = place((len(points),), np.float32, porosityLayout)
    note(f"image {image.shape}, {len(points)} points, half-sizes up to {halfSizes.max()}, {porosityLayout}")
    before = porosity.snapshot()
    call(lithoscope.porosityFieldBinary, image, points, halfSizes, porosity.array)
    got, wanted = finalValues(porosity, expected)
    assertSameNumbers(got, wanted)
    assertOnlyWritten(porosity, before, len(points))


# ---------------------------------------------------------------------------
# computeCorrelationFunction

FIELD_SPECIALS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e30, -1e30, 3.4e38, 1e-45, -1e-40, math.nan, math.inf, -math.inf]
STEPS = [1, 1, 1, 2, 3, 5, 65535, 65536, 2**31, 2**32 - 1, np.uint32(2)]
THREAD_COUNTS = [1, 1, 0, 2, 3, 4, 16, 17, 64, 2**31, 2**32 - 1, np.uint32(3), np.int64(2)]
BAD_UNSIGNED = [-1, 2**32, 2**64, 2.0, "1", None, np.int8(-1)]


FIELD_EXTENTS = st.one_of(st.integers(1, 10), st.integers(1, 10), st.integers(11, 40))


@st.composite
def fieldArguments(draw, ndims, emptyAxis):
    shape = anyShape(draw, ndims, FIELD_EXTENTS, largest=4000)
    if emptyAxis and shape:
        emptied = draw(st.integers(0, len(shape) - 1))
        shape = tuple(0 if axis == emptied else n for axis, n in enumerate(shape))
    dtype = draw(st.sampled_from([np.float32, np.float32, swapped(np.float32), np.float64, np.float16, np.int16,
                                  np.bool_]))
    kind = np.dtype(dtype).kind
    if kind == "f":
        values = draw(bulkArrays(dtype, shape, lambda rng, shape: rng.uniform(-2, 2, size=shape), FIELD_SPECIALS))
    elif kind == "b":
        values = draw(bulkArrays(dtype, shape, lambda rng, shape: rng.random(shape) < 0.5, [True, False]))
    else:
        values = draw(bulkArrays(dtype, shape, lambda rng, shape: rng.integers(-40, 40, size=shape),
                                 [-3, 0, 1, 7, -32768, 32767]))
    layout = draw(layouts(len(shape)))
    return place(shape, dtype, layout, constantAlongZeroSteps(values, layout), readOnly=draw(st.booleans())).array


def shellLimit(shape):
    """How many distinct lengths a field of this shape offers."""
    i, j, k = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    return np.unique(offsetLengths(i * i + j * j + k * k)).size


CORRELATION_FLAWS = ("field", "emptyAxis", "outputShape", "outputType", "outputReadOnly", "stepZero", "step",
                     "threadCount", "rows")


@st.composite
def correlationCases(draw):
    flaws = draw(flawSets(CORRELATION_FLAWS))
    field = draw(fieldArguments((0, 1, 2, 4, 5) if "field" in flaws else (3,), "emptyAxis" in flaws))
    if field.ndim == 3 and 0 not in field.shape:
        limit = shellLimit(field.shape)
        if "rows" in flaws:
            rowCount = draw(st.one_of(st.sampled_from([limit, limit + 1, 2**20]), st.integers(limit, limit + 30)))
        else:
            rowCount = draw(st.integers(0, min(limit - 1, 14)) | st.integers(0, limit - 1))
    else:
        rowCount = draw(st.integers(0, 12))
    outputShape = (rowCount, 2)
    if "outputShape" in flaws:
        outputShape = draw(st.sampled_from([(rowCount, 3), (rowCount, 1), (2 * rowCount,), (rowCount, 2, 1), ()]))
    outputType = np.float64
    if "outputType" in flaws:
        outputType = draw(st.sampled_from([np.float32, swapped(np.float64), np.int64, "list"]))
    if math.prod(outputShape) > 4096:
        # Every element at one address: a long output that costs no memory.
        layout = Layout(tuple(range(len(outputShape))), (0,) * len(outputShape))
    else:
        layout = draw(layouts(len(outputShape)))
    step = draw(st.one_of(st.sampled_from(STEPS), st.integers(1, 4)))
    if "stepZero" in flaws:
        step = 0
    elif "step" in flaws:
        step = draw(st.sampled_from(BAD_UNSIGNED))
    threadCount = draw(st.sampled_from(THREAD_COUNTS))
    if "threadCount" in flaws:
        threadCount = draw(st.sampled_from(BAD_UNSIGNED))
    return field, outputShape, outputType, layout, "outputReadOnly" in flaws, step, threadCount


def isUnsigned32(value):
    if isinstance(value, (float, str)) or value is None:
        return False
    return 0 <= int(value) < 2**32


def correlationRefusal(field, output, step, threadCount):
    if not isinstance(output, np.ndarray) or output.dtype != np.dtype(np.float64) or not output.dtype.isnative \
            or not isUnsigned32(step) or not isUnsigned32(threadCount):
        return TypeError
    if not output.flags.writeable or field.ndim != 3 or output.ndim != 2 or output.shape[1] != 2 \
            or int(step) == 0 or 0 in field.shape or output.shape[0] >= shellLimit(field.shape):
        return ValueError
    return None


def assertCloseToOrderedSums(got, wanted, tolerance):
    """Sums in another order agree with the ordered ones within `tolerance`
    (1e-10 of the row's mean absolute product) and in which entries are not
    finite: a NaN or an infinity comes from the products, whatever the order."""
    assert np.array_equal(np.isfinite(got), np.isfinite(wanted)), (got, wanted)
    finite = np.isfinite(wanted)
    assertSameNumbers(got[~finite], wanted[~finite])
    assert np.all(np.abs(got[finite] - wanted[finite]) <= tolerance[finite]), (got, wanted, tolerance)


def relativeTolerance(absoluteMeans):
    with np.errstate(invalid="ignore"):
        return np.where(np.isfinite(absoluteMeans), 1e-10 * np.abs(absoluteMeans), 0.0) + 1e-300


@propertySettings(300)
@given(correlationCases())
def test_correlation_gives_the_reference_or_the_documented_refusal(case):
    field, outputShape, outputType, layout, readOnly, step, threadCount = case
    if outputType == "list":
        output, placed = [[0.0, 0.0]] * max(1, outputShape[0] if outputShape else 1), None
    else:
        placed = place(outputShape, outputType, layout, readOnly=readOnly)
        output = placed.array
    note(f"field {field.dtype}{field.shape} strides {field.strides}; output {outputType} {outputShape} {layout} "
         f"read-only {readOnly}; step {step!r}; threadCount {threadCount!r}")
    refusal = correlationRefusal(field, output, step, threadCount)
    if refusal is None:
        field32 = np.asarray(field).astype(np.float32)
        rowCount = outputShape[0]
        with np.errstate(all="ignore"):
            ordered = referenceCorrelation(field32, rowCount, int(step))
            absolute = referenceCorrelation(np.abs(field32), rowCount, int(step))
    before = placed.snapshot() if placed is not None else None
    kind, result = outcome(lithoscope.computeCorrelationFunction, field, output, step, threadCount)
    if refusal is not None:
        assert kind is refusal, (kind, result, refusal)
        if placed is not None:
            assert np.array_equal(placed.buffer, before), "a refused call wrote into its output"
        return
    assert kind == "ok" and result is None, result
    got, wanted = finalValues(placed, ordered.reshape(-1))
    if int(threadCount) == 1:
        assertSameNumbers(got, wanted)
    else:
        _, tolerance = finalValues(placed, relativeTolerance(absolute).reshape(-1))
        assertCloseToOrderedSums(got, wanted, tolerance)
    assertOnlyWritten(placed, before, 2 * outputShape[0])


@st.composite
def blockedCases(draw):
    shape = draw(st.tuples(st.integers(1, 12), st.integers(1, 12), st.integers(1, 40)))
    field = draw(bulkArrays(np.float32, shape, lambda rng, shape: rng.uniform(-2, 2, size=shape),
                            [1e30, -1e30, 3e38, 0.0]))
    limit = shellLimit(shape)
    rowCount = draw(st.integers(0, min(limit - 1, 30)))
    step = draw(st.sampled_from([1, 1, 2, 3]))
    threadCounts = draw(st.lists(st.sampled_from([2, 3, 4, 7, 16, 64, 2**32 - 1]), min_size=2, max_size=3))
    return field, rowCount, step, threadCounts


@propertySettings(60)
@given(blockedCases())
def test_correlation_tables_do_not_depend_on_the_thread_count(case):
    field, rowCount, step, threadCounts = case
    tables = []
    for threadCount in threadCounts + [threadCounts[0]]:
        table = np.full((rowCount, 2), -7.0)
        call(lithoscope.computeCorrelationFunction, field, table, step, threadCount)
        tables.append(table)
    for table in tables[1:]:
        assertSameNumbers(table, tables[0])
    single = np.full((rowCount, 2), -7.0)
    call(lithoscope.computeCorrelationFunction, field, single, step, 0)
    # The default team may be one thread, which keeps the loop order.
    ordered = np.full((rowCount, 2), -7.0)
    call(lithoscope.computeCorrelationFunction, field, ordered, step, 1)
    assert np.array_equal(single, tables[0], equal_nan=True) or np.array_equal(single, ordered, equal_nan=True)


@st.composite
def correlationOverlaps(draw):
    shape = draw(st.tuples(st.integers(1, 9), st.integers(1, 9), st.integers(2, 12)))
    field = draw(arraysOf(np.float32, shape, st.floats(-2, 2, width=32)))
    rowCount = draw(st.integers(0, min(shellLimit(shape) - 1, field.size // 4, 12)))
    # Output rows start this many bytes into the field, which may misalign them.
    shift = draw(st.integers(0, max(0, 4 * field.size - 16 * rowCount)))
    reverse = draw(st.booleans())
    threadCount = draw(st.sampled_from([1, 4]))
    return field, rowCount, shift, reverse, threadCount


@propertySettings(100)
@given(correlationOverlaps())
def test_correlation_output_over_the_field_gives_the_results_of_separate_arrays(case):
    field, rowCount, shift, reverse, threadCount = case
    expected = np.full((rowCount, 2), -7.0)
    call(lithoscope.computeCorrelationFunction, field.copy(), expected, 1, threadCount)
    placedField = place(field.shape, np.float32, Layout((0, 1, 2), (1, 1, 1)), values=field)
    layout = Layout((0, 1), (-1, 1) if reverse else (1, 1))
    start = placedField.offsets[0] + shift + (16 * (rowCount - 1) if reverse and rowCount else 0)
    output = place((rowCount, 2), np.float64, layout, buffer=placedField.buffer, start=start)
    note(f"output {shift} bytes into the field, rows reversed {reverse}")
    before = placedField.snapshot()
    call(lithoscope.computeCorrelationFunction, placedField.array, output.array, 1, threadCount)
    got, wanted = finalValues(output, expected.reshape(-1))
    assertSameNumbers(got, wanted)
    assertOnlyWritten(output, before, 2 * rowCount)


def offsetCorrelation(field, rowCount, step):
    """Per-shell sums of float32 products, offset by offset over all centres at
    once: the table of the literal reading, fast enough for large fields. The
    sums are exact (so equal to the literal ones) when the products are small
    multiples of one power of two; otherwise they differ from the literal
    ones by rounding only. Also returns the means of the absolute products."""
    Z, Y, X = field.shape
    radius = int(math.pow(rowCount, 0.5)) + 1
    while True:
        halves = [min(n - 1, radius) for n in field.shape]
        i, j, k = np.meshgrid(*[np.arange(h + 1) for h in halves], indexing="ij")
        lengths = offsetLengths(i * i + j * j + k * k)
        shells = np.unique(lengths[lengths <= np.float32(radius)])
        if shells.size > rowCount:
            break
        radius += 1
    hz, hy, hx = halves
    kernelRadius = np.float32(max(halves))
    centres = field[hz:Z - hz:step, hy:Y - hy:step, hx:X - hx:step]
    sums, absolute, counts = np.zeros(rowCount), np.zeros(rowCount), np.zeros(rowCount, np.int64)
    for dz in range(-hz, hz + 1) if centres.size else ():
        for dy in range(-hy, hy + 1):
            for dx in range(-hx, hx + 1):
                length = offsetLengths([dz * dz + dy * dy + dx * dx])[0]
                shell = int(np.searchsorted(shells, length))
                if length > kernelRadius or shell >= rowCount:
                    continue
                partners = field[hz + dz:Z - hz + dz:step, hy + dy:Y - hy + dy:step, hx + dx:X - hx + dx:step]
                products = (partners * centres).astype(np.float64)
                sums[shell] += products.sum()
                absolute[shell] += np.abs(products).sum()
                counts[shell] += products.size
    divisors = counts.astype(np.float32).astype(np.float64)
    with np.errstate(invalid="ignore"):
        means, absoluteMeans = sums / divisors, absolute / divisors
    return np.stack([shells[:rowCount].astype(np.float64), means], axis=1), absoluteMeans


@st.composite
def largeCorrelationCases(draw):
    """Fields large enough for every way of summing: indicator fields (two
    values), small integer multiples of a power of two, and general floats;
    long rows and many centres."""
    shape = (draw(st.integers(1, 24)), draw(st.integers(1, 24)), draw(st.integers(1, 160)))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["indicator", "multiples", "floats"]))
    if kind == "indicator":
        value = draw(st.sampled_from([1.0, 2.0, 0.5, -1.5, 0.1, 100.0]))
        density = draw(st.sampled_from([0.0, 0.05, 0.5, 0.95, 1.0]))
        field = np.where(rng.random(shape) < density, np.float32(value), np.float32(0)).astype(np.float32)
    elif kind == "multiples":
        scale = draw(st.sampled_from([1.0, 0.125, 16.0]))
        field = (rng.integers(-8, 9, size=shape) * scale).astype(np.float32)
    else:
        field = rng.uniform(-2, 2, size=shape).astype(np.float32)
    limit = shellLimit(shape)
    rowCount = draw(st.integers(0, min(limit - 1, 30)))
    step = draw(st.sampled_from([1, 1, 2, 3]))
    threadCount = draw(st.sampled_from([1, 1, 0, 2, 3, 16, 2**32 - 1]))
    return field, kind, rowCount, step, threadCount


@propertySettings(100)
@given(largeCorrelationCases())
def test_large_correlation_fields_give_the_reference_table(case):
    field, kind, rowCount, step, threadCount = case
    expected, absoluteMeans = offsetCorrelation(field, rowCount, step)
    output = place((rowCount, 2), np.float64, Layout((0, 1), (1, 1)))
    note(f"{kind} field {field.shape}, {rowCount} rows, step {step}, threadCount {threadCount}")
    before = output.snapshot()
    call(lithoscope.computeCorrelationFunction, field, output.array, step, threadCount)
    assertOnlyWritten(output, before, 2 * rowCount)
    table = output.array
    assert np.array_equal(table[:, 0], expected[:, 0])
    if kind != "floats" and threadCount == 1:
        assertSameNumbers(table[:, 1], expected[:, 1])
    else:
        assertCloseToOrderedSums(table[:, 1], expected[:, 1], relativeTolerance(absoluteMeans))
    if threadCount not in (0, 1):
        again = np.full((rowCount, 2), -7.0)
        call(lithoscope.computeCorrelationFunction, field, again, step, 2)
        assertSameNumbers(again, table)


# ---------------------------------------------------------------------------
# computeCurvatures

COORDINATE_SPECIALS = [0.0, -0.0, 1.0, 1e300, -1e300, 1e-300, 5e-324, math.nan, math.inf, -math.inf, 2**80, -3]


CURVATURE_FLAWS = ("indexType", "coordinateType", "shortFace", "shortVertex", "indexRange")


@st.composite
def curvatureCases(draw):
    flaws = draw(flawSets(CURVATURE_FLAWS))
    vertexCount = draw(st.integers(1 if "shortVertex" in flaws else 0, 10))
    # A coarse grid makes coincident and collinear corners common.
    regular = st.one_of(st.integers(-2, 2).map(float), st.floats(-10, 10))
    coordinate = st.one_of(regular, regular, st.sampled_from(COORDINATE_SPECIALS)) if draw(st.booleans()) \
        else regular
    widths = st.sampled_from([3] * 6 + [4, 5])
    vertices = draw(st.lists(st.lists(coordinate, min_size=3, max_size=3), min_size=vertexCount,
                             max_size=vertexCount))
    vertices = [row + [1.5] * (draw(widths) - 3) for row in vertices]

    # Without vertices, every face holds an index out of range.
    fewest = 1 if flaws & {"indexType", "shortFace", "indexRange"} else 0
    faceCount = draw(st.integers(fewest, 14 if vertexCount else max(fewest, 2)))
    bad = vertexCount == 0 or "indexRange" in flaws
    index = st.integers(0, max(vertexCount - 1, 0))
    faces = draw(st.lists(st.lists(index, min_size=3, max_size=3), min_size=faceCount, max_size=faceCount))
    faces = [row + [0, 1][:draw(widths) - 3] for row in faces]

    def anyEntry(rows, maxColumn):
        r = draw(st.integers(0, len(rows) - 1))
        return rows[r], draw(st.integers(0, min(len(rows[r]), maxColumn) - 1))

    if bad and faces:
        row, column = anyEntry(faces, 3)
        row[column] = draw(st.sampled_from([vertexCount, vertexCount + 1, 2**31 - 1, 2**32 - 1]))
    if "indexType" in flaws:
        row, column = anyEntry(faces, 5)
        row[column] = draw(st.sampled_from([-1, 2**32, 2**64, 1.0, "1", None]))
    if "coordinateType" in flaws and vertices:
        row, column = anyEntry(vertices, 5)
        row[column] = draw(st.sampled_from(["1.0", None, 2**2000]))
    for table, flaw in ((faces, "shortFace"), (vertices, "shortVertex")):
        if flaw in flaws and table:
            row = table[draw(st.integers(0, len(table) - 1))]
            del row[draw(st.integers(0, 2)):]
    forms = st.sampled_from(["lists", "lists", "tuples", "array", "stridedArray", "swappedArray"])
    return (draw(forms), faces), (draw(forms), vertices)


def tableArgument(form, rows, dtypes):
    """rows as the form says; arrays only for rows NumPy can hold as a matrix."""
    width = {len(row) for row in rows}
    numeric = all(isinstance(x, (int, float)) and not isinstance(x, bool) for row in rows for x in row)
    if form in ("array", "stridedArray", "swappedArray") and len(width) <= 1 and numeric:
        dtype = dtypes(rows)
        if dtype is not None:
            array = np.array(rows, dtype=dtype).reshape(len(rows), width.pop() if width else 0)
            if form == "stridedArray":
                array = np.repeat(np.repeat(array, 2, axis=0), 2, axis=1)[::2, ::2]
            elif form == "swappedArray":
                array = array.astype(swapped(array.dtype))
            return array
    if form == "tuples":
        return tuple(tuple(row) for row in rows)
    return [list(row) for row in rows]


def faceDtype(rows):
    values = [x for row in rows for x in row]
    for dtype in (np.uint8, np.int32, np.uint32, np.int64):
        info = np.iinfo(dtype)
        if all(info.min <= x <= info.max for x in values):
            return dtype
    return None


def vertexDtype(rows):
    values = [x for row in rows for x in row]
    if all(isinstance(x, float) and (not math.isfinite(x) or abs(x) < 1e30) for x in values):
        return np.float32 if all(np.float32(x) == x or not math.isfinite(x) for x in values) else np.float64
    try:
        return np.float64 if all(abs(float(x)) < 1e308 for x in values) else None
    except OverflowError:
        return None


def curvatureRefusal(faces, vertices):
    """Conversion failures (TypeError) first, then rows the computation cannot
    read (ValueError); returns the exception and the (table, row) pairs that
    may be named."""
    def badIndex(x):
        return isinstance(x, (float, str)) or x is None or not 0 <= int(x) < 2**32

    def badCoordinate(x):
        if isinstance(x, str) or x is None:
            return True
        try:
            float(x)
        except OverflowError:
            return True
        return False

    if any(badIndex(x) for row in faces for x in row) or any(badCoordinate(x) for row in vertices for x in row):
        return TypeError, None
    named = [("faces", r) for r, row in enumerate(faces) if len(row) < 3]
    named += [("vertices", r) for r, row in enumerate(vertices) if len(row) < 3]
    named += [("faces", r) for r, row in enumerate(faces)
              if len(row) >= 3 and max(int(x) for x in row[:3]) >= len(vertices)]
    return (ValueError, named) if named else None


@propertySettings(300)
@given(curvatureCases())
def test_curvatures_give_the_reference_or_the_documented_refusal(case):
    (faceForm, faceRows), (vertexForm, vertexRows) = case
    faces = tableArgument(faceForm, faceRows, faceDtype)
    vertices = tableArgument(vertexForm, vertexRows, vertexDtype)
    note(f"faces {type(faces).__name__} {getattr(faces, 'dtype', '')}; vertices {type(vertices).__name__} "
         f"{getattr(vertices, 'dtype', '')}")
    refusal = curvatureRefusal([list(row) for row in faces], [list(row) for row in vertices])
    kind, result = outcome(lithoscope.computeCurvatures, faces, vertices)
    if refusal is None:
        assert kind == "ok", result
        assertSameRows(result, referenceCurvatures([[int(x) for x in row] for row in faces],
                                                   [[float(x) for x in row] for row in vertices]))
        return
    error, named = refusal
    assert kind is error, (kind, result, refusal)
    if error is ValueError:
        match = re.match(r"(faces|vertices) row (\d+):", result)
        assert match and (match.group(1), int(match.group(2))) in named, (result, named)


@st.composite
def largeMeshes(draw):
    """Meshes of thousands of vertices and faces: random triangles over a
    perturbed grid, with repeated corners and vertices in no face."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    vertexCount = draw(st.sampled_from([1, 50, 1000, 5000]))
    faceCount = draw(st.sampled_from([0, 1, 100, 3000, 12000]))
    vertices = np.round(rng.uniform(-4, 4, size=(vertexCount, 3)), draw(st.sampled_from([0, 1, 12])))
    faces = rng.integers(0, vertexCount, size=(faceCount, 3))
    faceForm = draw(st.sampled_from(["lists", np.int32, np.int64, np.uint32]))
    vertexForm = draw(st.sampled_from(["lists", np.float64, np.float32]))
    return faces, vertices, faceForm, vertexForm, rng.integers(0, vertexCount, size=24)


def vertexRowReference(faces, vertices, j):
    """Row j by the literal reading of the faces that hold vertex j, over
    those faces' vertices only: a row depends on nothing else."""
    incident = faces[(faces == j).any(axis=1)]
    used, compact = np.unique(np.concatenate([[j], incident.ravel()]), return_inverse=True)
    rows = referenceCurvatures(compact[1:].reshape(-1, 3).tolist(), vertices[used].tolist())
    return rows[int(np.searchsorted(used, j))]


@propertySettings(25)
@given(largeMeshes())
def test_large_meshes_give_the_reference_rows(case):
    faces, vertices, faceForm, vertexForm, samples = case
    vertices = vertices.astype(np.float32).astype(np.float64) if vertexForm == np.float32 else vertices
    faceArgument = faces.tolist() if faceForm == "lists" else faces.astype(faceForm)
    vertexArgument = vertices.tolist() if vertexForm == "lists" else vertices.astype(vertexForm)
    note(f"{len(vertices)} vertices as {vertexForm}, {len(faces)} faces as {faceForm}")
    rows = call(lithoscope.computeCurvatures, faceArgument, vertexArgument)
    assert len(rows) == len(vertices)
    checked = sorted({0, len(vertices) - 1, *samples.tolist()}) if len(vertices) else []
    assertSameRows([rows[j] for j in checked], [vertexRowReference(faces, vertices, j) for j in checked])
