"""Helpers of the tests: literal references, bit comparison, the loaders of
the C++ path drivers, interrupting a child mid-call and interrupt latencies.
What the benchmarks and docs share with the tests (meshes, timing, FFT peer,
compiled yardsticks) is in the developer package lithodev (devkit/)."""
