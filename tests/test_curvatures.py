"""computeCurvatures: bit-identity with a literal reference, worked examples,
table conversions (lists, sequences, NumPy arrays) and refusals."""

import gc
import math
import os
import random
import re
import signal
import subprocess
import sys
import time
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import lithoscope

from lithodev import drivers, yardsticks
from lithodev.meshes import icosphere, irregular, torus
from support.curvatures import assertSameRows, cross, length, referenceCurvatures
from support.interrupts import childCommand
from support.timing import INTERRUPT_LATENCY

computeCurvatures = lithoscope.computeCurvatures

# ---------------------------------------------------------------------------
# Meshes

def perturbedSphere(level, seed):
    rng = random.Random(seed)
    faces, vertices = icosphere(level)
    return faces.tolist(), [[x * (1.0 + 0.05 * rng.uniform(-1, 1)) for x in v] for v in vertices.tolist()]


def randomMesh(seed, vertexCount=40, faceCount=90):
    """Random triangles over random points: obtuse and acute corners, shared
    vertices, vertices without faces, extra row entries, repeated corners."""
    rng = random.Random(seed)
    vertices = [[rng.uniform(-2, 2) for _ in range(3)] for _ in range(vertexCount)]
    for row in rng.sample(vertices, 5):
        row.append(rng.uniform(-9, 9))
    faces = [rng.sample(range(vertexCount - 3), 3) for _ in range(faceCount)]
    for row in rng.sample(faces, 5):
        row.append(rng.randrange(vertexCount))
    for row in rng.sample(faces, 3):
        row[rng.randrange(3)] = row[(rng.randrange(2) + 1) % 3]
    return faces, vertices


OCTAHEDRON_VERTICES = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
OCTAHEDRON_FACES = [[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]]

S = math.sqrt(3) / 2
BIPYRAMID_VERTICES = [[1, 0, 0], [-0.5, S, 0], [-0.5, -S, 0], [0, 0, 0.25], [0, 0, -0.25]]
BIPYRAMID_FACES = [[0, 1, 3], [1, 2, 3], [2, 0, 3], [1, 0, 4], [2, 1, 4], [0, 2, 4]]

FAN_VERTICES = [[0, 0, 2.5]] + [[math.cos(k * math.pi / 3), math.sin(k * math.pi / 3), 2.5] for k in range(6)]
FAN_FACES = [[0, 1 + k, 1 + (k + 1) % 6] for k in range(6)]

DEGENERATE_VERTICES = [[0, 0, 0], [1, 0, 0], [2, 0, 0], [1, 1, 1], [2, 2, 2], [0, 1, 0], [0, 0, 1], [5, 5, 5]]
DEGENERATE_FACES = [
    [0, 1, 2],  # collinear, cross product exactly zero
    [0, 3, 4],  # collinear along (1, 1, 1): cosines rounded past ±1
    [0, 0, 5],  # repeated corner
    [0, 1, 1],
    [6, 6, 6],  # all corners equal
    [1, 5, 6, 0],  # a proper face given four entries
]


def reversedFaces(faces):
    return [[row[0], row[2], row[1]] for row in faces]


MESHES = {
    "random0": randomMesh(0),
    "random1": randomMesh(1),
    "random2": randomMesh(2, vertexCount=12, faceCount=40),
    "sphere2": perturbedSphere(2, 7),
    "sphere3": perturbedSphere(3, 8),
    "sphere2Reversed": (reversedFaces(perturbedSphere(2, 9)[0]), perturbedSphere(2, 9)[1]),
    "degenerate": (DEGENERATE_FACES, DEGENERATE_VERTICES),
    "degenerateInSphere": (perturbedSphere(1, 3)[0] + [[0, 0, 1], [2, 2, 2], [3, 4, 3]], perturbedSphere(1, 3)[1]),
    "octahedron": (OCTAHEDRON_FACES, OCTAHEDRON_VERTICES),
    "bipyramid": (BIPYRAMID_FACES, BIPYRAMID_VERTICES),
    "fan": (FAN_FACES, FAN_VERTICES),
    "noFaces": ([], [[1, 2, 3], [4, 5, 6]]),
    "empty": ([], []),
}


@pytest.mark.parametrize("name", sorted(MESHES))
def test_rows_are_bit_identical_to_the_reference(name):
    faces, vertices = MESHES[name]
    assertSameRows(computeCurvatures(faces, vertices), referenceCurvatures(faces, vertices))


