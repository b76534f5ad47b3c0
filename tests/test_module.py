import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import lithoscope

FUNCTIONS = ["computeCorrelationFunction", "computeCurvatures", "porosityFieldBinary"]

DOCSTRINGS = {
    "computeCorrelationFunction": "computeCorrelationFunction(arg0: numpy.ndarray[numpy.float32], "
    "arg1: numpy.ndarray[numpy.float64], arg2: int, arg3: int) -> None\n\ncomputeCorrelationFunction\n",
    "computeCurvatures": "computeCurvatures(arg0: list[list[int]], arg1: list[list[float]]) "
    "-> list[list[float]]\n\ncomputeCurvatures\n",
    "porosityFieldBinary": "porosityFieldBinary(arg0: numpy.ndarray[numpy.uint8], "
    "arg1: numpy.ndarray[numpy.int32], arg2: numpy.ndarray[numpy.int32], "
    "arg3: numpy.ndarray[numpy.float32]) -> None\n\nporosityFieldBinary\n",
}


def test_module_has_no_docstring_and_exactly_the_three_functions_in_order():
    assert lithoscope.__doc__ is None
    public = [name for name in vars(lithoscope) if not name.startswith("__")]
    assert public == FUNCTIONS


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_is_rendered_signature_then_name(name):
    function = getattr(lithoscope, name)
    assert function.__doc__ == DOCSTRINGS[name]
    assert function.__name__ == name


def porosityArguments():
    image = np.zeros((2, 2, 2), np.uint8)
    return [image, np.zeros((1, 3), np.int32), np.zeros(1, np.int32), np.zeros(1, np.float32)]


@pytest.mark.parametrize(
    "call",
    [
        lambda a: lithoscope.porosityFieldBinary(*a[:3], arg3=a[3]),
        lambda a: lithoscope.porosityFieldBinary(*a[:3], porosity=a[3]),
        lambda a: lithoscope.porosityFieldBinary(*a[:3]),
        lambda a: lithoscope.porosityFieldBinary(*a, a[3]),
        lambda a: lithoscope.porosityFieldBinary(),
        lambda a: lithoscope.computeCurvatures(faces=[], vertices=[]),
        lambda a: lithoscope.computeCurvatures([], arg1=[]),
        lambda a: lithoscope.computeCorrelationFunction(np.ones((4, 4, 4), np.float32), arg1=np.zeros((1, 2)),
                                                        arg2=1, arg3=1),
    ],
    ids=["keyword-auto-name", "keyword-internal-name", "three-positional", "five-positional", "none",
         "curvatures-keywords", "curvatures-one-keyword", "correlation-keywords"],
)
def test_keywords_and_wrong_argument_counts_fail_with_the_standard_type_error(call):
    arguments = porosityArguments()
    before = arguments[3].copy()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(arguments)
    assert np.array_equal(arguments[3], before)


def test_standard_type_error_lists_the_signature_and_the_arguments():
    with pytest.raises(TypeError) as error:
        lithoscope.porosityFieldBinary("image", 1, 2)
    message = str(error.value)
    assert message.startswith("porosityFieldBinary(): incompatible function arguments.")
    assert DOCSTRINGS["porosityFieldBinary"].split("\n")[0][len("porosityFieldBinary"):] in message
    assert "Invoked with: 'image', 1, 2" in message


def newerMinorInterpreter():
    """The CPython of the nearest later minor version than the running one
    found on this machine, or None."""
    for later in range(sys.version_info[1] + 1, 20):
        minor = "3.%d" % later
        candidates = [shutil.which("python" + minor)]
        root = os.path.expanduser("~/.pyenv/versions")
        if os.path.isdir(root):
            candidates += [os.path.join(root, v, "bin", "python" + minor)
                           for v in sorted(os.listdir(root)) if v.startswith(minor + ".")]
        for candidate in candidates:
            if not candidate or not os.path.exists(candidate):
                continue
            probe = subprocess.run([candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                   capture_output=True, text=True)
            if probe.returncode == 0 and probe.stdout.strip() == minor:
                return candidate
    return None


GUARD_PROBE = (
    "import sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "try:\n"
    "    import lithoscope\n"
    "except ImportError as error:\n"
    "    guard = ('Python version mismatch: module was compiled for Python %s, but the interpreter '\n"
    "             'version is incompatible: %s.' % (sys.argv[2], sys.version))\n"
    "    print('guard' if str(error) == guard else 'other: ' + str(error))\n"
    "else:\n"
    "    print('imported')\n"
)


def test_import_under_a_later_minor_version_fails_at_import(tmp_path):
    """A 3.9 build still resolves every symbol it needs under 3.10, so the
    import reaches the module's own version guard, whose message is checked
    to the letter. Later builds may link against interpreter internals that
    the next minor version no longer exports (3.12 under 3.13): there the
    dynamic loader refuses the file before the guard can run, and its
    ImportError naming the missing symbol is the refusal."""
    interpreter = newerMinorInterpreter()
    if interpreter is None:
        pytest.skip("no CPython of a later minor version on this machine")
    shutil.copy(lithoscope.__file__, tmp_path / "lithoscope.so")
    here = "%d.%d" % sys.version_info[:2]
    result = subprocess.run([interpreter, "-c", GUARD_PROBE, str(tmp_path), here], capture_output=True, text=True)
    outcome = result.stdout.strip()
    if sys.version_info[:2] == (3, 9) or not outcome.startswith("other: "):
        assert outcome == "guard", result.stdout + result.stderr
    else:
        assert "undefined symbol" in outcome, result.stdout + result.stderr


def test_numpy_is_not_imported_by_the_module_import():
    script = "import sys, lithoscope; print('numpy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            cwd=os.path.dirname(lithoscope.__file__))
    assert result.stdout.strip() == "False", result.stderr
