// Exact totals of local-porosity windows around given centres: what samples
// of local porosity are made of, and what blocks of one image add up.
#pragma once

#include "common/workControl.h"

#include <cstdint>

namespace lithoscope {

// For each of count centres (z, y, x) with its half-size, the window clipped
// to the (d0, d1, d2) uint8 image: sums[i] = its clamped values (above 100
// count as 100, 255 is ignored), counts[i] = its voxels other than 255, and
// values[i] = their quotient as porosityFieldBinary forms it (each converted to
// float, one division; NaN for an empty window). Windows of one image cut into
// blocks add up block by block to the whole image's totals. Runs on at most
// teamSize threads. Throws Stopped when stop asks for it (the outputs partly
// written).
void porosityWindowTotals(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2,
                          const std::int32_t* centres, const std::int32_t* halfSizes, std::int64_t count,
                          std::uint64_t* sums, std::uint64_t* counts, float* values, int teamSize, StopSignal& stop);

}  // namespace lithoscope