# ---------------------------------------------------------------------------
# Threads: meshes large enough for a team, rows compared across thread counts


def fewVertices():
    rng = np.random.default_rng(5)
    return rng.integers(0, 40, (30000, 3)), rng.normal(size=(40, 3))


def mostlyUnused():
    faces, vertices = icosphere(3)
    return faces, np.concatenate([vertices, np.random.default_rng(6).normal(size=(30000, 3))])


LARGE_MESHES = {
    "shuffledTorus": lambda: irregular(*torus(120, 100), seed=1),
    "orderedTorus": lambda: irregular(*torus(100, 130), seed=2, shuffle=False),
    "fewVertices": fewVertices,
    "mostlyUnused": mostlyUnused,
}

# Rows of every mesh as .npy files, and the number of threads of the process
# once the calls are done (a team's threads stay alive between regions).
ROWS_WITH_THREADS = """
import os, sys
import numpy as np
import lithoscope
directory = sys.argv[1]
for name in sys.argv[2:]:
    mesh = np.load(os.path.join(directory, name + ".npz"))
    rows = lithoscope.computeCurvatures(mesh["faces"], mesh["vertices"])
    np.save(os.path.join(directory, name + "." + os.environ["OMP_NUM_THREADS"] + ".npy"), np.array(rows))
print(len(os.listdir("/proc/self/task")))
"""


def sameBits(actual, expected):
    """Bit for bit, with every NaN alike."""
    nan = np.isnan(expected)
    return (actual.shape == expected.shape and np.array_equal(np.isnan(actual), nan)
            and np.array_equal(actual[~nan].view(np.uint64), expected[~nan].view(np.uint64)))


@pytest.fixture(scope="module")
def literal():
    reason = drivers.missing("literalCurvatures")
    if reason:
        pytest.skip(reason)
    return yardsticks.literalCurvatures()


def test_literal_reference_in_cpp_equals_the_python_one(literal):
    for name in ["random0", "degenerate", "sphere2Reversed", "noFaces"]:
        faces, vertices = MESHES[name]
        faces = [row[:3] for row in faces]
        vertices = [row[:3] for row in vertices]
        expected = np.array(referenceCurvatures(faces, vertices)).reshape(-1, 3)
        assert sameBits(literal(np.array(faces).reshape(-1, 3), np.array(vertices).reshape(-1, 3)), expected), name


def test_rows_are_the_same_bits_for_every_thread_count(literal, tmp_path):
    for name, make in LARGE_MESHES.items():
        faces, vertices = make()
        np.savez(tmp_path / (name + ".npz"), faces=faces, vertices=vertices)
    counts = [1, 2, 3, 5, 16]
    for count in counts:
        environment = dict(os.environ, OMP_NUM_THREADS=str(count), OPENBLAS_NUM_THREADS="1")
        threads = subprocess.run([sys.executable, "-c", ROWS_WITH_THREADS, str(tmp_path), *LARGE_MESHES],
                                 env=environment, capture_output=True, text=True, check=True).stdout
        if count > 1 and (os.cpu_count() or 1) > 1:
            assert int(threads) > 1, "no team ran"
    for name in LARGE_MESHES:
        mesh = np.load(tmp_path / (name + ".npz"))
        oneThread = np.load(tmp_path / (name + ".1.npy"))
        assert sameBits(oneThread, literal(mesh["faces"], mesh["vertices"])), name
        for count in counts[1:]:
            rows = np.load(tmp_path / f"{name}.{count}.npy")
            assert rows.tobytes() == oneThread.tobytes(), (name, count)
        assert np.array(computeCurvatures(mesh["faces"], mesh["vertices"])).tobytes() == oneThread.tobytes()


# ---------------------------------------------------------------------------
# Interruption: a KeyboardInterrupt stops a long conversion or computation

LONG_CALLS = {
    # Entries of a C-level sequence: no Python code runs that would notice the signal.
    "longRow": "faces, vertices = [range(2 ** 40)], TRIANGLE",
    # Python code runs for every row; the interruption comes out of it.
    "lazyTable": """
class Lazy:
    def __len__(self):
        return 10 ** 9
    def __getitem__(self, index):
        return [0, 1, 2]
faces, vertices = Lazy(), TRIANGLE""",
    "longVertexRow": "faces, vertices = [[0, 1, 2]], [[0.0] * 3, [0.0] * 3, range(2 ** 40)]",
    "computation": """
import numpy as np
rng = np.random.default_rng(0)
faces, vertices = rng.integers(0, 1000, (16_000_000, 3), dtype=np.uint32), rng.normal(size=(1000, 3))""",
}

