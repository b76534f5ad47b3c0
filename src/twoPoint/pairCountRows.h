// The rows of a pair-count table: which offsets each row gathers, and the
// pieces of arithmetic every counting strategy shares.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// Offsets by row: row(adz, ady, adx) is the row of the offsets with those
// magnitudes (−1: none); past(adz, ady, adx) says that this and every larger
// ady (and, at ady = 0, every larger adz) lies beyond the rows. Radial rows
// (axis < 0) are the exact shells by sum of squares, axis rows the lags
// along one axis.
// Radial rows of anisotropic voxels (weighted) are the shells by physical
// length: rowOfOffset holds the row of each offset magnitude within `extent`,
// and past compares the weighted sum of squares (the squared physical length)
// with the largest one counted.
struct OffsetRows {
    int axis = -1;
    std::vector<std::int32_t> rowOfSum;
    std::uint64_t largestSum = 0;
    bool weighted = false;
    std::array<double, 3> weight{1.0, 1.0, 1.0};
    std::array<std::int64_t, 3> extent{0, 0, 0};
    std::vector<std::int32_t> rowOfOffset;
    double largestWeightedSum = 0;

    double weightedSum(std::int64_t adz, std::int64_t ady, std::int64_t adx) const {
        return weight[0] * double(adz * adz) + weight[1] * double(ady * ady) + weight[2] * double(adx * adx);
    }
    std::int64_t row(std::int64_t adz, std::int64_t ady, std::int64_t adx) const {
        if (weighted) {
            if (adz >= extent[0] || ady >= extent[1] || adx >= extent[2]) {
                return -1;
            }
            return rowOfOffset[static_cast<std::size_t>((adz * extent[1] + ady) * extent[2] + adx)];
        }
        if (axis < 0) {
            return rowOfSum[static_cast<std::size_t>(adz * adz + ady * ady + adx * adx)];
        }
        const std::int64_t lag[3] = {adz, ady, adx};
        for (int a = 0; a < 3; ++a) {
            if (a != axis && lag[a] != 0) {
                return -1;
            }
        }
        return lag[axis];
    }
    bool past(std::int64_t adz, std::int64_t ady, std::int64_t adx) const {
        if (weighted) {
            return weightedSum(adz, ady, adx) > largestWeightedSum;
        }
        return axis < 0 && static_cast<std::uint64_t>(adz * adz + ady * ady + adx * adx) > largestSum;
    }
};

// Voxels x of [lo, hi) with x + d in [0, n).
inline std::int64_t overlap(std::int64_t lo, std::int64_t hi, std::int64_t n, std::int64_t d) {
    return std::max<std::int64_t>(0, std::min(hi, n - d) - std::max(lo, -d));
}

// Word operations of the bit-plane count of one plane set, for the choice
// between the mask's bit planes and its runs.
inline double bitPlaneWork(const OffsetRows& rows, const std::array<std::int64_t, 3>& reach, bool symmetric, double rowWords) {
    double offsets = 0;
    for (std::int64_t adz = 0; adz <= reach[0] && !rows.past(adz, 0, 0); ++adz) {
        for (std::int64_t ady = 0; ady <= reach[1] && !rows.past(adz, ady, 0); ++ady) {
            for (std::int64_t adx = 0; adx <= reach[2] && !rows.past(adz, ady, adx); ++adx) {
                if (rows.row(adz, ady, adx) >= 0) {
                    offsets += double((adz ? 2 : 1) * (ady ? 2 : 1) * (adx ? 2 : 1)) / (symmetric ? 2 : 1);
                }
            }
        }
    }
    return offsets * rowWords;
}

}  // namespace lithoscope
