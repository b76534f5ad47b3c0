// The blocking of the transform path and the cost estimates that choose
// between it and the direct exact paths.
#include "correlation/transform/numberTheoretic.h"
#include "correlation/transform/transform.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace lithoscope {

namespace {

std::atomic<int> moduliLimit{nttModulusCount};

// Seconds on one core, measured on an AVX2 machine (Zen 3): per point and
// butterfly level of a transform, per point gathered or scattered between
// the arrays and a line buffer, and per block and prime for the fixed work.
double pointLevelSeconds(IsaLevel level) { return level >= IsaLevel::avx2 ? 0.22e-9 : 1.1e-9; }
constexpr double movedPointSeconds = 0.55e-9;
constexpr double blockSeconds = 37e-6;

// The direct paths: per 64-bit word pair of the bit planes, and per pair of
// the integer products.
double bitPlaneWordSeconds(IsaLevel level) {
    switch (level) {
    case IsaLevel::avx512:
        return 0.2e-9;
    case IsaLevel::avx2:
        return 0.2e-9;
    case IsaLevel::popcount:
        return 1.0e-9;
    case IsaLevel::portable:
        break;
    }
    return 5.0e-9;
}
double integerPairSeconds(IsaLevel level) {
    return level >= IsaLevel::avx512 ? 0.03e-9 : level >= IsaLevel::avx2 ? 0.06e-9 : 0.5e-9;
}
// Their own pass over the field per voxel, which lays it out as bit planes or
// integers by the phases of the step: it outweighs the pairs at a step above 1.
double layoutVoxelSeconds(bool indicator, std::uint64_t step) {
    return !indicator ? 6e-9 : step == 1 ? 2e-9 : 7e-9;
}

int log2Of(std::int64_t length) {
    int bits = 0;
    while ((std::int64_t(1) << bits) < length) {
        ++bits;
    }
    return bits;
}

std::int64_t roundUp(std::int64_t value, std::int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// The largest |C(o)| the primes recover: (p1 − 1)/2, (p1·p2 − 1)/2.
unsigned __int128 recoverable(int moduli) {
    unsigned __int128 product = 1;
    for (int k = 0; k < moduli; ++k) {
        product *= nttModulus(k).p;
    }
    return (product - 1) / 2;
}

// Work of one block and prime, in point levels and moved points, for block
// spans (centre span plus twice the half size) `span` with `centres` per axis.
struct BlockWork {
    double levels = 0, moved = 0;
};

BlockWork blockWork(const std::array<std::int64_t, 3>& size, const std::array<std::int64_t, 3>& centres,
                    const std::array<std::int64_t, 3>& span, const std::array<std::int64_t, 3>& halfSize) {
    const double tz = static_cast<double>(size[0]), ty = static_cast<double>(size[1]);
    const double tx = static_cast<double>(size[2]);
    const double lz = log2Of(size[0]), ly = log2Of(size[1]), lx = log2Of(size[2]);
    const double columns = static_cast<double>(roundUp(size[2], nttLanes));
    const double lagZ = static_cast<double>(2 * halfSize[0] + 1), lagY = static_cast<double>(2 * halfSize[1] + 1);
    const double cz = static_cast<double>(centres[0]), cy = static_cast<double>(centres[1]);
    const double sz = static_cast<double>(span[0]), sy = static_cast<double>(span[1]);
    BlockWork work;
    // Rows along x: the centres' rows and the partners' rows forward, the lag rows back.
    const double xRows = cz * cy + sz * sy + lagZ * lagY;
    work.levels += xRows * tx * lx;
    work.moved += 2 * xRows * tx;
    // Columns along y: the occupied planes forward, the lag planes back.
    const double yPlanes = cz + sz + lagZ;
    work.levels += yPlanes * ty * columns * ly;
    work.moved += 2 * yPlanes * ty * columns;
    // Columns along z: two forward, one back; both gathered, the lags scattered.
    work.levels += 3 * tz * ty * columns * lz;
    work.moved += (2 * tz + lagZ) * ty * columns;
    return work;
}

}  // namespace

void limitTransformModuli(int count) { moduliLimit.store(std::clamp(count, 1, nttModulusCount)); }

int moduliFor(std::uint64_t blockCentres, std::int64_t largest) {
    const unsigned __int128 bound = static_cast<unsigned __int128>(blockCentres) *
                                    static_cast<unsigned __int128>(largest) * static_cast<unsigned __int128>(largest);
    for (int k = 1; k <= moduliLimit.load(); ++k) {
        if (bound <= recoverable(k)) {
            return k;
        }
    }
    return 0;
}

TransformLayout transformLayout(const std::array<std::int64_t, 3>& size) {
    TransformLayout layout;
    layout.rowStride = roundUp(size[2], nttLanes);
    layout.planeStride = size[1] * layout.rowStride;
    if (layout.planeStride >= 4096 && layout.planeStride % 1024 == 0) {
        layout.planeStride += nttLanes;
    }
    layout.elements = size[0] * layout.planeStride;
    return layout;
}

TransformPlan planTransform(const CentreGrid& grid, std::int64_t largest, IsaLevel level) {
    TransformPlan best;
    const std::array<std::int64_t, 3> counts{grid.nz, grid.ny, grid.nx};
    const auto step = static_cast<std::int64_t>(grid.step);
    if (grid.centres() == 0) {
        return best;
    }
    const double fieldBytes = 4.0 * static_cast<double>(grid.Z) * static_cast<double>(grid.Y) *
                              static_cast<double>(grid.X);

    // Per axis, every power of two from the smallest that holds one centre's
    // box to the smallest that holds all centres; the centres spread evenly
    // over the blocks that size needs.
    std::array<std::vector<std::int64_t>, 3> sizes, perBlock;
    for (int a = 0; a < 3; ++a) {
        const std::int64_t reach = 2 * grid.halfSize[a];
        const std::int64_t whole = (counts[a] - 1) * step + 1 + reach;
        for (std::int64_t t = 1;; t *= 2) {
            if (t >= reach + 1) {
                const std::int64_t fit = std::min(counts[a], (t - reach - 1) / step + 1);
                const std::int64_t blocks = (counts[a] + fit - 1) / fit;
                sizes[a].push_back(t);
                perBlock[a].push_back((counts[a] + blocks - 1) / blocks);
            }
            if (t >= whole || t >= (std::int64_t(1) << 16)) {
                break;
            }
        }
    }
    for (std::size_t iz = 0; iz < sizes[0].size(); ++iz) {
        for (std::size_t iy = 0; iy < sizes[1].size(); ++iy) {
            for (std::size_t ix = 0; ix < sizes[2].size(); ++ix) {
                TransformPlan plan;
                plan.size = {sizes[0][iz], sizes[1][iy], sizes[2][ix]};
                plan.blockCentres = {perBlock[0][iz], perBlock[1][iy], perBlock[2][ix]};
                const TransformLayout layout = transformLayout(plan.size);
                plan.bytes = 2 * 4 * static_cast<std::uint64_t>(layout.elements);
                const double unpadded = 8.0 * static_cast<double>(plan.size[0]) * static_cast<double>(plan.size[1]) *
                                        static_cast<double>(plan.size[2]);
                if (unpadded > 2 * fieldBytes || static_cast<double>(plan.bytes) > 2.25 * fieldBytes) {
                    continue;
                }
                plan.moduli = moduliFor(static_cast<std::uint64_t>(plan.blockCentres[0] * plan.blockCentres[1]) *
                                            static_cast<std::uint64_t>(plan.blockCentres[2]),
                                        largest);
                if (plan.moduli == 0) {
                    continue;
                }
                std::array<std::int64_t, 3> span{};
                for (int a = 0; a < 3; ++a) {
                    plan.blocks[a] = (counts[a] + plan.blockCentres[a] - 1) / plan.blockCentres[a];
                    span[a] = (plan.blockCentres[a] - 1) * step + 1 + 2 * grid.halfSize[a];
                }
                const BlockWork work = blockWork(plan.size, plan.blockCentres, span, grid.halfSize);
                const double blocks =
                    static_cast<double>(plan.blocks[0] * plan.blocks[1]) * static_cast<double>(plan.blocks[2]);
                plan.seconds = blocks * plan.moduli *
                               (work.levels * pointLevelSeconds(level) + work.moved * movedPointSeconds + blockSeconds);
                plan.usable = true;
                if (!best.usable || plan.seconds < best.seconds) {
                    best = plan;
                }
            }
        }
    }
    return best;
}

int transformTeamSize(const TransformPlan& plan, int teamSize) {
    constexpr double passSecondsPerThread = 3.5e-3;
    const double blocks =
        static_cast<double>(plan.blocks[0] * plan.blocks[1]) * static_cast<double>(plan.blocks[2]) * plan.moduli;
    const double passSeconds = plan.seconds / (3 * blocks);
    return static_cast<int>(std::clamp(passSeconds / passSecondsPerThread, 1.0, static_cast<double>(teamSize)));
}

double directExactSeconds(const CentreGrid& grid, std::size_t kernelEntries, bool indicator, IsaLevel level) {
    const double pairs = static_cast<double>(grid.centres()) * static_cast<double>(kernelEntries);
    const double layout =
        static_cast<double>(grid.Z * grid.Y) * static_cast<double>(grid.X) * layoutVoxelSeconds(indicator, grid.step);
    if (indicator) {
        // A word pair holds 64 centres of a packed row, fewer in short rows.
        const double rowWords = std::ceil(static_cast<double>(grid.nx) / 64.0);
        const double words = pairs / static_cast<double>(grid.nx) * rowWords;
        return words * bitPlaneWordSeconds(level) + layout;
    }
    return pairs * integerPairSeconds(level) + layout;
}

}  // namespace lithoscope