INTERRUPTED = """
import sys, time
import lithoscope
TRIANGLE = [[0.0, 0.0, 0.0], [4.0, 0.0, 0.0], [0.0, 3.0, 0.0]]
expected = lithoscope.computeCurvatures([[0, 1, 2]], TRIANGLE)
{setup}
print("ready", flush=True)
try:
    rows = lithoscope.computeCurvatures(faces, vertices)
    print("completed", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("works" if lithoscope.computeCurvatures([[0, 1, 2]], TRIANGLE) == expected else "broken", flush=True)
"""


@pytest.mark.parametrize("call,threads", [(call, 1) for call in sorted(LONG_CALLS)] + [("computation", 2)])
def test_keyboard_interrupt_stops_a_long_call(call, threads):
    environment = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    code = INTERRUPTED.format(setup=LONG_CALLS[call])
    with subprocess.Popen(childCommand(code), stdout=subprocess.PIPE, text=True, env=environment) as child:
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            outcome = child.stdout.readline()
            latency = time.monotonic() - sent
            assert outcome == "interrupted\n"
            assert latency < INTERRUPT_LATENCY
            assert child.stdout.readline() == "works\n"
        finally:
            child.kill()


# ---------------------------------------------------------------------------
# Worked examples


def test_right_triangle_in_both_windings():
    vertices = [[0, 0, 0], [4, 0, 0], [0, 3, 0]]
    third = 3.1415926 - math.pi / 2 - math.acos(0.8)
    expected = [[5 / 12, (6.283 - math.pi / 2) / 3, 3.0],
                [1 / 2, (6.283 - math.acos(0.8)) / 1.5, 1.5],
                [2 / 3, (6.283 - third) / 1.5, 1.5]]
    for faces in ([[0, 1, 2]], [[0, 2, 1]]):
        rows = computeCurvatures(faces, vertices)
        assert [row[2] for row in rows] == [3.0, 1.5, 1.5]
        for row, wanted in zip(rows, expected):
            assert row[:2] == pytest.approx(wanted[:2], rel=1e-6)


@pytest.mark.parametrize("reverse", [False, True])
def test_octahedron(reverse):
    faces = reversedFaces(OCTAHEDRON_FACES) if reverse else OCTAHEDRON_FACES
    for mean, gaussian, area in computeCurvatures(faces, OCTAHEDRON_VERTICES):
        assert mean == pytest.approx(1.0 if reverse else -1.0, abs=1e-14)
        assert gaussian == pytest.approx((6.283 - 4 * math.pi / 3) * math.sqrt(3) / 2, rel=1e-6)
        assert area == pytest.approx(2 / math.sqrt(3), rel=1e-6)


# Powers of two from the smallest to the largest scale at which every result is
# a normal double, through the band where fourth powers of edge lengths left
# the double range (an octahedron's mean curvature changed sign beyond 2^256).
EXTREME_EXPONENTS = [-480, -330, -260, -200, 200, 256, 300, 480]


@pytest.mark.parametrize("exponent", EXTREME_EXPONENTS)
@pytest.mark.parametrize("mesh", ["octahedron", "icosphere", "irregular"])
def test_rows_scale_exactly_with_the_mesh(mesh, exponent):
    faces, vertices = {
        "octahedron": (OCTAHEDRON_FACES, OCTAHEDRON_VERTICES),
        "icosphere": icosphere(2),
        "irregular": irregular(*icosphere(2)),
    }[mesh]
    vertices = np.asarray(vertices, dtype=np.float64)
    plain = np.array(computeCurvatures(faces, vertices))
    scaled = np.array(computeCurvatures(faces, np.ldexp(vertices, exponent)))
    # H scales as 1/s, K as 1/s², the area as s²: to the bit for s = 2^k.
    expected = np.stack([np.ldexp(plain[:, 0], -exponent), np.ldexp(plain[:, 1], -2 * exponent),
                         np.ldexp(plain[:, 2], 2 * exponent)], axis=1)
    assert sameBits(scaled, expected)


