// What the two porosity paths share: a point's window clipped to the image,
// and the call's extents. Both paths find the same integer sum and count for
// every window, so either may serve any point.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lithoscope {

struct PorosityInput {
    const std::uint8_t* image;
    std::int64_t d0, d1, d2;
    const std::int32_t* points;
    std::int64_t pointCount;
    const std::int32_t* halfSizes;
};

// Inclusive bounds of a cube clipped to the image; empty when any lo > hi.
struct Window {
    std::int64_t zLo, zHi, yLo, yHi, xLo, xHi;

    bool empty() const { return zLo > zHi || yLo > yHi || xLo > xHi; }
    std::int64_t rows() const { return (zHi - zLo + 1) * (yHi - yLo + 1); }
    std::int64_t width() const { return xHi - xLo + 1; }
};

// 64-bit arithmetic, so no coordinate ± half-size of the int32 range overflows.
inline Window windowOf(const PorosityInput& in, std::int64_t i) {
    const std::int64_t cz = in.points[3 * i];
    const std::int64_t cy = in.points[3 * i + 1];
    const std::int64_t cx = in.points[3 * i + 2];
    const std::int64_t r = in.halfSizes[i];
    return Window{std::max<std::int64_t>(cz - r, 0), std::min<std::int64_t>(cz + r, in.d0 - 1),
                  std::max<std::int64_t>(cy - r, 0), std::min<std::int64_t>(cy + r, in.d1 - 1),
                  std::max<std::int64_t>(cx - r, 0), std::min<std::int64_t>(cx + r, in.d2 - 1)};
}

// Both totals are rounded to single precision before the division; an empty
// window is 0/0, a quiet NaN. Totals stay far below 2^63, where the signed
// conversion (one instruction) rounds exactly as the unsigned one.
inline float porosityOf(std::uint64_t sum, std::uint64_t count) {
    return static_cast<float>(static_cast<std::int64_t>(sum)) / static_cast<float>(static_cast<std::int64_t>(count));
}

}  // namespace lithoscope
