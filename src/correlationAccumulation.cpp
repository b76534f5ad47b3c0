/*
 * Counts, per axis, the centres whose whole box fits inside the field, and maps the chosen
 * instruction set to a vector level.
 */
#include "correlationAccumulation.h"

#include "cpuFeatures.h"

namespace lithoscope {

namespace {

std::int64_t centreCount(std::int64_t extent, std::int64_t halfSize, std::uint64_t step) {
    const std::int64_t span = extent - 2 * halfSize;
    // Extent 10, halfSize 2 and step 3 give span 6 and (6 − 1) / 3 + 1 = 2 centres. A span of 0 or
    // less must return first, since the unsigned arithmetic would wrap; step must be nonzero.
    return span <= 0 ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(span) - 1) / step) + 1;
}

}  // namespace

SimdLevel bestSimdLevel() {
    switch (chosenIsaLevel()) {
    case IsaLevel::avx512:
        return SimdLevel::avx512;
    case IsaLevel::avx2:
        return SimdLevel::avx2;
    // Popcount has no vector level of its own here, so it ends as portable.
    case IsaLevel::popcount:
    case IsaLevel::portable:
        break;
    }
    return SimdLevel::portable;
}

CentreGrid centreGrid(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t step,
                      const std::array<std::int64_t, 3>& halfSize) {
    CentreGrid grid;
    grid.Z = Z;
    grid.Y = Y;
    grid.X = X;
    grid.step = step;
    grid.halfSize = halfSize;
    grid.nz = centreCount(Z, halfSize[0], step);
    grid.ny = centreCount(Y, halfSize[1], step);
    grid.nx = centreCount(X, halfSize[2], step);
    return grid;
}

}  // namespace lithoscope