def test_a_stray_far_vertex_does_not_rescale_the_mesh():
    vertices = np.vstack([np.asarray(OCTAHEDRON_VERTICES, np.float64), [[1e300, 0.0, 0.0]]])
    rows = np.array(computeCurvatures(OCTAHEDRON_FACES, vertices))
    assert sameBits(rows[:-1], np.array(computeCurvatures(OCTAHEDRON_FACES, OCTAHEDRON_VERTICES)))
    assert math.isnan(rows[-1, 0]) and rows[-1, 1:].tolist() == [math.inf, 0.0]


@pytest.mark.parametrize("reverse", [False, True])
def test_flat_bipyramid_uses_both_obtuse_rules(reverse):
    faces = reversedFaces(BIPYRAMID_FACES) if reverse else BIPYRAMID_FACES
    rows = computeCurvatures(faces, BIPYRAMID_VERTICES)
    faceArea = 0.5 * length(cross([-1.5, S, 0], [-1, 0, 0.25]))
    sign = 1 if reverse else -1
    for mean, gaussian, area in rows[:3]:
        assert area == pytest.approx(4 * 0.25 * faceArea, rel=1e-12)
        assert [mean, gaussian] == pytest.approx([sign * 1.8, 8.2], rel=0.03)
    for mean, gaussian, area in rows[3:]:
        assert area == pytest.approx(3 * 0.5 * faceArea, rel=1e-12)
        assert [mean, gaussian] == pytest.approx([sign * 0.8, 0.41], rel=0.03)


def test_flat_fan_centre():
    mean, gaussian, area = computeCurvatures(FAN_FACES, FAN_VERTICES)[0]
    assert area == pytest.approx(math.sqrt(3) / 2, rel=1e-6)
    assert gaussian == pytest.approx((6.283 - 2 * math.pi) / (math.sqrt(3) / 2), rel=1e-6)
    assert 0.0 <= mean < 1e-14


def test_corner_between_threshold_and_right_angle_counts_as_obtuse():
    angle = 1.57078  # above 1.57075, below pi / 2
    vertices = [[0, 0, 0], [2, 0, 0], [math.cos(angle), math.sin(angle), 0]]
    rows = computeCurvatures([[0, 1, 2]], vertices)
    area = math.sin(angle)
    assert [row[2] for row in rows] == pytest.approx([0.5 * area, 0.25 * area, 0.25 * area], rel=1e-12)
    assertSameRows(rows, referenceCurvatures([[0, 1, 2]], vertices))


def test_vertices_without_faces():
    rows = computeCurvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [3, 3, 3]])
    assert math.isnan(rows[3][0]) and rows[3][1:] == [math.inf, 0.0]
    assert all(math.isfinite(x) for row in rows[:3] for x in row)


def test_degenerate_face_never_negates_its_vertices():
    faces, vertices = perturbedSphere(1, 5)
    rows = computeCurvatures(faces + [[0, 0, 1]], vertices)
    assert all(row[0] < 0 for row in rows[2:])
    assert not rows[0][0] < 0 and not rows[1][0] < 0




# Corners +NaN and -NaN along one axis: every edge, length and cotangent
# quotient is NaN, and the edge leaving a corner carries the sign of the first
# NaN in its difference. Where both operands of an addition are NaN, the
# result has the first one's sign, so the mixed area of a vertex shows which
# quotient came first (that of the edge leaving it) and which face came first.
@pytest.mark.parametrize("faces, signs", [
    ([[0, 1, 2]], [1, -1, -1]),
    ([[1, 2, 0]], [1, -1, -1]),
    ([[0, 2, 1]], [-1, 1, 1]),
    ([[0, 1, 2], [0, 2, 1]], [1, -1, -1]),
    ([[0, 2, 1], [0, 1, 2]], [-1, 1, 1]),
])
def test_nan_mixed_areas_keep_the_sign_of_the_written_order(faces, signs):
    vertices = [[0.0, 0.0, 0.0], [math.nan, 0.0, 0.0], [-math.nan, 0.0, 0.0]]
    rows = computeCurvatures(faces, vertices)
    assert all(math.isnan(row[2]) for row in rows)
    assert [math.copysign(1, row[2]) for row in rows] == signs
