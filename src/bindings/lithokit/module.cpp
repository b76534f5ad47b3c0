// lithokit's private extension: the native halves of the toolkit's functions.
// The Python package checks every argument before calling in here.
#include "bindings/lithokit/curvatureArraysBinding.h"
#include "bindings/lithokit/distancesBinding.h"
#include "bindings/lithokit/morphologyBinding.h"
#include "bindings/lithokit/porosityMapBinding.h"
#include "bindings/lithokit/twoPointBinding.h"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(_native, module) {
    module.doc() = "lithokit's native kernels (private; use the lithokit package)";
    lithoscope::registerPorosityMap(module);
    lithoscope::registerCurvatureArrays(module);
    lithoscope::registerTwoPoint(module);
    lithoscope::registerDistances(module);
    lithoscope::registerMorphology(module);
}
