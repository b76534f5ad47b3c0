/*
 * Declares the binding that reads a field array and fills a two-column output table.
 */
#pragma once

#include "arrayView.h"

namespace lithoscope {

void computeCorrelationFunctionBinding(InputArray<float> field, OutputArray<double> output,
                                       std::uint32_t step, std::uint32_t threadCount);

}  // namespace lithoscope
