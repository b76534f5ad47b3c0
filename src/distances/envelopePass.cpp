/*
 * Updates the field in place by replacing each line along one axis with the lower envelope of the
 * parabolas standing on its values. Lines along x are contiguous and handled directly in the
 * field; lines along y or z are copied into a tile, solved there and written back. Tasks cover
 * disjoint voxels, so threads share the field without locks, and each thread reuses its own tile
 * and scratch arrays for all its tasks.
 */
#include "distances/distanceMap.h"
#include "distances/lowerEnvelope.h"

#include "common/teamWork.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace lithoscope {

namespace {

// Lines along y or z are gathered a tile of this many neighbouring lines at
// a time (two cache lines of each row).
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
    // A row is one x line when axis is 2, one z plane when axis is 1, and one y position across
    // all planes when axis is 0.
    const std::int64_t rows = axis == 2 ? Z * Y : (axis == 1 ? Z : Y);
    const std::int64_t tasks = rows * tilesPerRow;
    const std::int64_t lineStep = axis == 2 ? 1 : (axis == 1 ? X : Y * X);
    runTeam(static_cast<int>(std::min<std::int64_t>(team, tasks)), [&](TeamMember& member) {
        // A tile as it lies in the field: rows of `width` lanes, one row per position along the lines.
        std::vector<double> tile(static_cast<std::size_t>(lanes * n)), window(static_cast<std::size_t>(lanes * n));
        std::vector<std::int64_t> sites(static_cast<std::size_t>(n + 2)), starts(static_cast<std::size_t>(n + 2));
        std::vector<double> heights(static_cast<std::size_t>(n + 2));
        const EnvelopeScratch scratch{sites.data(), starts.data(), heights.data()};
        // The stride lets one call serve both layouts: 1 for a line in the field, the tile's width
        // for a lane of a tile.
        auto envelope = [&](double* line, std::int64_t stride) {
            if (unit) {
                lowerEnvelope(line, n, stride, border, scratch, IntegerParabolas{});
            } else {
                lowerEnvelope(line, n, stride, border, scratch, FloatParabolas{spacing, n});
            }
        };
        member.forEachNoWait(tasks, 1, [&](std::int64_t task) {
            if (stop.stopRequested()) {
                return;
            }
            // With X = 40 there are 3 tiles per row, so task 5 is row 1, x0 = 32, and its width
            // below is 8 instead of 16.
            const std::int64_t row = task / tilesPerRow;
            const std::int64_t x0 = (task % tilesPerRow) * tileLanes;
            if (axis == 2) {
                double* line = field + row * X;
                envelope(line, 1);
                // Infinite entries stay infinite under the root, so voxels with nothing outside
                // the phase in reach keep their mark.
                if (root) {
                    for (std::int64_t t = 0; t < n; ++t) {
                        line[t] = std::sqrt(line[t]);
                    }
                }
                return;
            }
            const std::int64_t width = std::min(tileLanes, X - x0);
            double* origin = axis == 1 ? field + row * Y * X + x0 : field + row * X + x0;
            // Rows are packed at the actual width, not at tileLanes, so lane k at position t is
            // tile[t * width + k] even in a narrow last tile.
            for (std::int64_t t = 0; t < n; ++t) {
                std::copy(origin + t * lineStep, origin + t * lineStep + width, tile.data() + t * width);
            }
            const double* results = tile.data();
            // The window route handles all lanes together and writes to a second buffer, hence the
            // results pointer; the envelope route overwrites the tile lane by lane.
            if (unit && windowFits(tile.data(), n, width, width)) {
                windowMinimum(tile.data(), n, width, width, border, window.data(), width);
                results = window.data();
            } else {
                for (std::int64_t k = 0; k < width; ++k) {
                    envelope(tile.data() + k, width);
                }
            }
            // The root waits until this copy because every position of a line needs the squared
            // values of the others.
            for (std::int64_t t = 0; t < n; ++t) {
                const double* source = results + t * width;
                double* target = origin + t * lineStep;
                for (std::int64_t k = 0; k < width; ++k) {
                    target[k] = root ? std::sqrt(source[k]) : source[k];
                }
            }
        });
    });
}

}  // namespace lithoscope
