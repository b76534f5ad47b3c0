"""Prints the requirements for building the checkout without build isolation,
one a line.

    python buildRequirements.py ROOT            those of pyproject.toml's
                                                [build-system] table
    python buildRequirements.py ROOT --backend  what the build backend asks for
                                                on top (CMake or Ninja when the
                                                machine has none fit for use)

The scripts install these into the project's environment and build there, so
that the build tree (its compiler flags and header paths) stays the same from
one run to the next and a rebuild compiles only what changed."""

import os
import sys

try:
    import tomllib
except ImportError:  # CPython before 3.11: the TOML reader that pip carries
    from pip._vendor import tomli as tomllib


def main(root, backend=False):
    if backend:
        os.chdir(root)
        import scikit_build_core.build

        requirements = scikit_build_core.build.get_requires_for_build_wheel()
    else:
        with open(os.path.join(root, "pyproject.toml"), "rb") as file:
            requirements = tomllib.load(file)["build-system"]["requires"]
    for requirement in requirements:
        print(requirement)


if __name__ == "__main__":
    main(sys.argv[1], backend="--backend" in sys.argv[2:])
