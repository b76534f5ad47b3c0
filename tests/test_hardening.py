"""Behaviour around the computations rather than their results: forked
children, interrupts, outputs that overlap inputs, refusals that must come
before any costly step, and thread start-up under memory limits. Most cases
run in a subprocess, which a hang, a signal or a lowered limit cannot spoil
for the rest of the suite."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lithoscope
from lithodev import drivers
from support.interrupts import assertStoppedAtOnce, interruptChild
from support.paths import TESTS
from support.timing import INTERRUPT_LATENCY


def environment(changes):
    """The test's environment with `changes` made; None removes a variable."""
    merged = {**os.environ, **changes}
    return {name: value for name, value in merged.items() if value is not None}


def runPython(script, timeout=120, env=None):
    """Runs a script in a fresh interpreter that imports the test support;
    returns what it printed as JSON on its last line."""
    prelude = f"import sys\nsys.path.insert(0, {str(TESTS)!r})\n"
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                            text=True, timeout=timeout, env=environment(env or {}))
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return json.loads(result.stdout.strip().splitlines()[-1])


# One job per function, each returning a plain-data result. The correlation job
# is also what puts an OpenMP team into a process.
JOBS = """
import numpy as np
import lithoscope
from lithodev.meshes import icosphere

def correlation(threadCount):
    field = np.random.default_rng(1).random((48, 48, 48), dtype=np.float32) - np.float32(0.4)
    table = np.zeros((60, 2))
    lithoscope.computeCorrelationFunction(field, table, 1, threadCount)
    return table.tolist()

def porosity(threadCount):
    rng = np.random.default_rng(2)
    image = rng.choice(np.array([0, 100, 180, 255], np.uint8), size=(64, 64, 64))
    points = rng.integers(-2, 66, size=(20000, 3)).astype(np.int32)
    halfSizes = rng.integers(0, 6, size=20000).astype(np.int32)
    result = np.zeros(20000, np.float32)
    lithoscope.porosityFieldBinary(image, points, halfSizes, result)
    return result.tobytes().hex()

def curvatures(threadCount):
    faces, vertices = icosphere(5)
    return lithoscope.computeCurvatures(faces, vertices)
"""


@pytest.mark.parametrize("job", ["correlation", "porosity", "curvatures"])
def test_fork_pool_after_a_parallel_call_gives_the_same_results(job):
    # threadCount is read by the correlation only; 16 asks for more threads
    # than a child may use. OMP_NUM_THREADS makes threadCount 0 a team in the
    # parent whatever the caller's environment or processors: with a default
    # of one thread, 0 asks for the loop order and 16 for the float blocks.
    result = runPython(JOBS + f"""
import json, multiprocessing
if __name__ == "__main__":
    correlation(0)
    expected = {job}(0)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        children = pool.map_async({job}, [0, 16]).get(timeout=30)
    print(json.dumps([child == expected for child in children]))
""", timeout=150, env={"OMP_NUM_THREADS": "4"})
    assert result == [True, True]


