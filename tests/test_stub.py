"""The type stub: the runtime functions' signatures, installed where type checkers look."""

import ast
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import lithoscope
from support.paths import ROOT

SOURCE = ROOT / "stubs" / "lithoscope-stubs" / "__init__.pyi"
INSTALLED = pathlib.Path(lithoscope.__file__).resolve().parent / "lithoscope-stubs"
RUNTIME = sorted(name for name in vars(lithoscope) if not name.startswith("__"))


def stubFunctions():
    tree = ast.parse((SOURCE if SOURCE.exists() else INSTALLED / "__init__.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def runtimeArity(function):
    # pybind11 renders the one signature as the docstring's first line: name(arg0: T, …) -> R.
    return len(re.findall(r"\barg\d+:", function.__doc__.split("\n")[0]))


def test_stub_declares_exactly_the_runtime_functions():
    assert sorted(stubFunctions()) == RUNTIME


@pytest.mark.parametrize("name", RUNTIME)
def test_stub_signature_is_positional_only_with_the_runtime_arity(name):
    arguments = stubFunctions()[name].args
    assert len(arguments.posonlyargs) == runtimeArity(getattr(lithoscope, name))
    assert not (arguments.args or arguments.kwonlyargs or arguments.vararg or arguments.kwarg or arguments.defaults)
    assert all(argument.annotation is not None for argument in arguments.posonlyargs)
    assert stubFunctions()[name].returns is not None
    assert ast.get_docstring(stubFunctions()[name])


def test_stub_package_is_installed_beside_the_module():
    assert (INSTALLED / "py.typed").is_file()
    if SOURCE.exists():
        assert (INSTALLED / "__init__.pyi").read_text() == SOURCE.read_text()


ACCEPTED = """
    import math
    from typing import List

    import numpy as np
    import lithoscope

    image = np.zeros((8, 8, 8), np.uint8)
    porosity = np.empty(2, np.float32)
    lithoscope.porosityFieldBinary(image, [[1, 2, 3], [4, 5, 6]], np.array([1, 2], np.int32), porosity)
    lithoscope.porosityFieldBinary(image.tolist(), np.zeros((2, 3), np.int64), [1, 2], porosity)

    table = np.empty((10, 2))
    lithoscope.computeCorrelationFunction(np.ones((8, 8, 8)), table, 1, np.uint32(0))

    rows: List[List[float]] = lithoscope.computeCurvatures([[0, 1, 2]], [[0.0, 0.0, 0.0], [1, 0, 0], [0, 1, 0]])
    rows = lithoscope.computeCurvatures(np.array([[0, 1, 2]]), np.eye(3))
    mean, gaussian, area = rows[0]
    corrected: float = gaussian + (2 * math.pi - 6.283) / area
"""

# Each line that mypy must refuse, with the word its message contains.
REFUSED = [
    ("lithoscope.porosityFieldBinary(image, [[1, 2, 3]], [1], porosity=out)", "argument"),
    ("lithoscope.porosityFieldBinary(image, [[1, 2, 3]], [1], [0.0])", "incompatible type"),
    ("lithoscope.porosityFieldBinary(image, [[1, 2, 3]], [1])", "too few arguments"),
    ("lithoscope.computeCorrelationFunction(image, np.empty((3, 2)), 1.5, 0)", "incompatible type"),
    ("lithoscope.computeCorrelationFunction(image, [[0.0, 0.0]], 1, 0)", "incompatible type"),
    ("lithoscope.computeCurvatures([[0.5, 1, 2]], [[0, 0, 0]])", "incompatible type"),
    ("lithoscope.computeCurvatures(faces=[[0, 1, 2]], vertices=[[0, 0, 0]])", "argument"),
    ("count: int = lithoscope.computeCurvatures([[0, 1, 2]], [[0, 0, 0]])", "incompatible types"),
    ("result: int = lithoscope.porosityFieldBinary(image, [[1, 2, 3]], [1], out)", "does not return a value"),
]


def test_mypy_accepts_typed_use_and_refuses_misuse(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
    (tmp_path / "accepted.py").write_text(textwrap.dedent(ACCEPTED))
    header = "import numpy as np\nimport lithoscope\n\nimage = np.zeros((8, 8, 8), np.uint8)\n" \
             "out = np.empty(1, np.float32)\n"
    (tmp_path / "refused.py").write_text(header + "".join(line + "\n" for line, _ in REFUSED))
    firstLine = header.count("\n") + 1
    # Run outside the checkout, so that only the installed stub package can be found.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--hide-error-context", "--no-error-summary", "accepted.py", "refused.py"],
        cwd=tmp_path, capture_output=True, text=True)
    lines = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert not [line for line in lines if line.startswith("accepted.py")], result.stdout + result.stderr
    for offset, (code, word) in enumerate(REFUSED):
        reported = [line for line in lines if line.startswith(f"refused.py:{firstLine + offset}:")]
        assert reported and any(word in line.lower() for line in reported), (code, result.stdout)
