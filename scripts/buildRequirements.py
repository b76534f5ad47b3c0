"""Prints the requirements for building the checkout without build isolation,
one a line.

    python buildRequirements.py ROOT            those of pyproject.toml's
                                                [build-system] table
    python buildRequirements.py ROOT --backend  what the build backend asks for
                                                on top (CMake or Ninja when the
                                                machine has none fit for use)
    python buildRequirements.py ROOT --extras test,bench
                                                the requirements of those extras

The scripts install these into the project's environment and build there, so
that the build tree (its compiler flags and header paths) stays the same from
one run to the next and a rebuild compiles only what changed. The extras'
requirements go in first, with build isolation: a peer that comes only as an
sdist (porespy's docrep) builds with its own build requirements then, not with
the project's environment."""

import os
import sys

try:
    import tomllib
except ImportError:  # CPython before 3.11: the TOML reader that pip carries
    from pip._vendor import tomli as tomllib


def main(root, backend=False, extras=None):
    if extras is not None:
        with open(os.path.join(root, "pyproject.toml"), "rb") as file:
            optional = tomllib.load(file)["project"]["optional-dependencies"]
        requirements = [requirement for extra in extras.split(",") if extra for requirement in optional[extra]]
    elif backend:
        os.chdir(root)
        import scikit_build_core.build

        requirements = scikit_build_core.build.get_requires_for_build_wheel()
    else:
        with open(os.path.join(root, "pyproject.toml"), "rb") as file:
            requirements = tomllib.load(file)["build-system"]["requires"]
    for requirement in requirements:
        print(requirement)


if __name__ == "__main__":
    options = sys.argv[2:]
    main(sys.argv[1], backend="--backend" in options,
         extras=options[options.index("--extras") + 1] if "--extras" in options else None)
