"""lithokit's modules import one another without circles, and no measurement
family reaches another family's module: each stands on the shared checks,
the block engine and the native extension only. Read from the installed
package's files, so that a copy of the tests checks the package it runs on."""

import ast
import importlib.machinery
import pathlib

import pytest

import lithokit

PACKAGE = pathlib.Path(lithokit.__file__).parent


def package_sources():
    """{module: source} of the package's Python files, and the names of all its
    modules (extensions included)."""
    sources = {path.stem: path.read_text(encoding="utf-8") for path in PACKAGE.glob("*.py")}
    names = set(sources)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        names |= {path.name[:-len(suffix)] for path in PACKAGE.glob("*" + suffix)}
    return sources, names


def imported(source, names):
    """The package's modules that `source` imports anywhere (in functions too);
    the package itself is "__init__"."""
    found = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            paths = [alias.name.split(".") for alias in node.names]
            found |= {(path[1:] or ["__init__"])[0] for path in paths if path[0] == "lithokit"}
        elif isinstance(node, ast.ImportFrom):
            path = (node.module or "").split(".") if node.module else []
            if node.level == 0:
                if not path or path[0] != "lithokit":
                    continue
                path = path[1:]
            if path:
                found.add(path[0])
            else:
                found |= {alias.name if alias.name in names else "__init__" for alias in node.names}
    return found


def arrows(sources, names):
    return {module: imported(source, names) - {module} for module, source in sources.items()}


def families(sources):
    """The modules whose names the package's __init__ hands on: the families of measurements (and loading)."""
    body = ast.parse(sources["__init__"]).body
    return {node.module for node in body if isinstance(node, ast.ImportFrom) and node.level == 1 and node.module}


def circles(graph):
    """Each circle of imports found, as the modules along it, the first repeated at the end."""
    found, done = [], set()

    def visit(module, path):
        if module in path:
            found.append(path[path.index(module):] + [module])
            return
        if module in done:
            return
        for target in sorted(graph.get(module, ())):
            visit(target, path + [module])
        done.add(module)

    for module in sorted(graph):
        visit(module, [])
    return found


def crossings(graph, family_names):
    """(family, path to another family) for every family that reaches another, directly or through other modules."""
    found = []
    for family in sorted(family_names):
        seen, paths = {family}, [[family]]
        while paths:
            path = paths.pop(0)
            for target in sorted(graph.get(path[-1], ())):
                if target in seen or target == "__init__":
                    continue
                seen.add(target)
                if target in family_names:
                    found.append((family, path + [target]))
                else:
                    paths.append(path + [target])
    return found


def test_the_package_imports_without_circles():
    sources, names = package_sources()
    graph = arrows(sources, names)
    assert any(graph.values()), "no import between lithokit's modules was read"
    assert circles(graph) == [], "import circles: " + "; ".join(" -> ".join(c) for c in circles(graph))


def test_no_family_reaches_another():
    sources, names = package_sources()
    graph = arrows(sources, names)
    found = families(sources)
    assert len(found) > 1, f"the families read from __init__: {found}"
    crossed = crossings(graph, found)
    assert crossed == [], "; ".join(f"{family} reaches {path[-1]}: {' -> '.join(path)}" for family, path in crossed)


@pytest.mark.parametrize("sources, circle, crossing", [
    ({"__init__": "from ._a import f\nfrom ._b import g\n", "_a": "def f():\n    from . import _b\n", "_b": ""},
     [], [("_a", ["_a", "_b"])]),
    ({"__init__": "from ._a import f\nfrom ._b import g\n", "_a": "from lithokit._h import x\n",
      "_h": "import lithokit._b\n", "_b": "from ._checks import c\n", "_checks": ""},
     [], [("_a", ["_a", "_h", "_b"])]),
    ({"__init__": "from ._a import f\n", "_a": "from . import _h, _native\n", "_h": "def h():\n    import lithokit\n"},
     ["__init__", "_a", "_h", "__init__"], []),
], ids=["a family's lazy import of another", "a family through a helper", "a helper back to the package"])
def test_the_checks_find_crossings_and_circles(sources, circle, crossing):
    graph = arrows(sources, set(sources) | {"_native"})
    assert circles(graph) == ([circle] if circle else [])
    assert crossings(graph, families(sources)) == crossing
