#include "distances/distanceMap.h"
#include "distances/lowerEnvelope.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lithoscope {

namespace {

// Lines along y or z are gathered a tile of this many neighbouring lines at
// a time (two cache lines of each row), transposed into contiguous lines.
constexpr std::int64_t tileLanes = 16;

}  // namespace

void envelopeLines(double* field, int axis, const DistanceGeometry& geometry, bool root, int team,
                   StopSignal& stop) {
    const std::int64_t Z = geometry.extent[0], Y = geometry.extent[1], X = geometry.extent[2];
    const auto a = static_cast<std::size_t>(axis);
    const std::int64_t n = geometry.extent[a];
    const double spacing = geometry.spacing[a];
    const bool unit = geometry.unitSpacing();
    const bool border = geometry.borderOutside[a];
    const std::int64_t lanes = axis == 2 ? 1 : tileLanes;
    const std::int64_t tilesPerRow = axis == 2 ? 1 : (X + tileLanes - 1) / tileLanes;
    const std::int64_t rows = axis == 2 ? Z * Y : (axis == 1 ? Z : Y);
    const std::int64_t tasks = rows * tilesPerRow;
    const std::int64_t lineStep = axis == 2 ? 1 : (axis == 1 ? X : Y * X);
#pragma omp parallel num_threads(team)
    {
        std::vector<double> lines(static_cast<std::size_t>(lanes * n)), results(static_cast<std::size_t>(n));
        std::vector<std::int64_t> sites(static_cast<std::size_t>(n + 2)), starts(static_cast<std::size_t>(n + 2));
        std::vector<double> heights(static_cast<std::size_t>(n + 2));
        const EnvelopeScratch scratch{sites.data(), starts.data(), heights.data()};
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t task = 0; task < tasks; ++task) {
            if (stop.stopRequested()) {
                continue;
            }
            const std::int64_t row = task / tilesPerRow;
            const std::int64_t x0 = (task % tilesPerRow) * tileLanes;
            const std::int64_t width = axis == 2 ? 1 : std::min(tileLanes, X - x0);
            double* origin = axis == 2 ? field + row * X : (axis == 1 ? field + row * Y * X + x0 : field + row * X + x0);
            if (axis != 2) {
                for (std::int64_t t = 0; t < n; ++t) {
                    const double* source = origin + t * lineStep;
                    for (std::int64_t k = 0; k < width; ++k) {
                        lines[static_cast<std::size_t>(k * n + t)] = source[k];
                    }
                }
            }
            for (std::int64_t k = 0; k < width; ++k) {
                const double* line = axis == 2 ? origin : lines.data() + k * n;
                if (unit) {
                    lowerEnvelope(line, n, border, scratch, IntegerParabolas{}, results.data());
                } else {
                    lowerEnvelope(line, n, border, scratch, FloatParabolas{spacing, n}, results.data());
                }
                if (root) {
                    for (std::int64_t t = 0; t < n; ++t) {
                        results[static_cast<std::size_t>(t)] = std::sqrt(results[static_cast<std::size_t>(t)]);
                    }
                }
                if (axis == 2) {
                    std::copy(results.begin(), results.end(), origin);
                } else {
                    std::copy(results.begin(), results.end(), lines.begin() + k * n);
                }
            }
            if (axis != 2) {
                for (std::int64_t t = 0; t < n; ++t) {
                    double* target = origin + t * lineStep;
                    for (std::int64_t k = 0; k < width; ++k) {
                        target[k] = lines[static_cast<std::size_t>(k * n + t)];
                    }
                }
            }
        }
    }
}

}  // namespace lithoscope
