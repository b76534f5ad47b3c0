#pragma once

#include <pybind11/pybind11.h>

namespace lithoscope {

// curvature_arrays of lithokit._native.
void registerCurvatureArrays(pybind11::module_& module);

}  // namespace lithoscope
