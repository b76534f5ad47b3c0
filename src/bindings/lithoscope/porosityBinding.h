/*
 * Declares the Python-facing call that fills porosity for N points of an image.
 */
#pragma once

#include "bindings/arrayView.h"

namespace lithoscope {

void porosityFieldBinaryBinding(InputArray<std::uint8_t> image, InputArray<std::int32_t> points,
                                InputArray<std::int32_t> halfSizes, OutputArray<float> porosity);

}  // namespace lithoscope
