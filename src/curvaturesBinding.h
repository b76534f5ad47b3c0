#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

namespace lithoscope {

std::vector<std::vector<double>> computeCurvaturesBinding(const std::vector<std::vector<std::uint32_t>>& faces,
                                                          const std::vector<std::vector<double>>& vertices);

}  // namespace lithoscope
