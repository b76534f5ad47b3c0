#include "distances/distanceMap.h"
#include "distances/lowerEnvelope.h"
#include "distances/phaseRuns.h"

#include "common/largeArrays.h"
#include "common/teamWork.h"

#include <algorithm>
#include <vector>

namespace lithoscope {

namespace {

constexpr std::int64_t tileLanes = 16;

// One plane: runs along x from the labels into a plane buffer, then along y
// a tile of columns at a time, by the window minimum where the tile's values
// allow and by the envelope otherwise, written to the field's plane.
template <typename T>
void planes(const PhaseLabels& labels, const DistanceGeometry& geometry, double* field, int team, StopSignal& stop) {
    const LabelVolume& image = labels.image;
    const PhaseTest<T> inPhase(labels.phases);
    const std::int64_t Z = geometry.extent[0], Y = geometry.extent[1], X = geometry.extent[2];
    const std::int64_t rowBorder = geometry.borderOutside[2] ? 0 : noneFound;
    const bool columnBorder = geometry.borderOutside[1];
    const std::int64_t along = image.stride[2];
    // The plane buffers come from the calling thread: a team's body must not
    // throw, and a plane per member is the pass's one large working array.
    const int members = static_cast<int>(std::min<std::int64_t>(team, Z));
    const LargeArray<double> buffers = allocateOrThrow<double>(members * X * Y, "plane buffers of the distance map");
    runTeam(members, [&](TeamMember& member) {
        double* const buffer = buffers.get() + member.index() * X * Y;
        std::vector<std::int64_t> run(static_cast<std::size_t>(X)), sites(static_cast<std::size_t>(Y + 2)),
            starts(static_cast<std::size_t>(Y + 2));
        std::vector<double> heights(static_cast<std::size_t>(Y + 2));
        const EnvelopeScratch scratch{sites.data(), starts.data(), heights.data()};
        member.forEachNoWait(Z, 1, [&](std::int64_t z) {
            if (stop.stopRequested()) {
                return;
            }
            for (std::int64_t y = 0; y < Y; ++y) {
                const char* source = image.at(z, y, 0);
                std::int64_t forward = rowBorder;
                for (std::int64_t x = 0; x < X; ++x) {
                    forward = inPhase(source + x * along) ? std::min(forward + 1, noneFound) : 0;
                    run[static_cast<std::size_t>(x)] = forward;
                }
                std::int64_t backward = rowBorder;
                double* row = buffer + y * X;
                for (std::int64_t x = X - 1; x >= 0; --x) {
                    const std::int64_t ahead = run[static_cast<std::size_t>(x)];
                    backward = ahead == 0 ? 0 : std::min(backward + 1, noneFound);
                    row[x] = squaredSteps(std::min(ahead, backward), 1.0, true);
                }
            }
            double* plane = field + z * Y * X;
            for (std::int64_t x0 = 0; x0 < X; x0 += tileLanes) {
                const std::int64_t width = std::min(tileLanes, X - x0);
                double* tile = buffer + x0;
                if (windowFits(tile, Y, width, X)) {
                    windowMinimum(tile, Y, width, X, columnBorder, plane + x0, X);
                    continue;
                }
                for (std::int64_t k = 0; k < width; ++k) {
                    lowerEnvelope(tile + k, Y, X, columnBorder, scratch, IntegerParabolas{});
                }
                for (std::int64_t y = 0; y < Y; ++y) {
                    std::copy(tile + y * X, tile + y * X + width, plane + y * X + x0);
                }
            }
        });
    });
}

}  // namespace

void planeDistances(const PhaseLabels& labels, const DistanceGeometry& geometry, double* field, int team,
                    StopSignal& stop) {
    visitLabelType(labels.image.type,
                   [&](auto zero) { planes<decltype(zero)>(labels, geometry, field, team, stop); });
}

}  // namespace lithoscope
