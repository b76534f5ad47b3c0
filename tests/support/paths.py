"""Where the checkout's pieces are, for the tests."""

import importlib.util
import pathlib

TESTS = pathlib.Path(__file__).resolve().parents[1]
ROOT = TESTS.parent
EXAMPLES = ROOT / "examples"


def checkoutMissing(*pieces):
    """None when every piece (a path under the checkout's root, such as
    "src/common/workControl.cpp" or "examples") is beside these tests, otherwise the
    reason to skip: a copy of tests/ beside an installed wheel has no sources,
    examples or benchmarks."""
    absent = [str(piece) for piece in pieces if not (ROOT / piece).exists()]
    if not absent:
        return None
    return f"not beside these tests (a copy of tests/ without the checkout): {', '.join(absent)}"


def loadExample(name):
    """The example examples/<name>.py as a module, without running its main."""
    moduleSpec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(moduleSpec)
    moduleSpec.loader.exec_module(module)
    return module
