#include "bindings/lithoscope/correlationBinding.h"
#include "bindings/lithoscope/curvaturesBinding.h"
#include "bindings/lithoscope/porosityBinding.h"

PYBIND11_MODULE(lithoscope, module) {
    module.def("computeCorrelationFunction", &lithoscope::computeCorrelationFunctionBinding,
               "computeCorrelationFunction");
    module.def("computeCurvatures", &lithoscope::computeCurvaturesBinding, "computeCurvatures");
    module.def("porosityFieldBinary", &lithoscope::porosityFieldBinaryBinding, "porosityFieldBinary");
}