# An interrupted call: the child announces the call, the test sends SIGINT
# 0.3 s later, and the child reports when KeyboardInterrupt reached it, whether
# the output kept its sentinel and whether a small call still works.
INTERRUPTED = {
    "correlation-all-threads": ("""
field = np.random.default_rng(3).random((200, 200, 200), dtype=np.float32)
output = np.full((2000, 2), -7.0)
call = lambda: lithoscope.computeCorrelationFunction(field, output, 1, 0)
untouched = lambda: bool(np.all(output == -7.0))
""", {}),
    "correlation-one-thread": ("""
field = np.random.default_rng(3).random((200, 200, 200), dtype=np.float32)
output = np.full((2000, 2), -7.0)
call = lambda: lithoscope.computeCorrelationFunction(field, output, 1, 1)
untouched = lambda: bool(np.all(output == -7.0))
""", {}),
    # Zero pages: a large image that costs no memory; windows everywhere.
    "porosity": ("""
image = np.zeros((2048, 2048, 1024), np.uint8)
rng = np.random.default_rng(4)
points = np.stack([rng.integers(0, n, 4000) for n in image.shape], axis=1).astype(np.int32)
halfSizes = np.full(4000, 120, np.int32)
output = np.full(4000, -7.0, np.float32)
call = lambda: lithoscope.porosityFieldBinary(image, points, halfSizes, output)
untouched = lambda: bool(np.all(output == -7.0))
""", {"OMP_NUM_THREADS": "1"}),
    "porosity-all-threads": ("""
image = np.zeros((4096, 2048, 1024), np.uint8)
rng = np.random.default_rng(4)
points = np.stack([rng.integers(0, n, 20000) for n in image.shape], axis=1).astype(np.int32)
halfSizes = np.full(20000, 120, np.int32)
output = np.full(20000, -7.0, np.float32)
call = lambda: lithoscope.porosityFieldBinary(image, points, halfSizes, output)
untouched = lambda: bool(np.all(output == -7.0))
""", {}),
    # Summed tables planned from a sample (every 31st point of 512 000) that
    # sees only small windows; the others, too large for the tables' words, are
    # visited directly while the tables serve the rest.
    "porosity-windows-the-plan-missed": ("""
from lithodev.porosity import everyVoxel
image = np.random.default_rng(6).integers(0, 256, (80, 80, 80), dtype=np.uint8)
points = everyVoxel(image.shape)
halfSizes = np.full(len(points), 12, np.int32)
halfSizes[::31] = 2
output = np.full(len(points), -7.0, np.float32)
call = lambda: lithoscope.porosityFieldBinary(image, points, halfSizes, output)
untouched = lambda: bool(np.all(output == -7.0))
""", {"OMP_NUM_THREADS": "1"}),
    # The row-major copy of a Fortran-ordered image, before any computation.
    "porosity-gathering-the-image": ("""
image = np.zeros((1024, 1024, 1024), np.uint8, order="F")
points = np.zeros((1, 3), np.int32)
output = np.full(1, -7.0, np.float32)
call = lambda: lithoscope.porosityFieldBinary(image, points, np.zeros(1, np.int32), output)
untouched = lambda: bool(np.all(output == -7.0))
""", {}),
    # On a team of two, so that the call lasts as long on any machine.
    "curvatures": ("""
from lithodev.meshes import torus
faces, vertices = torus(3000, 1000)
faces = faces.astype(np.uint32)
call = lambda: lithoscope.computeCurvatures(faces, vertices)
untouched = lambda: True
""", {"OMP_NUM_THREADS": "2"}),
    # A row that takes minutes to convert, read by C code alone.
    "curvatures-conversion": ("""
vertices = [range(3 * 10**9)]
call = lambda: lithoscope.computeCurvatures([], vertices)
untouched = lambda: True
""", {}),
}

INTERRUPT_CHILD = """
import json, time
import numpy as np
import lithoscope
{case}
print("calling", flush=True)
try:
    call()
    outcome, caught = "finished", time.monotonic()
except KeyboardInterrupt:
    outcome, caught = "interrupted", time.monotonic()
small = np.random.default_rng(5).random((12, 12, 12), dtype=np.float32)
tables = [np.zeros((5, 2)), np.zeros((5, 2))]
for table in tables:
    lithoscope.computeCorrelationFunction(small, table, 1, 0)
works = bool(np.array_equal(tables[0], tables[1]) and np.isfinite(tables[0]).all())
print(json.dumps({{"outcome": outcome, "caught": caught, "untouched": untouched(), "works": works}}))
"""


