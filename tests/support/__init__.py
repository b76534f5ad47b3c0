"""Helpers shared by the tests, the benchmarks and the examples: meshes,
literal references, bit comparison, timing and compiled yardsticks.

The benchmarks and examples import them as ``support`` after putting the
``tests`` folder on ``sys.path`` (see ``support.paths``)."""
