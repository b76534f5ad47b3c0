/*
 * Builds the lithoscope Python module through pybind11: three functions are registered, each under
 * a name written three times, as Python attribute, as argument to the namingFailuresOf wrapper and
 * as docstring, so a rename touches all three.
 */
#include "bindings/lithoscope/correlationBinding.h"
#include "bindings/lithoscope/curvaturesBinding.h"
#include "bindings/lithoscope/porosityBinding.h"
#include "common/outOfMemory.h"

PYBIND11_MODULE(lithoscope, module) {
    using lithoscope::namingFailuresOf;
    module.def("computeCorrelationFunction",
               namingFailuresOf("computeCorrelationFunction", &lithoscope::computeCorrelationFunctionBinding),
               "computeCorrelationFunction");
    module.def("computeCurvatures", namingFailuresOf("computeCurvatures", &lithoscope::computeCurvaturesBinding),
               "computeCurvatures");
    module.def("porosityFieldBinary", namingFailuresOf("porosityFieldBinary", &lithoscope::porosityFieldBinaryBinding),
               "porosityFieldBinary");
}
