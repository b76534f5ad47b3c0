#pragma once

#include <pybind11/pybind11.h>

namespace lithoscope {

// porosity_map and window_totals of lithokit._native.
void registerPorosityMap(pybind11::module_& module);

}  // namespace lithoscope
