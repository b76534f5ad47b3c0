// The bindings' guard for an argument the native side cannot take.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace lithoscope {

// The package has checked every argument before calling in; these checks only
// keep the native side from reading or writing outside the arrays.
inline void require(bool holds, const std::string& what) {
    if (!holds) {
        throw pybind11::value_error(what);
    }
}

}  // namespace lithoscope
