// The centres whose balls can give a voxel its local thickness: every voxel
// of the phase except those whose ball lies inside the ball of one of its 26
// neighbours, sorted by decreasing squared radius.
#pragma once

#include "common/workControl.h"
#include "distances/distanceMap.h"

#include <cstdint>
#include <vector>

namespace lithoscope {

template <typename Radius>
struct BallCentre {
    std::int32_t z, y, x;
    Radius r2;
};

// field: a squared distance map with finite values, `largest` its largest.
// Unit spacing: a ball is dropped when the lattice points of it all lie in
// the neighbour's (exact, from tables of the farthest point of a ball from a
// neighbour's centre); other spacings: when the continuous ball does, with a
// margin far above rounding, so that no ball that matters is ever dropped.
std::vector<BallCentre<std::uint32_t>> integerBallCentres(const double* field, const DistanceGeometry& geometry,
                                                          double largest, int team, StopSignal& stop);
std::vector<BallCentre<double>> floatBallCentres(const double* field, const DistanceGeometry& geometry,
                                                 double largest, int team, StopSignal& stop);

}  // namespace lithoscope