@pytest.mark.parametrize("case", sorted(INTERRUPTED))
def test_sigint_stops_a_long_call_at_once_and_leaves_the_output(case):
    setup, env = INTERRUPTED[case]
    prelude = f"import sys\nsys.path.insert(0, {str(TESTS)!r})\n"
    script = prelude + INTERRUPT_CHILD.format(case=setup)
    report = assertStoppedAtOnce(interruptChild(script, ready="calling", delay=0.3, timeout=20,
                                                env=environment(env)))
    assert report["untouched"] and report["works"]


def test_a_signal_after_the_last_poll_still_leaves_the_output():
    # A call of a few milliseconds reaches no poll (the first is due after
    # 50 ms): a signal during it must still be raised before the output is
    # written. The alarm comes 0.1 ms after it is set, during the call; a call
    # that returned before it gets its alarm in the sleep that follows.
    result = runPython("""
import json, signal, time
import numpy as np
import lithoscope

class Alarm(Exception):
    pass

def alarm(number, frame):
    raise Alarm

signal.signal(signal.SIGALRM, alarm)
field = np.random.default_rng(7).random((24, 24, 24), dtype=np.float32)
wrongs = 0
for _ in range(30):
    output = np.full((40, 2), -7.0)
    returned = False
    try:
        signal.setitimer(signal.ITIMER_REAL, 1e-4)
        lithoscope.computeCorrelationFunction(field, output, 1, 1)
        returned = True
        time.sleep(5)
    except Alarm:
        pass
    wrongs += (not returned) and not bool(np.all(output == -7.0))
print(json.dumps(wrongs))
""")
    assert result == 0


def assertSameFloats(actual, expected):
    assert np.array_equal(actual, expected, equal_nan=True), (actual, expected)


def porosityOverlapArguments(where):
    """Arguments of one porosity call whose output lies over the memory of
    one of its inputs, and the results of the same call on separate copies."""
    rng = np.random.default_rng(6)
    count = 64
    image = rng.choice(np.array([0, 100, 255], np.uint8), size=(8, 8, 16))
    points = rng.integers(0, 8, size=(count, 3)).astype(np.int32)
    halfSizes = rng.integers(0, 3, size=count).astype(np.int32)
    expected = np.zeros(count, np.float32)
    lithoscope.porosityFieldBinary(image.copy(), points.copy(), halfSizes.copy(), expected)
    if where == "points":
        output = points.view(np.float32)[:, 0]
    elif where == "points-reversed":
        output = points.reshape(-1).view(np.float32)[::-1][:count]
    elif where == "halfSizes":
        output = halfSizes.view(np.float32)
    else:
        output = image.reshape(-1).view(np.float32)[:count]
    return (image, points, halfSizes, output), expected


@pytest.mark.parametrize("where", ["points", "points-reversed", "halfSizes", "image"])
def test_porosity_output_over_an_input_gives_the_results_of_separate_arrays(where):
    arguments, expected = porosityOverlapArguments(where)
    lithoscope.porosityFieldBinary(*arguments)
    assertSameFloats(arguments[3], expected)


@pytest.mark.parametrize("threadCount", [1, 0])
@pytest.mark.parametrize("where", ["head", "tail", "strided"])
def test_correlation_output_over_the_field_gives_the_table_of_separate_arrays(where, threadCount):
    field = np.random.default_rng(7).random((12, 12, 12), dtype=np.float32)
    expected = np.zeros((20, 2))
    lithoscope.computeCorrelationFunction(field.copy(), expected, 1, threadCount)
    words = field.reshape(-1).view(np.float64)
    output = {"head": words[:40], "tail": words[-40:], "strided": words[::3][:40]}[where].reshape(20, 2)
    lithoscope.computeCorrelationFunction(field, output, 1, threadCount)
    assert np.array_equal(output, expected)


class ArrayRaising:
    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_interrupt_and_exhausted_memory_during_an_input_conversion_propagate(error):
    porosity = np.full(1, -7.0, np.float32)
    with pytest.raises(error):
        lithoscope.porosityFieldBinary(ArrayRaising(error()), np.zeros((1, 3), np.int32), np.zeros(1, np.int32),
                                       porosity)
    with pytest.raises(error):
        lithoscope.computeCorrelationFunction(ArrayRaising(error()), np.zeros((1, 2)), 1, 1)
    assert porosity[0] == -7.0


