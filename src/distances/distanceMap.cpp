#include "distances/distanceMap.h"

namespace lithoscope {

void distanceMap(const PhaseLabels& labels, int first, const DistanceGeometry& geometry, bool squared,
                 double* field, int team, StopSignal& stop) {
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
        envelopeLines(field, axis, geometry, !squared && axis == 2, team, stop);
    }
    stop.throwIfStopped();
}

}  // namespace lithoscope
