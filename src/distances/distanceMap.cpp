/*
 * Runs the separable passes over one shared field in one of two orders, taking square roots only
 * in the last pass. Stops are checked between passes because envelopeLines merely skips its
 * remaining tasks on a stop, leaving the field partly updated.
 */
#include "distances/distanceMap.h"

#include "common/teamWork.h"

#include <algorithm>
#include <vector>

namespace lithoscope {

double largestValue(const double* field, std::int64_t count, int team) {
    constexpr std::int64_t scanPiece = std::int64_t(1) << 16;
    const std::int64_t pieces = (count + scanPiece - 1) / scanPiece;
    std::vector<double> largest(static_cast<std::size_t>(std::max<std::int64_t>(1, pieces)), 0.0);
    parallelFor(team, pieces, 1, [&](std::int64_t piece) {
        double own = 0.0;
        for (std::int64_t i = piece * scanPiece; i < std::min(count, (piece + 1) * scanPiece); ++i) {
            own = std::max(own, field[i]);
        }
        largest[static_cast<std::size_t>(piece)] = own;
    });
    return *std::max_element(largest.begin(), largest.end());
}

void distanceMap(const PhaseLabels& labels, int first, const DistanceGeometry& geometry, bool squared,
                 double* field, int team, StopSignal& stop) {
    // At least two planes per thread are needed: a team of 8 goes this way from 16 planes up,
    // while 15 planes go axis by axis below.
    if (first == 0 && geometry.unitSpacing() && geometry.extent[0] >= 2 * team) {
        planeDistances(labels, geometry, field, team, stop);
        stop.throwIfStopped();
        envelopeLines(field, 0, geometry, !squared, team, stop);
        stop.throwIfStopped();
        return;
    }
    phaseLineDistances(labels, first, geometry, field, team, stop);
    for (int axis = first + 1; axis < 3; ++axis) {
        stop.throwIfStopped();
        // Earlier passes must leave squares, since the next envelope adds squared offsets to them.
        envelopeLines(field, axis, geometry, !squared && axis == 2, team, stop);
    }
    stop.throwIfStopped();
}

}  // namespace lithoscope
