// Registers the native halves of lithokit's Minkowski functionals:
// configuration counts, the functionals made of them, and local maps.
#pragma once

#include <pybind11/pybind11.h>

namespace lithoscope {

void registerMorphology(pybind11::module_& module);

}  // namespace lithoscope
