#pragma once

#include "common/workControl.h"

#include <cstdint>

namespace lithoscope {

// Clamped local mean of a (d0, d1, d2) uint8 image in the cube of half-size
// halfSizes[i] around each of pointCount points (z, y, x), written to
// porosity[i]. Voxels above 100 count as 100, voxels of 255 are ignored; an
// empty window gives NaN. Runs on the OpenMP default team (teamSizeFor(0)),
// with the same results for every team size. When stop asks for it, throws
// Stopped with porosity as it was: results are computed privately and copied
// in at the end, unless one short pass that does not stop writes them all.
// Working memory beyond the arguments stays within the image's size, 16 bytes
// per point and 64 MiB.
void porosityFieldBinary(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2,
                         const std::int32_t* points, std::int64_t pointCount, const std::int32_t* halfSizes,
                         float* porosity, StopSignal& stop);

}  // namespace lithoscope
