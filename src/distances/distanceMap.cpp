#include "distances/distanceMap.h"

namespace lithoscope {

void distanceMap(const PhaseLabels& labels, int first, const DistanceGeometry& geometry, bool squared,
                 double* field, int team, StopSignal& stop) {
    phaseLineDistances(labels, first, geometry, field, team, stop);
    for (int axis = first + 1; axis < 3; ++axis) {
        stop.throwIfStopped();
        envelopeLines(field, axis, geometry, !squared && axis == 2, team, stop);
    }
    stop.throwIfStopped();
}

}  // namespace lithoscope
