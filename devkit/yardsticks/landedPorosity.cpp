// The one-thread direct pass porosityFieldBinary ran before the summed tables
// and the team, kept word for word as the yardstick of the benchmark: every
// voxel of every clipped window, rows accumulated by a loop the compiler
// vectorises with the build's portable instructions.
#include <algorithm>
#include <cstdint>

namespace {

inline void accumulateRow(const std::uint8_t* row, std::int64_t length, std::uint64_t& sum,
                          std::uint64_t& count) {
    // A counted voxel adds at most 100, so a chunk of 2^24 voxels sums to at most 1,677,721,600,
    // which fits in 32 bits. The narrow counters let more voxels share a vector register; the
    // 64-bit totals are touched once per chunk.
    constexpr std::int64_t chunkLength = std::int64_t(1) << 24;
    while (length > 0) {
        const std::int64_t chunk = std::min(length, chunkLength);
        std::uint32_t chunkSum = 0;
        std::uint32_t chunkCount = 0;
        for (std::int64_t x = 0; x < chunk; ++x) {
            const std::uint32_t v = row[x];
            // The value 255 is left out of both sum and count, and other values are capped at 100.
            // The row 40, 130, 255 adds 140 to the sum and 2 to the count. Multiplying by the 0/1
            // flag keeps the loop free of branches.
            const std::uint32_t counted = v != 255u;
            chunkCount += counted;
            chunkSum += counted * std::min(v, 100u);
        }
        sum += chunkSum;
        count += chunkCount;
        row += chunk;
        length -= chunk;
    }
}

}  // namespace

extern "C" void landedPorosity(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2,
                               const std::int32_t* points, std::int64_t pointCount, const std::int32_t* halfSizes,
                               float* porosity) {
    const std::int64_t planeLength = d1 * d2;
    for (std::int64_t i = 0; i < pointCount; ++i) {
        const std::int64_t cz = points[3 * i];
        const std::int64_t cy = points[3 * i + 1];
        const std::int64_t cx = points[3 * i + 2];
        const std::int64_t r = halfSizes[i];
        // Bounds are inclusive and clipped to the image: cz = 1, r = 3, d0 = 10 gives planes 0 …
        // 4.
        const std::int64_t zLo = std::max<std::int64_t>(cz - r, 0);
        const std::int64_t zHi = std::min<std::int64_t>(cz + r, d0 - 1);
        const std::int64_t yLo = std::max<std::int64_t>(cy - r, 0);
        const std::int64_t yHi = std::min<std::int64_t>(cy + r, d1 - 1);
        const std::int64_t xLo = std::max<std::int64_t>(cx - r, 0);
        const std::int64_t xHi = std::min<std::int64_t>(cx + r, d2 - 1);

        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        // A window wholly outside has crossed bounds (cz = 12, r = 1, d0 = 10 gives 11 and 9) and
        // reads nothing.
        if (zLo <= zHi && yLo <= yHi && xLo <= xHi) {
            std::int64_t planeStart = (zLo * d1 + yLo) * d2;
            for (std::int64_t z = zLo; z <= zHi; ++z, planeStart += planeLength) {
                std::int64_t rowStart = planeStart;
                for (std::int64_t y = yLo; y <= yHi; ++y, rowStart += d2) {
                    accumulateRow(image + rowStart + xLo, xHi - xLo + 1, sum, count);
                }
            }
        }
        // With no counted voxel this is 0/0, so the point gets NaN.
        porosity[i] = static_cast<float>(sum) / static_cast<float>(count);
    }
}
