// The split of the transform path and the cost estimates that choose between
// it and the direct count.
#include "correlation/transform/numberTheoretic.h"
#include "twoPoint/pairTransform.h"

#include <algorithm>
#include <cmath>

namespace lithoscope {

namespace {

// Seconds on one core, measured on an AVX2 machine: per point and butterfly
// level of a transform, per point moved between an array and a line buffer,
// per voxel read into the arrays, per lag and class taken out, and per word
// pair of the direct count.
double pointLevelSeconds(IsaLevel level) { return level >= IsaLevel::avx2 ? 0.22e-9 : 1.1e-9; }
constexpr double movedPointSeconds = 0.55e-9;
constexpr double readVoxelSeconds = 1.2e-9;
constexpr double lagSeconds = 4e-9;
double wordPairSeconds(IsaLevel level) {
    return level >= IsaLevel::avx2 ? 0.2e-9 : level >= IsaLevel::popcount ? 1.0e-9 : 5.0e-9;
}

std::int64_t powerOfTwoAtLeast(std::int64_t n) {
    std::int64_t t = 1;
    while (t < n) {
        t *= 2;
    }
    return t;
}

int log2Of(std::int64_t length) {
    int bits = 0;
    while ((std::int64_t(1) << bits) < length) {
        ++bits;
    }
    return bits;
}

// The largest value the primes recover: (p1 − 1)/2, (p1·p2 − 1)/2.
unsigned __int128 recoverable(int moduli) {
    unsigned __int128 product = 1;
    for (int k = 0; k < moduli; ++k) {
        product *= nttModulus(k).p;
    }
    return (product - 1) / 2;
}

}  // namespace

std::vector<LagMagnitude> lagMagnitudes(const OffsetRows& rows, const std::array<std::int64_t, 3>& reach) {
    std::vector<LagMagnitude> magnitudes;
    for (std::int64_t adz = 0; adz <= reach[0] && !rows.past(adz, 0, 0); ++adz) {
        for (std::int64_t ady = 0; ady <= reach[1] && !rows.past(adz, ady, 0); ++ady) {
            for (std::int64_t adx = 0; adx <= reach[2] && !rows.past(adz, ady, adx); ++adx) {
                const std::int64_t row = rows.row(adz, ady, adx);
                if (row >= 0) {
                    magnitudes.push_back({static_cast<std::int32_t>(adz), static_cast<std::int32_t>(ady),
                                          static_cast<std::int32_t>(adx), static_cast<std::int32_t>(row)});
                }
            }
        }
    }
    return magnitudes;
}

std::size_t transformLagCount(const OffsetRows& rows, const std::array<std::int64_t, 3>& reach, bool symmetric) {
    std::size_t count = 0;
    for (const LagMagnitude& m : lagMagnitudes(rows, reach)) {
        count += static_cast<std::size_t>(lagSigns(m, symmetric));
    }
    return count;
}

PairTransformPlan planPairTransform(const std::array<std::int64_t, 3>& extent, const std::array<std::int64_t, 3>& reach,
                                    bool periodic, std::size_t lagCount, std::uint64_t largest,
                                    std::uint64_t budgetBytes, IsaLevel level, int leastModuli) {
    PairTransformPlan best;
    int moduli = 0;
    for (int k = std::max(1, leastModuli); k <= nttModulusCount && moduli == 0; ++k) {
        if (largest <= recoverable(k)) {
            moduli = k;
        }
    }
    if (moduli == 0) {
        return best;
    }
    std::array<std::int64_t, 3> size{};
    double voxels = 1;
    for (int a = 0; a < 3; ++a) {
        const std::int64_t n = extent[a];
        const bool cyclic = periodic && powerOfTwoAtLeast(n) == n;
        size[a] = cyclic ? n : powerOfTwoAtLeast(n + (periodic ? 2 : 1) * reach[a]);
        if (size[a] > (std::int64_t(1) << nttModulus(moduli - 1).twoAdicity)) {
            return best;
        }
        voxels *= static_cast<double>(n);
    }
    const double lagBytes = 4.0 * static_cast<double>(lagCount) * moduli;
    for (std::int64_t sz = 1; sz <= size[0]; sz *= 2) {
        for (std::int64_t sy = 1; sy <= size[1]; sy *= 2) {
            for (std::int64_t sx = 1; sx <= size[2]; sx *= 2) {
                PairTransformPlan plan;
                plan.size = size;
                plan.split = {sz, sy, sx};
                plan.moduli = moduli;
                double points = 1, levels = 0, movedAxes = 0;
                for (int a = 0; a < 3; ++a) {
                    plan.length[a] = size[a] / plan.split[a];
                    points *= static_cast<double>(plan.length[a]);
                    levels += log2Of(plan.length[a]);
                    movedAxes += plan.length[a] > 1 ? 1 : 0;
                }
                const double rowPadding = static_cast<double>((plan.length[2] + 15) / 16 * 16) /
                                          static_cast<double>(plan.length[2]);
                const double arrayBytes = 2 * 4 * points * rowPadding;
                if (arrayBytes + lagBytes > static_cast<double>(budgetBytes)) {
                    continue;
                }
                plan.bytes = static_cast<std::uint64_t>(arrayBytes + lagBytes);
                const double classes = static_cast<double>(sz * sy) * static_cast<double>(sx);
                // Per class: two arrays filled from the voxels, three transforms, a product, the lags.
                const double perClass = 2 * voxels * readVoxelSeconds + 3 * points * levels * pointLevelSeconds(level) +
                                        3 * 2 * movedAxes * points * rowPadding * movedPointSeconds +
                                        static_cast<double>(lagCount) * lagSeconds;
                plan.seconds = moduli * classes * perClass;
                plan.usable = true;
                if (!best.usable || plan.seconds < best.seconds) {
                    best = plan;
                }
            }
        }
    }
    return best;
}

double directPairSeconds(double rowWords, int correlations, IsaLevel level) {
    return rowWords * correlations * wordPairSeconds(level);
}

}  // namespace lithoscope
