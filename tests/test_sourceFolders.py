"""The build's check of the includes between the folders of src/."""

import shutil
import subprocess

import pytest

from support.paths import ROOT, checkoutMissing

pytestmark = pytest.mark.skipif(
    checkoutMissing("cmake/SourceFolders.cmake") is not None or shutil.which("cmake") is None,
    reason=checkoutMissing("cmake/SourceFolders.cmake") or "no cmake on PATH")

# Two computations' folders above common/, and the glue above both.
FOLDERS = """
include("{module}")
sourceFolder(common LEVEL 0 ENTRIES common/shared.h SOURCES)
sourceFolder(first LEVEL 1 ENTRIES firstFace.h first/entry.h SOURCES firstFace.cpp first/work.cpp)
sourceFolder(second LEVEL 1 ENTRIES second/entry.h SOURCES second/work.cpp second/deeper/more.cpp)
sourceFolder(glue LEVEL 2 ENTRIES glue/glue.h SOURCES glue/glue.cpp)
checkFolderIncludes("${{CMAKE_CURRENT_LIST_DIR}}/src")
"""
HEADERS = ["common/shared.h", "firstFace.h", "first/entry.h", "first/inner.h", "second/entry.h",
           "second/inner.h", "glue/glue.h"]


def check(tmp_path, file, include):
    for header in HEADERS:
        (tmp_path / "src" / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "src" / header).write_text("#pragma once\n")
    (tmp_path / "src" / file).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / "src" / file).write_text(f'#include "{include}"\n\nint value = 1;\n')
    script = tmp_path / "folders.cmake"
    script.write_text(FOLDERS.format(module=(ROOT / "cmake" / "SourceFolders.cmake").as_posix()))
    return subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True)


@pytest.mark.parametrize("file, include", [
    ("first/work.cpp", "first/inner.h"),             # its own folder
    ("second/deeper/more.cpp", "second/inner.h"),    # its folder, from a subfolder
    ("firstFace.cpp", "first/inner.h"),              # a top-level file of the folder that lists it
    ("second/work.cpp", "common/shared.h"),
    ("second/work.cpp", "firstFace.h"),              # another folder's entry headers
    ("second/work.cpp", "first/entry.h"),
    ("glue/glue.cpp", "second/entry.h"),             # downward
])
def test_allowed_includes_pass(tmp_path, file, include):
    result = check(tmp_path, file, include)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("file, include, said", [
    ("second/work.cpp", "first/inner.h",
     'src/second/work.cpp (second) includes "first/inner.h", an inner file of first: '
     "include its entry headers (firstFace.h, first/entry.h)"),
    ("firstFace.cpp", "second/inner.h", 'src/firstFace.cpp (first) includes "second/inner.h", an inner file'),
    ("second/work.cpp", "glue/glue.h", 'src/second/work.cpp (second) includes "glue/glue.h" of glue, a folder above it'),
    ("common/shared.cpp", "first/entry.h", 'includes "first/entry.h" of first, a folder above it'),
    ("first/work.cpp", "inner.h", 'src/first/work.cpp includes "inner.h", not a path from src/'),
    ("stray.cpp", "common/shared.h", "src/stray.cpp belongs to no folder declared in CMakeLists.txt"),
])
def test_crossing_includes_are_refused_by_name(tmp_path, file, include, said):
    result = check(tmp_path, file, include)
    assert result.returncode != 0
    assert said in " ".join(result.stderr.split())
