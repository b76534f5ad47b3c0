// Registers the native halves of lithokit's two-point statistics:
// pair counts, lineal-path segment counts and chord-length counts.
#pragma once

#include <pybind11/pybind11.h>

namespace lithoscope {

void registerTwoPoint(pybind11::module_& module);

}  // namespace lithoscope