def test_other_errors_during_an_input_conversion_are_the_standard_type_error():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lithoscope.computeCorrelationFunction(ArrayRaising(ValueError("no")), np.zeros((1, 2)), 1, 1)


# Runs the calls of `cases` under an address-space limit of 256 MiB beyond the
# process as it is, and prints how each ended.
UNDER_A_LIMIT = """
def addressSpace():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

limit = addressSpace() + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
outcomes = {}
for name, call in cases.items():
    try:
        call()
        outcomes[name] = "returned"
    except (ValueError, TypeError, MemoryError) as error:
        kind = [k for k in (ValueError, TypeError, MemoryError) if isinstance(error, k)][0].__name__
        outcomes[name] = kind + ": " + str(error)
print(json.dumps(outcomes))
"""

# Each call would need far more memory than the limit leaves (a gathered copy,
# a staging buffer or a cast temporary of 512 MiB and more) if it did its
# costly step before the check that refuses it; refused first, it costs nothing.
EARLY = """
import json, resource
import numpy as np
import lithoscope
from numpy.lib.stride_tricks import as_strided

fortranField = np.zeros((512, 512, 512), np.float32, order="F")
wideField = np.zeros((512, 512, 1024), np.float64)
bigImage = np.zeros((1024, 1024, 1024), np.uint8, order="F")
zeroStride = as_strided(np.zeros(2), shape=(2**28, 2), strides=(0, 8), writeable=True)
zeroStridePorosity = as_strided(np.zeros(1, np.float32), shape=(2**28,), strides=(0,), writeable=True)
cases = {
    "step 0, Fortran field": lambda: lithoscope.computeCorrelationFunction(fortranField, np.zeros((3, 2)), 0, 1),
    "too many rows, zero-stride output": lambda: lithoscope.computeCorrelationFunction(
        np.zeros((4, 4, 4), np.float32), zeroStride, 1, 1),
    "too many rows, Fortran field": lambda: lithoscope.computeCorrelationFunction(
        fortranField, np.zeros((4 * 511**2, 2)), 1, 1),
    "points of 2 columns, Fortran image": lambda: lithoscope.porosityFieldBinary(
        bigImage, np.zeros((4, 2), np.int32), np.zeros(4, np.int32), np.zeros(4, np.float32)),
    "short halfSizes, zero-stride porosity": lambda: lithoscope.porosityFieldBinary(
        bigImage, as_strided(np.zeros(3, np.int32), shape=(2**28, 3), strides=(0, 4)), np.zeros(5, np.int32),
        zeroStridePorosity),
    "cast of a float64 field": lambda: lithoscope.computeCorrelationFunction(wideField, np.zeros((3, 2)), 1, 1),
}
"""

EARLY_EXPECTED = {
    "step 0, Fortran field": ("ValueError", "step"),
    "too many rows, zero-stride output": ("ValueError", "268435456 rows"),
    "too many rows, Fortran field": ("ValueError", "1044484 rows"),
    "points of 2 columns, Fortran image": ("ValueError", "points"),
    "short halfSizes, zero-stride porosity": ("ValueError", "halfSizes"),
    # The one refusal that must come late: the cast needs the memory it lacks.
    "cast of a float64 field": ("MemoryError", ""),
}


def test_refusals_that_need_no_data_come_before_gathering_staging_or_casting():
    outcomes = runPython(EARLY + UNDER_A_LIMIT)
    for name, (kind, words) in EARLY_EXPECTED.items():
        assert outcomes[name].startswith(kind + ":") and words in outcomes[name], (name, outcomes[name])


