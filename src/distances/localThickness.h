// Exact local thickness: for every voxel x of the phase, the largest radius
// r_c = D(c) over the centres c of the phase whose open ball covers x,
// |x − c| < r_c, D being the distance map. The balls are painted by
// decreasing radius, each voxel taking the first radius that covers it, after
// dropping every ball contained in a neighbouring centre's ball (such a ball
// never gives a voxel its largest radius), so the cost is one row per ball
// row of each kept centre, not one write per ball voxel.
#pragma once

#include "common/workControl.h"
#include "distances/distanceMap.h"

namespace lithoscope {

// field: the squared distance map of `geometry` (distanceMap, squared). On
// return each voxel holds its local thickness times `scale` (0 outside the
// phase; +infinity throughout the phase when every squared distance is
// infinite, i.e. no voxel lies outside it).
void localThickness(double* field, const DistanceGeometry& geometry, double scale, int team, StopSignal& stop);

}  // namespace lithoscope
