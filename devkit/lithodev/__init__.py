"""Developer support of lithoscope, shared by the benchmarks, the docs'
figures and the tests: side-by-side timing (`lithodev.timing`), meshes
(`lithodev.meshes`), the FFT peer of the correlation (`lithodev.correlation`)
and the compiled yardsticks and test drivers (`lithodev.drivers`).

Not part of the distribution: the scripts put devkit/ on the path of the
environments they make (see scripts/common.sh), or `pip install ./devkit`."""