# Arrays that do not fit under the limit: each MemoryError names what did not
# fit, its size and, once inside the function, the function.
OUT_OF_MEMORY = """
import json, resource, sys
sys.path.remove("")  # the installed lithokit, not the source tree it runs in
import numpy as np
from numpy.lib.stride_tricks import as_strided
import lithoscope
import lithokit
image = np.broadcast_to(np.zeros(1, np.uint8), (1024, 1024, 1024))
field = np.broadcast_to(np.zeros(1, np.float32), (256, 1024, 1024))
faces = np.zeros((1 << 27, 3), np.int64)  # never touched: no page of it is resident
points = np.broadcast_to(np.zeros((1, 3), np.int32), (1 << 28, 3))
cases = {
    "copy of a broadcast image": lambda: lithoscope.porosityFieldBinary(
        image, np.zeros((1, 3), np.int32), np.zeros(1, np.int32), np.zeros(1, np.float32)),
    "copy of a broadcast field": lambda: lithoscope.computeCorrelationFunction(field, np.zeros((3, 2)), 1, 1),
    "staging of a zero-stride output": lambda: lithoscope.porosityFieldBinary(
        np.zeros((4, 4, 4), np.uint8), points, np.broadcast_to(np.zeros(1, np.int32), (1 << 28,)),
        as_strided(np.zeros(1, np.float32), shape=(1 << 28,), strides=(0,), writeable=True)),
    "distance map": lambda: lithokit.distance_map(image, 0),
    "thickness's squared distance map": lambda: lithokit.local_thickness(image, 0),
    "Minkowski map": lambda: lithokit.minkowski_map(image, 0, phase=0),
}
"""

# Faces of int64 narrowed to uint32 into a vector, alone: a failure there ends
# a process under AddressSanitizer.
FACES_ONLY = """
cases = {"faces narrowed from int64": lambda: lithoscope.computeCurvatures(faces, np.zeros((3, 3)))}
"""

OUT_OF_MEMORY_EXPECTED = {
    "copy of a broadcast image": "not enough memory for the 1.0 GiB row-major copy of a strided or unaligned input "
                                 "array in porosityFieldBinary",
    "copy of a broadcast field": "not enough memory for the 1.0 GiB row-major copy of a strided or unaligned input "
                                 "array in computeCorrelationFunction",
    "staging of a zero-stride output": "not enough memory for the 1.0 GiB staging copy of porosity in "
                                       "porosityFieldBinary",
    "distance map": "not enough memory for the 8.0 GiB distance map in lithokit.distance_map",
    "thickness's squared distance map": "not enough memory for the 8.0 GiB squared distance map in "
                                        "lithokit.distance_map",
    "Minkowski map": "not enough memory for the 8.0 GiB map of functional 0 in lithokit.minkowski_map",
}


def test_memory_errors_name_what_did_not_fit():
    assert runPython(OUT_OF_MEMORY + UNDER_A_LIMIT) == {name: f"MemoryError: {message}"
                                                       for name, message in OUT_OF_MEMORY_EXPECTED.items()}


# A distance map of two 105 MiB planes that fits alone, not with the plane
# buffer of its one thread: alone, as the limit must leave room for the map.
PLANE_BUFFER_ONLY = """
slab = np.broadcast_to(np.zeros(1, np.uint8), (2, 3620, 3620))
cases = {"plane buffer": lambda: lithokit.distance_map(slab, 0, threads=1)}
"""


def test_a_working_array_that_does_not_fit_beside_the_output_is_named():
    assert runPython(OUT_OF_MEMORY + PLANE_BUFFER_ONLY + UNDER_A_LIMIT) == {
        "plane buffer": "MemoryError: not enough memory for the 100.0 MiB plane buffers of the distance map in "
                        "lithokit.distance_map"}


@pytest.mark.skipif(bool(os.environ.get("LITHOSCOPE_SANITIZED")),
                    reason="AddressSanitizer ends the process when a vector's allocation fails")
