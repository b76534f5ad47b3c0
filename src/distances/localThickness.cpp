#include "distances/localThickness.h"

#include "distances/ballCentres.h"
#include "distances/ballMetric.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace lithoscope {

namespace {

// The voxels not yet given a thickness, one bit each, rows of x padded to
// whole words.
struct OpenVoxels {
    std::int64_t words;
    std::vector<std::uint64_t> bits;
};

OpenVoxels openVoxels(const double* field, const DistanceGeometry& geometry, int team) {
    const std::int64_t rows = geometry.extent[0] * geometry.extent[1], X = geometry.extent[2];
    OpenVoxels open{(X + 63) / 64, {}};
    open.bits.assign(static_cast<std::size_t>(rows * open.words), 0);
#pragma omp parallel for num_threads(team) schedule(static)
    for (std::int64_t row = 0; row < rows; ++row) {
        std::uint64_t* words = open.bits.data() + row * open.words;
        for (std::int64_t x = 0; x < X; ++x) {
            if (field[row * X + x] != 0.0) {
                words[x >> 6] |= std::uint64_t(1) << (x & 63);
            }
        }
    }
    return open;
}

// Gives `value` to the open voxels of row `row` from x = first to last.
inline void paintRow(double* field, OpenVoxels& open, std::int64_t X, std::int64_t row, std::int64_t first,
                     std::int64_t last, double value) {
    first = std::max<std::int64_t>(first, 0);
    last = std::min<std::int64_t>(last, X - 1);
    std::uint64_t* words = open.bits.data() + row * open.words;
    double* line = field + row * X;
    for (std::int64_t w = first >> 6; w <= last >> 6 && first <= last; ++w) {
        const std::int64_t lo = std::max(first, w * 64) - w * 64, hi = std::min(last, w * 64 + 63) - w * 64;
        const std::uint64_t span = (hi == 63 ? ~std::uint64_t(0) : (std::uint64_t(1) << (hi + 1)) - 1) &
                                   ~((std::uint64_t(1) << lo) - 1);
        std::uint64_t found = words[w] & span;
        words[w] &= ~span;
        while (found != 0) {
            line[w * 64 + __builtin_ctzll(found)] = value;
            found &= found - 1;
        }
    }
}

// Every centre's ball row by row, by decreasing radius; the rows are split
// into slabs along the outermost axis of more than one voxel, each slab
// painted by one thread from the whole list of centres, so no two threads
// write the same row and each voxel keeps the first (largest) radius.
template <typename Metric>
void paint(double* field, const DistanceGeometry& geometry, const Metric& metric,
           const std::vector<BallCentre<typename Metric::Radius>>& centres, double scale, int team, StopSignal& stop) {
    if (centres.empty()) {
        return;
    }
    OpenVoxels open = openVoxels(field, geometry, team);
    const std::int64_t Z = geometry.extent[0], Y = geometry.extent[1], X = geometry.extent[2];
    const int slabAxis = Z > 1 ? 0 : 1;
    const std::int64_t extent = geometry.extent[static_cast<std::size_t>(slabAxis)];
    const std::int64_t slabs = std::min<std::int64_t>(extent, 8 * static_cast<std::int64_t>(team));
    const std::int64_t farthest = metric.reach(0, centres.front().r2, slabAxis);
    const auto count = static_cast<std::int64_t>(centres.size());
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (std::int64_t slab = 0; slab < slabs; ++slab) {
        const std::int64_t lo = slab * extent / slabs, hi = (slab + 1) * extent / slabs;
        for (std::int64_t i = 0; i < count; ++i) {
            const BallCentre<typename Metric::Radius>& c = centres[static_cast<std::size_t>(i)];
            const std::int64_t at = slabAxis == 0 ? c.z : c.y;
            if (at + farthest < lo || at - farthest >= hi) {
                continue;
            }
            const std::int64_t reach = metric.reach(0, c.r2, slabAxis);
            if (at + reach < lo || at - reach >= hi) {
                continue;
            }
            if (stop.stopRequested()) {
                break;
            }
            const double value = std::sqrt(static_cast<double>(c.r2)) * scale;
            const std::int64_t zFirst = slabAxis == 0 ? std::max(-reach, lo - c.z) : 0;
            const std::int64_t zLast = slabAxis == 0 ? std::min(reach, hi - 1 - c.z) : 0;
            for (std::int64_t dz = zFirst; dz <= zLast; ++dz) {
                const auto alongZ = metric.term(dz, 0);
                const std::int64_t wide = metric.reach(alongZ, c.r2, 1);
                const std::int64_t yLo = slabAxis == 1 ? lo : 0, yHi = slabAxis == 1 ? hi : Y;
                const std::int64_t yFirst = std::max(-wide, yLo - c.y), yLast = std::min(wide, yHi - 1 - c.y);
                for (std::int64_t dy = yFirst; dy <= yLast; ++dy) {
                    const std::int64_t half = metric.reach(metric.add(alongZ, metric.term(dy, 1)), c.r2, 2);
                    paintRow(field, open, X, (c.z + dz) * Y + c.y + dy, c.x - half, c.x + half, value);
                }
            }
        }
    }
    stop.throwIfStopped();
}

}  // namespace

void localThickness(double* field, const DistanceGeometry& geometry, double scale, int team, StopSignal& stop) {
    const std::int64_t voxels = geometry.voxels();
    bool unbounded = false;
#pragma omp parallel for num_threads(team) reduction(|| : unbounded) schedule(static)
    for (std::int64_t i = 0; i < voxels; ++i) {
        unbounded = unbounded || field[i] == std::numeric_limits<double>::infinity();
    }
    if (unbounded) {
        // No voxel outside the phase: every ball is infinite, and so is the
        // thickness throughout the phase.
        return;
    }
    if (geometry.unitSpacing()) {
        paint(field, geometry, IntegerMetric{}, integerBallCentres(field, geometry, team, stop), scale, team, stop);
    } else {
        paint(field, geometry, FloatMetric{geometry.spacing}, floatBallCentres(field, geometry, team, stop), scale,
              team, stop);
    }
}

}  // namespace lithoscope
