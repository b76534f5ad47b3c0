// Local densities of the Minkowski functionals: around every step-th voxel c
// (c = origin + step · i per axis), the window [c − h, c + h] clipped to the image is
// measured as an observation window (the cells wholly inside it, and inside
// the mask), each functional divided by the counted cells' volume. The
// features' running sums give every window in a cost per point independent
// of h; each thread's chunk of output planes builds one window first.
#pragma once

#include "common/workControl.h"
#include "morphology/cellCounts.h"
#include "morphology/cellWeights.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// Points per axis (z, y, x) of a map of the whole image: ⌈extent / step⌉
// (planar: z is 1).
std::array<std::int64_t, 3> mapPoints(const CellSelection& selection, std::int64_t step);

// The points of a map: the first one's voxel and the count per axis (z, y, x).
struct MapPoints {
    std::array<std::int64_t, 3> origin{0, 0, 0};
    std::array<std::int64_t, 3> count{1, 1, 1};
};

// densities[k] (weights.functionals() arrays of the points, z-major) receives
// functional k per unit volume of the window's counted cells, NaN where no
// cell counts. Ignores selection.maskWindow: a mask always bounds the windows.
void minkowskiMap(const CellSelection& selection, const MinkowskiWeights& weights, std::int64_t halfSize,
                  std::int64_t step, const MapPoints& points, const AxisScale& spacing, int team, StopSignal& stop,
                  const std::vector<double*>& densities);

}  // namespace lithoscope