def test_a_faces_table_that_does_not_fit_is_named():
    assert runPython(OUT_OF_MEMORY + FACES_ONLY + UNDER_A_LIMIT) == {
        "faces narrowed from int64": "MemoryError: not enough memory for the 1.5 GiB faces table"}


# A team in a process whose address space leaves room for a few thread stacks:
# libgomp ends the process when it cannot create a thread, so the team must
# shrink instead, and the table must be the one of an unlimited process.
def test_correlation_under_a_low_address_space_limit_shrinks_the_team():
    field = np.random.default_rng(9).random((40, 40, 40), dtype=np.float32)
    expected = np.zeros((30, 2))
    lithoscope.computeCorrelationFunction(field, expected, 1, 16)
    outcome = runPython("""
import json, resource
import numpy as np
import lithoscope
field = np.random.default_rng(9).random((40, 40, 40), dtype=np.float32)
table = np.zeros((30, 2))
with open("/proc/self/statm") as statm:
    limit = int(statm.read().split()[0]) * resource.getpagesize() + (40 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    lithoscope.computeCorrelationFunction(field, table, 1, 16)
    print(json.dumps(table.tolist()))
except MemoryError:
    print(json.dumps("MemoryError"))
""")
    assert outcome == "MemoryError" or np.array_equal(np.array(outcome), expected)


@pytest.fixture(scope="module")
def teamDriver():
    """Path of a small library running teams, some sized by teamSizeFor
    (tests/native/teamDriver.cpp)."""
    reason = drivers.missing("teamDriver")
    if reason:
        pytest.skip(reason)
    return str(drivers.libraryPath("teamDriver"))


DRIVER_PRELUDE = """
import ctypes, json, os, resource, signal
driver = ctypes.CDLL({path!r})
def statm():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()
"""


def test_a_child_forked_after_a_team_runs_one_thread_and_does_not_hang(teamDriver):
    outcome = runPython(DRIVER_PRELUDE.format(path=teamDriver) + """
before = os.fork()
if before == 0:
    os._exit(driver.teamThreads(4))
_, status = os.waitpid(before, 0)
parent = driver.teamThreads(4)
after = os.fork()
if after == 0:
    signal.alarm(20)
    os._exit(driver.teamThreads(4) + 10 * driver.teamSize(0))
_, later = os.waitpid(after, 0)
print(json.dumps([os.WEXITSTATUS(status), parent, os.WEXITSTATUS(later) if os.WIFEXITED(later) else "hung"]))
""", env={"OMP_NUM_THREADS": "4"})
    # Forked before any team: a full team; after one: one thread, asked for 4 or the default.
    full = min(4, os.cpu_count())
    assert outcome == [full, full, 11]


@pytest.mark.parametrize("size, count, piece", [
    (1, 100, 1),
    (2, 1000, 7),
    (3, 2, 1),        # fewer indices than members
    (16, 10000, 3),
    (40, 100, 64),    # more members than cores, fewer pieces than members
])
def test_a_team_hands_out_every_index_once_and_meets_at_its_barriers(teamDriver, size, count, piece):
    members = runPython(DRIVER_PRELUDE.format(path=teamDriver) + f"""
driver.checkTeam.restype = ctypes.c_long
print(json.dumps(driver.checkTeam({size}, 30, {count}, {piece})))
""")
    assert members == size


def test_teams_of_several_calling_threads_run_at_once_and_end_with_them(teamDriver):
    outcome = runPython(DRIVER_PRELUDE.format(path=teamDriver) + """
driver.checkTeam.restype = driver.checkTeamsAtOnce.restype = ctypes.c_long
before = len(os.listdir("/proc/self/task"))
together = driver.checkTeamsAtOnce(4, 5, 40, 1000)
after = len(os.listdir("/proc/self/task"))
driver.checkTeam(6, 1, 10, 1)
started = set(os.listdir("/proc/self/task"))
for size in [6, 3, 6, 1, 6]:
    driver.checkTeam(size, 1, 10, 1)
print(json.dumps([together, after - before, len(set(os.listdir("/proc/self/task")) - started)]))
""")
    # Every caller's team whole; their pools gone with them; a repeated team starts no threads.
    assert outcome == [4 * 5, 0, 0]


