#include "distances/distanceMap.h"
#include "distances/phaseRuns.h"

#include "common/teamWork.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace lithoscope {

namespace {

// Forward and backward runs over the lines along `axis`: each step either
// resets the distance (a voxel outside the phase) or adds one to it. Lines
// along x are walked one at a time; lines along y or z side by side, a row
// of x at each step, so that every read is a contiguous row.
template <typename T>
void scanLines(const PhaseLabels& labels, int axis, const DistanceGeometry& geometry, double* field, int team,
               StopSignal& stop) {
    const LabelVolume& image = labels.image;
    const PhaseTest<T> inPhase(labels.phases);
    const std::int64_t Z = geometry.extent[0], Y = geometry.extent[1], X = geometry.extent[2];
    const std::int64_t n = geometry.extent[static_cast<std::size_t>(axis)];
    const double spacing = geometry.spacing[static_cast<std::size_t>(axis)];
    const bool unit = geometry.unitSpacing();
    const std::int64_t border = geometry.borderOutside[static_cast<std::size_t>(axis)] ? 0 : noneFound;
    const std::int64_t width = axis == 2 ? 1 : X;
    const std::int64_t groups = axis == 2 ? Z * Y : (axis == 1 ? Z : Y);
    const std::int64_t lineStep = axis == 2 ? 1 : (axis == 1 ? X : Y * X);
    runTeam(static_cast<int>(std::min<std::int64_t>(team, groups)), [&](TeamMember& member) {
        std::vector<std::int64_t> run(static_cast<std::size_t>(width));
        member.forEachNoWait(groups, 1, [&](std::int64_t g) {
            if (stop.stopRequested()) {
                return;
            }
            // Voxel (t, k) of the group: position t along the lines, lane k.
            std::int64_t z = 0, y = 0;
            if (axis == 2) {
                z = g / Y;
                y = g % Y;
            } else if (axis == 1) {
                z = g;
            } else {
                y = g;
            }
            const std::int64_t origin = (z * Y + y) * X;
            // The labels of step t: one voxel (lines along x) or a row of x.
            const std::int64_t along = image.stride[2];
            auto labelsAt = [&](std::int64_t t) {
                if (axis == 2) {
                    return image.at(z, y, t);
                }
                return axis == 1 ? image.at(z, t, 0) : image.at(t, y, 0);
            };
            std::fill(run.begin(), run.end(), border);
            for (std::int64_t t = 0; t < n; ++t) {
                double* row = field + origin + t * lineStep;
                const char* source = labelsAt(t);
                for (std::int64_t k = 0; k < width; ++k) {
                    run[k] = inPhase(source + k * along) ? std::min(run[k] + 1, noneFound) : 0;
                    row[k] = static_cast<double>(run[k]);
                }
            }
            std::fill(run.begin(), run.end(), border);
            for (std::int64_t t = n - 1; t >= 0; --t) {
                double* row = field + origin + t * lineStep;
                for (std::int64_t k = 0; k < width; ++k) {
                    const std::int64_t forward = static_cast<std::int64_t>(row[k]);
                    run[k] = forward == 0 ? 0 : std::min(run[k] + 1, noneFound);
                    row[k] = squaredSteps(std::min(forward, run[k]), spacing, unit);
                }
            }
        });
    });
}

}  // namespace

void phaseLineDistances(const PhaseLabels& labels, int axis, const DistanceGeometry& geometry, double* field,
                        int team, StopSignal& stop) {
    visitLabelType(labels.image.type,
                   [&](auto zero) { scanLines<decltype(zero)>(labels, axis, geometry, field, team, stop); });
}

}  // namespace lithoscope
