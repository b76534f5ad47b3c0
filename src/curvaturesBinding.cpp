#include "curvaturesBinding.h"

#include <stdexcept>

namespace lithoscope {

std::vector<std::vector<double>> computeCurvaturesBinding(const std::vector<std::vector<std::uint32_t>>&,
                                                          const std::vector<std::vector<double>>&) {
    throw std::runtime_error("computeCurvatures is not built yet");
}

}  // namespace lithoscope