@pytest.mark.parametrize("stack, extraMiB, mostThreads", [
    ("8M", 40, 3),      # half of 40 MiB holds two workers of 8 MiB and a guard page
    ("2 m", 40, 10),    # nine of 2 MiB
    ("512", 40, 16),    # kibibytes when no unit is given
    ("8M", 0, 1),
    (None, 40, 15),     # the C library's default stack
])
def test_team_fits_the_address_space_limit(teamDriver, stack, extraMiB, mostThreads):
    env = {"OMP_NUM_THREADS": "16", "OMP_STACKSIZE": stack, "GOMP_STACKSIZE": None}
    threads = runPython(DRIVER_PRELUDE.format(path=teamDriver) + f"""
limit = statm() + ({extraMiB} << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
print(json.dumps(driver.teamThreads(16)))
""", env=env)
    if stack is not None:
        assert threads == min(mostThreads, os.cpu_count())
    else:
        assert 1 <= threads <= mostThreads


def test_team_fits_the_data_limit(teamDriver):
    threads = runPython(DRIVER_PRELUDE.format(path=teamDriver) + """
with open("/proc/self/statm") as f:
    data = int(f.read().split()[5]) * resource.getpagesize()
limit = data + (40 << 20)
resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))
print(json.dumps(driver.teamThreads(16)))
""", env={"OMP_NUM_THREADS": "16", "OMP_STACKSIZE": "8M"})
    assert threads == min(3, os.cpu_count())


@pytest.fixture(scope="module")
def stopDriver():
    """Folder of an extension whose one function spins under runInterruptible
    (tests/native/stopDriver.cpp)."""
    reason = drivers.missing("stopDriver", extension=True)
    if reason:
        pytest.skip(reason)
    return str(drivers.directory())


@pytest.mark.parametrize("handler, threadCount, forgetful, expected", [
    ("default", 0, False, "KeyboardInterrupt"),
    ("default", 1, False, "KeyboardInterrupt"),
    ("default", 0, True, "KeyboardInterrupt"),     # not a result returned with the error still set
    ("raises RuntimeError", 0, False, "RuntimeError"),
    ("ignores", 0, False, "finished"),             # a handler that does not raise does not stop the work
])
def test_a_pending_signal_stops_the_spinning_team(stopDriver, handler, threadCount, forgetful, expected):
    install = {
        "default": "",
        "raises RuntimeError": "signal.signal(signal.SIGINT, lambda *a: (_ for _ in ()).throw(RuntimeError('handler')))",
        "ignores": "signal.signal(signal.SIGINT, lambda *a: None)",
    }[handler]
    script = (f"import sys, signal, time, json\nsys.path.insert(0, {stopDriver!r})\nimport stopDriver\n{install}\n"
              "seconds = 1.5 if len(sys.argv) > 1 else 20.0\n"
              f"print('calling', flush=True)\n"
              "try:\n"
              f"    done = stopDriver.spin(seconds, {threadCount}, {forgetful})\n"
              "    outcome = 'finished'\n"
              "except BaseException as error:\n"
              "    outcome = type(error).__name__\n"
              "caught = time.monotonic()\n"
              "print(json.dumps([outcome, caught]))\n")
    arguments = ["short"] if expected == "finished" else []
    run = interruptChild(script, *arguments, ready="calling", delay=0.3, timeout=30)
    outcome, caught = json.loads(run.output.strip().splitlines()[-1])
    assert outcome == expected, run.errors
    if expected != "finished":
        assert caught - run.sent < INTERRUPT_LATENCY
