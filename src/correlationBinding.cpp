#include "correlationBinding.h"

namespace lithoscope {

void computeCorrelationFunctionBinding(InputArray<float>, OutputArray<double>, std::uint32_t, std::uint32_t) {
    throw std::runtime_error("computeCorrelationFunction is not built yet");
}

}  // namespace lithoscope