# ---------------------------------------------------------------------------
# Table conversions, with pybind11's own list and number conversions as the
# yardstick for what is accepted.

@pytest.fixture(scope="session")
def stockConversions():
    """pybind11 module taking the same tables through std::vector, built with
    the pybind11 release the module is built with."""
    reason = drivers.missing("conversionFloor", extension=True)
    if reason:
        pytest.skip(reason)
    return yardsticks.conversionFloor()


class IndexOnly:
    def __index__(self):
        return 1


class IntOnly:
    def __int__(self):
        return 2


class FloatOnly:
    def __float__(self):
        return 0.5


FACE_ENTRIES = [0, 2, True, False, -1, 2 ** 32 - 1, 2 ** 32, 2 ** 64, -2 ** 70, 1.0, 2.5, float("nan"),
                np.float64(1), np.float32(1.7), np.float32(-0.5), np.float32(-1), np.float32("nan"),
                np.float16(2.5), np.longdouble("1.5"), np.uint32(2), np.int64(1), np.int8(-1),
                np.uint64(2 ** 40), np.bool_(True), Decimal("1.9"), Fraction(5, 2), complex(1, 0),
                "1", b"1", None, IndexOnly(), IntOnly(), FloatOnly(), [1]]

VERTEX_ENTRIES = [1, -7, True, 2 ** 80, 2 ** 2000, 0.1, float("inf"), float("nan"), np.float32(0.1),
                  np.float16(0.1), np.longdouble("0.1"), np.int64(2 ** 62 + 1), np.uint64(2 ** 64 - 1),
                  np.bool_(True), Decimal("0.1"), Fraction(1, 3), complex(1, 0), "1.0", None,
                  IndexOnly(), IntOnly(), FloatOnly(), [0.5]]

TRIANGLE = [[0.0, 0.0, 0.0], [4.0, 0.0, 0.0], [0.0, 3.0, 0.0]]


def outcome(function, *arguments):
    """Result, or the exception's type and message."""
    try:
        return function(*arguments)
    except (TypeError, ValueError) as error:
        return type(error), re.sub(r"Invoked with:.*", "", str(error), flags=re.S)


def assertSameOutcome(first, second):
    if isinstance(first, list) and isinstance(second, list):
        assertSameRows(first, second)
    else:
        assert first == second


def accepted(function, *arguments):
    try:
        function(*arguments)
    except TypeError:
        return False
    except ValueError:  # conversions passed; the rows were refused afterwards
        return True
    return True


@pytest.mark.parametrize("entry", FACE_ENTRIES, ids=repr)
@pytest.mark.parametrize("slot", [0, 3])
def test_face_entries_convert_as_pybind11_does(stockConversions, entry, slot):
    faces = [[0, 1, 2, 0]]
    faces[0][slot] = entry
    vertices = TRIANGLE + [[float(k), 1.0, 2.0] for k in range(3, 12)]
    ours = outcome(computeCurvatures, faces, vertices)
    if not accepted(stockConversions.tables, faces, vertices):
        assert ours[0] is TypeError
        return
    converted = stockConversions.tables(faces, vertices)[0]
    assertSameOutcome(ours, outcome(computeCurvatures, converted, vertices))


@pytest.mark.parametrize("entry", VERTEX_ENTRIES, ids=repr)
@pytest.mark.parametrize("slot", [2, 3])
def test_vertex_entries_convert_as_pybind11_does(stockConversions, entry, slot):
    vertices = [list(row) + [9.0] for row in TRIANGLE]
    vertices[1][slot] = entry
    ours = outcome(computeCurvatures, [[0, 1, 2]], vertices)
    if not accepted(stockConversions.tables, [[0, 1, 2]], vertices):
        assert ours[0] is TypeError
        return
    converted = stockConversions.tables([[0, 1, 2]], vertices)[1]
    assertSameRows(ours, referenceCurvatures([[0, 1, 2]], converted))


class Rows:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, rows):
        self.rows = rows

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, index):
        return self.rows[index]


def readOnly(array):
    array.flags.writeable = False
    return array


