// New output arrays whose failure to fit names what they were to hold: NumPy
// reports a failed allocation as its own MemoryError, which would otherwise
// pass by the naming of the lithokit function.
#pragma once

#include "common/outOfMemory.h"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace lithoscope {

template <typename T>
pybind11::array_t<T> outputArray(const std::vector<pybind11::ssize_t>& shape, const std::string& what) {
    try {
        return pybind11::array_t<T>(shape);
    } catch (pybind11::error_already_set& failure) {
        if (!failure.matches(PyExc_MemoryError)) {
            throw;
        }
        double bytes = sizeof(T);
        for (const pybind11::ssize_t n : shape) {
            bytes *= static_cast<double>(n);
        }
        throw notEnoughMemory(what, bytes);
    }
}

}  // namespace lithoscope
