// Registers the native halves of lithokit's distances: distance maps, the
// passes they are made of (for images in blocks), and local thickness.
#pragma once

#include <pybind11/pybind11.h>

namespace lithoscope {

void registerDistances(pybind11::module_& module);

}  // namespace lithoscope
