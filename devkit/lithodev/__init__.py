"""Developer support of lithoscope, shared by the benchmarks, the docs'
figures and the tests: side-by-side timing (`lithodev.timing`), the memory
of one call (`lithodev.memory`), meshes (`lithodev.meshes`), the FFT peer of
the correlation (`lithodev.correlation`), the curvature's peers
(`lithodev.curvature`) and the compiled yardsticks and test drivers
(`lithodev.drivers`).

Not part of the distribution: the scripts put devkit/ on the path of the
environments they make (see scripts/common.sh), or `pip install ./devkit`."""
