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
// per voxel read into the arrays, per residue folded into them, per lag and
// class taken out, and per word pair of the direct count.
double pointLevelSeconds(IsaLevel level) { return level >= IsaLevel::avx2 ? 0.22e-9 : 1.1e-9; }
constexpr double movedPointSeconds = 0.55e-9;
constexpr double readVoxelSeconds = 1.2e-9;
double foldedSeconds(IsaLevel level) { return level >= IsaLevel::avx2 ? 0.5e-9 : 2e-9; }
constexpr double lagSeconds = 10e-9;
double wordPairSeconds(IsaLevel level) {
    return level >= IsaLevel::avx2 ? 0.2e-9 : level >= IsaLevel::popcount ? 1.0e-9 : 5.0e-9;
}

// Transform lengths: a power of two times 1, 3 or 5 that divides p − 1 of
// every prime used (the first prime has the factors 3 and 5, the second 3).
bool lengthUsable(std::int64_t T, int moduli) {
    for (int k = 0; k < moduli; ++k) {
        if ((nttModulus(k).p - 1) % static_cast<std::uint64_t>(T) != 0) {
            return false;
        }
    }
    return true;
}

std::int64_t oddPart(std::int64_t T) {
    while (T % 2 == 0) {
        T /= 2;
    }
    return T;
}

std::int64_t lengthAtLeast(std::int64_t n, int moduli) {
    std::int64_t best = 0;
    for (const std::int64_t odd : {1, 3, 5}) {
        std::int64_t t = odd;
        while (t < n) {
            t *= 2;
        }
        if (lengthUsable(t, moduli) && (best == 0 || t < best)) {
            best = t;
        }
    }
    return best;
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
                                    std::uint64_t budgetBytes, IsaLevel level, int team, int leastModuli) {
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
    std::array<double, 3> span{};  // of the partners, the larger region
    for (int a = 0; a < 3; ++a) {
        const std::int64_t n = extent[a];
        const bool cyclic = periodic && lengthAtLeast(n, moduli) == n;
        size[a] = cyclic ? n : lengthAtLeast(n + (periodic ? 2 : 1) * reach[a], moduli);
        if (size[a] == 0) {
            return best;
        }
        span[a] = static_cast<double>(periodic && !cyclic ? n + 2 * reach[a] : n);
    }
    const double voxels = span[0] * span[1] * span[2];
    const double lagBytes = 8.0 * static_cast<double>(lagCount) * moduli;
    // Each class a power-of-two length: the odd part of T always split off.
    for (std::int64_t sz = oddPart(size[0]); sz <= size[0]; sz *= 2) {
        for (std::int64_t sy = oddPart(size[1]); sy <= size[1]; sy *= 2) {
            for (std::int64_t sx = oddPart(size[2]); sx <= size[2]; sx *= 2) {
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
                const double row = static_cast<double>((plan.length[2] + 15) / 16 * 16);
                const double rowPadding = row / static_cast<double>(plan.length[2]);
                // Of both regions, the stages folded along x and along x and y (every class along y);
                // the results of the classes of one class along x; per thread, its array.
                const double foldedX = span[0] * span[1] * row, foldedY = span[0] * static_cast<double>(plan.length[1]) * row;
                const double sharedBytes = 2 * 4 * (foldedX + static_cast<double>(sy) * foldedY) + lagBytes +
                                           static_cast<double>(sz * sy) * static_cast<double>(transformClassBytes(plan.length));
                const double threadBytes = static_cast<double>(transformThreadBytes(plan.length));
                const double room = (static_cast<double>(budgetBytes) - sharedBytes) / threadBytes;
                if (room < 1) {
                    continue;
                }
                plan.team = static_cast<int>(std::min<double>(team, std::floor(room)));
                plan.bytes = static_cast<std::uint64_t>(sharedBytes + plan.team * threadBytes);
                // Both regions folded along x per class along x and along y per class along x and y, and
                // the lags, on the whole team; then the classes, each on one thread: folded along z,
                // three transforms and a product. In rounds of the classes of one class along x.
                const double classes = static_cast<double>(sz * sy) * static_cast<double>(sx);
                const double stages = 2 * (static_cast<double>(sx) * voxels * readVoxelSeconds +
                                           static_cast<double>(sx * sy) * foldedX * foldedSeconds(level)) +
                                      classes * static_cast<double>(lagCount) * lagSeconds;
                const double perClass = 2 * foldedY * foldedSeconds(level) + 3 * points * levels * pointLevelSeconds(level) +
                                        3 * 2 * movedAxes * points * rowPadding * movedPointSeconds;
                const double rounds = std::ceil(static_cast<double>(sz * sy) / plan.team);
                plan.seconds = moduli * (stages / team + static_cast<double>(sx) * rounds * perClass);
                plan.usable = true;
                if (!best.usable || plan.seconds < best.seconds) {
                    best = plan;
                }
            }
        }
    }
    return best;
}

double directPairSeconds(double rowWords, int correlations, IsaLevel level, int team) {
    return rowWords * correlations * wordPairSeconds(level) / team;
}

}  // namespace lithoscope
