#include "distances/localThickness.h"

#include "distances/ballCentres.h"
#include "distances/ballMetric.h"
#include "distances/chunkSlots.h"

#include "common/outOfMemory.h"
#include "common/teamWork.h"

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
    allocating("map of the voxels still open", 8.0 * static_cast<double>(rows * open.words),
               [&] { open.bits.assign(static_cast<std::size_t>(rows * open.words), 0); });
    parallelFor(team, rows, 64, [&](std::int64_t row) {
        std::uint64_t* words = open.bits.data() + row * open.words;
        for (std::int64_t x = 0; x < X; ++x) {
            if (field[row * X + x] != 0.0) {
                words[x >> 6] |= std::uint64_t(1) << (x & 63);
            }
        }
    });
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
        if (found == 0) {
            continue;  // most rows: no store, the line stays clean in the cache
        }
        words[w] &= ~span;
        while (found != 0) {
            line[w * 64 + __builtin_ctzll(found)] = value;
            found &= found - 1;
        }
    }
}

// The centres whose balls reach each slab of rows, in the order of the list
// (decreasing radius): counted per slab in one chunk of the list per thread,
// then placed chunk after chunk.
template <typename Metric>
struct SlabLists {
    std::vector<std::int64_t> first;   // per slab, into entries; one more at the end
    std::vector<std::uint32_t> entries;  // indices into the centres

    SlabLists(const std::vector<BallCentre<typename Metric::Radius>>& centres, const Metric& metric, int axis,
              std::int64_t extent, std::int64_t slabs, int team) {
        std::vector<std::int64_t> slabOf(static_cast<std::size_t>(extent));
        for (std::int64_t s = 0; s < slabs; ++s) {
            for (std::int64_t c = s * extent / slabs; c < (s + 1) * extent / slabs; ++c) {
                slabOf[static_cast<std::size_t>(c)] = s;
            }
        }
        const auto count = static_cast<std::int64_t>(centres.size());
        const std::int64_t chunks = std::max<std::int64_t>(1, std::min<std::int64_t>(team, count));
        std::vector<std::int64_t> cursors(static_cast<std::size_t>(chunks * slabs), 0);
        auto visit = [&](auto&& take) {
            parallelFor(team, chunks, 1, [&](std::int64_t chunk) {
                std::int64_t* cursor = cursors.data() + chunk * slabs;
                for (std::int64_t i = chunk * count / chunks; i < (chunk + 1) * count / chunks; ++i) {
                    const BallCentre<typename Metric::Radius>& c = centres[static_cast<std::size_t>(i)];
                    const std::int64_t at = axis == 0 ? c.z : c.y;
                    const std::int64_t reach = metric.reach(0, c.r2, axis);
                    const std::int64_t lo = slabOf[static_cast<std::size_t>(std::max<std::int64_t>(0, at - reach))];
                    const std::int64_t hi = slabOf[static_cast<std::size_t>(std::min(extent - 1, at + reach))];
                    for (std::int64_t s = lo; s <= hi; ++s) {
                        take(cursor[s], i);
                    }
                }
            });
        };
        visit([](std::int64_t& cursor, std::int64_t) { ++cursor; });
        const std::int64_t total = firstSlots(cursors, chunks, slabs, false, first);
        first.push_back(total);
        allocating("slab lists of the ball centres", 4.0 * static_cast<double>(total),
                   [&] { entries.resize(static_cast<std::size_t>(total)); });
        visit([&](std::int64_t& cursor, std::int64_t i) {
            entries[static_cast<std::size_t>(cursor++)] = static_cast<std::uint32_t>(i);
        });
    }
};

// Every centre's ball row by row, by decreasing radius; the rows are split
// into slabs along the outermost axis of more than one voxel, each slab
// painted by one thread from the centres whose balls reach it, so no two
// threads write the same row and each voxel keeps the first (largest) radius.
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
    const std::int64_t slabs = std::min<std::int64_t>(extent, 4 * static_cast<std::int64_t>(team));
    const SlabLists<Metric> lists(centres, metric, slabAxis, extent, slabs, team);
    parallelFor(team, slabs, 1, [&](std::int64_t slab) {
        const std::int64_t lo = slab * extent / slabs, hi = (slab + 1) * extent / slabs;
        for (std::int64_t e = lists.first[static_cast<std::size_t>(slab)];
             e < lists.first[static_cast<std::size_t>(slab + 1)]; ++e) {
            // The owner thread's poll reads the clock: ask every few balls only.
            if ((e & 255) == 0 && stop.stopRequested()) {
                break;
            }
            const BallCentre<typename Metric::Radius>& c = centres[lists.entries[static_cast<std::size_t>(e)]];
            const std::int64_t reach = metric.reach(0, c.r2, slabAxis);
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
    });
    stop.throwIfStopped();
}

}  // namespace

void localThickness(double* field, const DistanceGeometry& geometry, double scale, int team, StopSignal& stop) {
    const double largest = largestValue(field, geometry.voxels(), team);
    if (largest == std::numeric_limits<double>::infinity()) {
        // No voxel outside the phase: every ball is infinite, and so is the
        // thickness throughout the phase.
        return;
    }
    if (geometry.unitSpacing()) {
        const auto centres = integerBallCentres(field, geometry, largest, team, stop);
        const auto roots = integerRoots(centres.empty() ? 0 : centres.front().r2);
        paint(field, geometry, IntegerMetric{roots.data()}, centres, scale, team, stop);
    } else {
        paint(field, geometry, FloatMetric{geometry.spacing}, floatBallCentres(field, geometry, largest, team, stop),
              scale, team, stop);
    }
}

}  // namespace lithoscope