def matrix(rows):
    """An ndarray subclass whose rows and items are 2-D again."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(rows)


TABLE_FORMS = [
    ("tuples", lambda rows: tuple(tuple(row) for row in rows)),
    ("customSequence", lambda rows: Rows([Rows(list(row)) for row in rows])),
    ("bytearrayRows", lambda rows: [bytearray(row) if all(isinstance(x, int) for x in row) else row
                                    for row in rows]),
    ("listOfArrays", lambda rows: [np.array(row) for row in rows]),
    ("array", lambda rows: np.array(rows)),
    ("stridedArray", lambda rows: np.repeat(np.array(rows), 2, axis=1)[:, ::2]),
    ("fortranArray", lambda rows: np.asfortranarray(np.array(rows))),
    ("byteSwappedArray", lambda rows: np.array(rows).astype(np.array(rows).dtype.newbyteorder())),
    ("readOnlyArray", lambda rows: readOnly(np.array(rows))),
    ("dict", lambda rows: {k: row for k, row in enumerate(rows)}),
    ("generator", lambda rows: (row for row in rows)),
    ("stringRow", lambda rows: ["abc"] + list(rows)),
    ("bytesRow", lambda rows: [b"\x00\x01\x02"] + list(rows)),
    ("string", lambda rows: "012"),
    ("setRow", lambda rows: [set(rows[0])] + list(rows[1:])),
    ("matrix", lambda rows: matrix(rows)),
    ("scalarRows", lambda rows: [0, 1, 2]),
]


@pytest.mark.parametrize("name,form", TABLE_FORMS, ids=[name for name, _ in TABLE_FORMS])
@pytest.mark.parametrize("table", ["faces", "vertices"])
def test_table_forms_convert_as_pybind11_does(stockConversions, name, form, table):
    faces, vertices = perturbedSphere(0, 1)
    arguments = [form(faces), vertices] if table == "faces" else [faces, form(vertices)]
    ours = outcome(computeCurvatures, *arguments)
    arguments = [form(faces), vertices] if table == "faces" else [faces, form(vertices)]
    if not accepted(stockConversions.tables, *arguments):
        assert ours[0] is TypeError
    else:
        assertSameRows(ours, referenceCurvatures(*stockConversions.tables(*arguments)))


def test_ranges_and_integer_coordinates():
    rows = computeCurvatures([range(0, 3)], [range(0, 3), (4, 0, 0), [0, 3, 0]])
    assertSameRows(rows, referenceCurvatures([[0, 1, 2]], [[0, 1, 2], [4, 0, 0], [0, 3, 0]]))


MATRIX_DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
                 np.float16, np.float32, np.float64, np.longdouble]


def faceArrays(dtype):
    """Faces of a small mesh in dtype, with values that each conversion path must
    treat alike: in range, negative, truncated, too large, not a number."""
    base = np.array(perturbedSphere(0, 2)[0])
    candidates = [base, base[:, :2], np.zeros((0, 3)), np.zeros((3, 0)), np.concatenate([base, base], axis=1)]
    if dtype == np.bool_:
        candidates.append(np.array([[1, 0, 1], [0, 0, 0]]))
    for value in [-1, -0.5, 0.7, 11.9, 255, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 63, math.nan, math.inf]:
        array = base.astype(np.float64)
        array[3, 1] = value
        candidates.append(array)
    arrays = []
    with np.errstate(all="ignore"):
        for candidate in candidates:
            if np.issubdtype(dtype, np.integer) and not np.isfinite(candidate).all():
                continue
            arrays.append(candidate.astype(dtype))
    return arrays


@pytest.mark.parametrize("dtype", MATRIX_DTYPES, ids=lambda d: np.dtype(d).name)
def test_face_arrays_read_in_place_equal_the_sequence_path(dtype):
    vertices = perturbedSphere(0, 2)[1]
    for array in faceArrays(dtype):
        asRows = list(array)  # rows of NumPy scalars: the sequence path
        assertSameOutcome(outcome(computeCurvatures, array, vertices), outcome(computeCurvatures, asRows, vertices))


@pytest.mark.parametrize("dtype", MATRIX_DTYPES, ids=lambda d: np.dtype(d).name)
def test_vertex_arrays_read_in_place_equal_the_sequence_path(dtype):
    faces, vertices = perturbedSphere(0, 2)
    base = np.array(vertices) * 1000
    base[4, 2] = 2.0 ** 62 + 3 if np.issubdtype(dtype, np.integer) else 0.1
    with np.errstate(all="ignore"):
        arrays = [base.astype(dtype), np.concatenate([base, base], axis=1).astype(dtype), base[:, :2].astype(dtype)]
    for array in arrays:
        assertSameOutcome(outcome(computeCurvatures, faces, array), outcome(computeCurvatures, faces, list(array)))


def test_arrays_equal_lists_on_a_sphere():
    faces, vertices = perturbedSphere(3, 4)
    expected = computeCurvatures(faces, vertices)
    for faceDtype in [np.int64, np.uint32, np.int32]:
        assertSameRows(computeCurvatures(np.array(faces, dtype=faceDtype), np.array(vertices)), expected)


def test_numpy_is_not_imported():
    code = ("import sys, lithoscope; rows = lithoscope.computeCurvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], "
            "[0, 1, 0]]); assert len(rows) == 3 and 'numpy' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


# ---------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize("faces,vertices,message", [
    ([[0, 1, 2], [0, 1, 40]], TRIANGLE, "faces row 1: vertex index 40 is not below the vertex count 3"),
    ([[0, 1, 2], [3, 1, 2, 7]], TRIANGLE, "faces row 1: vertex index 3 is not below the vertex count 3"),
    ([[0, 1, 2], [0, 1], [0]], TRIANGLE, "faces row 1: expected at least 3 entries, got 2"),
    ([[0, 1, 2]], [[0, 0, 0], [1, 0], [0, 1, 0]], "vertices row 1: expected at least 3 entries, got 2"),
    ([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], []], "vertices row 2: expected at least 3 entries, got 0"),
    (np.zeros((4, 2), np.int32), TRIANGLE, "faces row 0: expected at least 3 entries, got 2"),
    ([[0, 1, 2]], np.zeros((3, 1)), "vertices row 0: expected at least 3 entries, got 1"),
    (np.zeros((2 ** 31, 0), np.int32), TRIANGLE, "faces: 2147483648 rows, more than the 2147483647 supported"),
    ([], np.zeros((2 ** 31, 0)), "vertices: 2147483648 rows, more than the 2147483647 supported"),
    (Rows(range(2 ** 31)), TRIANGLE, "faces: 2147483648 rows, more than the 2147483647 supported"),
], ids=["index", "indexInLongRow", "shortFace", "shortVertex", "emptyVertex", "narrowFaceArray",
        "narrowVertexArray", "manyFaces", "manyVertices", "manyFaceRows"])
def test_rows_outside_the_data_model_raise_value_error(faces, vertices, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        computeCurvatures(faces, vertices)


class Failing:
    """A sequence whose length or item 2 raises, or whose length lies."""

    def __init__(self, failure, item, error=LookupError, length=3):
        self.failure, self.item, self.error, self.length = failure, item, error, length

    def __len__(self):
        if self.failure == "length":
            raise self.error("length")
        return self.length

    def __getitem__(self, index):
        if self.failure == "item" and index == 2:
            raise self.error("item 2")
        if index >= 3:
            raise IndexError(index)
        return self.item


class Raising:
    """An entry whose integer or float conversion raises."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error("index")

    def __float__(self):
        raise self.error("float")


