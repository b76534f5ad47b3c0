// Local porosity on a regular grid of points: every window the same size,
// computed by running sums instead of point by point.
#pragma once

#include "common/workControl.h"

#include <cstdint>

namespace lithoscope {

// On axis a the grid has count[a] points, at first[a] + i·step for
// i = 0 … count[a] − 1 (first may lie outside the image; step ≥ 1).
struct MapGrid {
    std::int64_t first[3];
    std::int64_t count[3];
    std::int64_t step;
};

// map[(i·count1 + j)·count2 + k] = the porosity of the point (first0 + i·step,
// first1 + j·step, first2 + k·step) of the (d0, d1, d2) uint8 image with
// half-size halfSize: its window clipped to the image, the clamped values
// (above 100 count as 100, 255 is ignored) summed and counted exactly as
// integers, each total converted to float and the sum divided by the count
// once, as porosityFieldBinary does; an empty window gives NaN. A block of an
// image with a margin of halfSize around it therefore gives the values of the
// whole image at the grid points inside the block.
// Runs on at most teamSize threads with the same bits for any number.
// Working memory: per thread, the column totals of the image rows its part of
// the grid reads (kept within 64 MiB for the team where a part of one grid row
// allows it) and a few rows. Throws std::bad_alloc, and Stopped when stop asks
// for it (the map then partly written).
void porosityMap(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2, const MapGrid& grid,
                 std::int64_t halfSize, float* map, int teamSize, StopSignal& stop);

}  // namespace lithoscope