class Shrinking:
    """An entry whose conversion empties the table it belongs to."""

    def __init__(self, table):
        self.table = table

    def __index__(self):
        self.table.clear()
        return 1


def shrinkingTable():
    rows = [[0, 1, 2], [0, 1, 2], [0, 1, 2]]
    rows[0][1] = Shrinking(rows)
    return rows


ROW = [0, 1, 2]
ODD_TABLES = [
    ("lengthRaises", lambda: Failing("length", ROW, KeyError)),
    ("itemRaises", lambda: Failing("item", ROW)),
    ("lengthLies", lambda: Failing(None, ROW, length=5)),
    ("lengthTooLarge", lambda: Failing(None, ROW, length=2 ** 63)),
    ("negativeLength", lambda: Failing(None, ROW, length=-1)),
    ("rowLengthRaises", lambda: [ROW, Failing("length", 0, KeyError)]),
    ("rowItemRaises", lambda: [ROW, Failing("item", 0, ValueError)]),
    ("twoDimensionalMemoryview", lambda: memoryview(bytearray(9)).cast("B", [3, 3])),
    ("emptiedWhileConverted", shrinkingTable),
    ("entryRaises", lambda: [[0, Raising(ValueError), 2]]),
]


@pytest.mark.parametrize("name,table", ODD_TABLES, ids=[name for name, _ in ODD_TABLES])
def test_failures_while_converting_are_the_standard_type_error(name, table):
    with pytest.raises(TypeError, match="incompatible function arguments") as caught:
        computeCurvatures(table(), TRIANGLE)
    assert caught.value.__cause__ is None
    vertices = [[0.0, 0.0, 0.0], [4.0, 0.0, 0.0], [0.0, 3.0, 0.0]]
    rows = table()
    if name not in ("twoDimensionalMemoryview", "emptiedWhileConverted", "entryRaises"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            computeCurvatures([[0, 1, 2]], [vertices[0], rows, vertices[2]] if name.startswith("row") else rows)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("place", ["length", "item", "rowLength", "faceEntry", "vertexEntry"])
def test_interruptions_and_exhausted_memory_propagate(place, error):
    faces, vertices = [[0, 1, 2]], [list(row) for row in TRIANGLE]
    if place == "length":
        faces = Failing("length", ROW, error)
    elif place == "item":
        vertices = Failing("item", [0.0, 1.0, 2.0], error)
    elif place == "rowLength":
        faces = [Failing("length", 0, error)]
    elif place == "faceEntry":
        faces[0][2] = Raising(error)
    else:
        vertices[1][0] = Raising(error)
    with pytest.raises(error):
        computeCurvatures(faces, vertices)
    assertSameRows(computeCurvatures([[0, 1, 2]], TRIANGLE), referenceCurvatures([[0, 1, 2]], TRIANGLE))


def test_refusal_is_the_standard_type_error():
    with pytest.raises(TypeError, match=re.escape("1. (arg0: list[list[int]], arg1: list[list[float]]) -> "
                                                  "list[list[float]]")):
        computeCurvatures([[0, 1, 2.0]], TRIANGLE)
    with pytest.raises(TypeError):
        computeCurvatures(faces=[[0, 1, 2]], vertices=TRIANGLE)


def test_signature():
    assert computeCurvatures.__doc__ == ("computeCurvatures(arg0: list[list[int]], arg1: list[list[float]]) -> "
                                         "list[list[float]]\n\ncomputeCurvatures\n")


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("enabled", [True, False])
def test_garbage_collector_state_is_kept(enabled):
    """Large results are built with the collector paused; its state is the
    caller's again afterwards, also when building fails, and the rows are
    ordinary tracked lists."""
    vertices = np.random.default_rng(3).normal(size=(20000, 3))
    faces = [[0, 1, 2]]
    testcapi = pytest.importorskip("_testcapi")
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        rows = computeCurvatures(faces, vertices)
        assert gc.isenabled() == enabled
        # A failing allocation after the first few thousand rows.
        testcapi.set_nomemory(12000, 12001)
        try:
            # A float gives TypeError, a list RuntimeError.
            with pytest.raises((TypeError, RuntimeError), match="Unable to convert|Could not allocate list"):
                computeCurvatures(faces, vertices)
        finally:
            testcapi.remove_mem_hooks()
        assert gc.isenabled() == enabled
    finally:
        gc.enable() if was else gc.disable()
    assert all(gc.is_tracked(row) for row in rows[::1000])
    assertSameRows(rows, computeCurvatures(faces, vertices.tolist()))


# Argument conversion may meet a failing allocation too; an interpreter that
# reports the error it then discards as unraisable is not what is tested here.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_result_allocation_failures():
    """Failing each Python allocation in turn: a list gives RuntimeError, a float
    TypeError chained to the MemoryError; nothing partial comes back."""
    testcapi = pytest.importorskip("_testcapi")
    vertices = TRIANGLE + [[float(k), 1.0, 2.0] for k in range(3, 300)]
    faces = [[0, 1, 2]]
    expected = computeCurvatures(faces, vertices)
    seen = set()
    for start in range(500):
        testcapi.set_nomemory(start, start + 1)
        try:
            rows = computeCurvatures(faces, vertices)
        except RuntimeError as error:
            assert str(error) == "Could not allocate list object!"
            seen.add(RuntimeError)
        except TypeError as error:
            assert str(error).startswith("Unable to convert function return value to a Python type!")
            assert isinstance(error.__cause__, MemoryError)
            seen.add(TypeError)
        else:
            assertSameRows(rows, expected)
        finally:
            testcapi.remove_mem_hooks()
    assert seen == {RuntimeError, TypeError}
