// Exact two-point pair counts of a label image's phase, with or without a
// mask: for every offset d of a row, the ordered voxel pairs (x, x + d) with x
// in the owned box and x + d anywhere in the volume, both voxels inside the
// volume and the mask (`pairs`) and both in the phase (`phasePairs`).
// Radial rows are the exact distance shells (offset lengths rounded to
// float32), axis rows the lags along one axis, both directions.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

struct PairCountTable {
    std::vector<double> distance;
    std::vector<std::uint64_t> phasePairs;
    std::vector<std::uint64_t> pairs;
};

// Every distinct float32 length, not above maxDistance, of the integer
// offsets that fit in the volume.
void countRadialPairs(const PhaseSelection& selection, double maxDistance, const OwnedBox& box, int team,
                      StopSignal& stop, PairCountTable& table);

// Radial rows of voxels of sides `side` (z, y, x): every distinct float32
// physical length, not above maxDistance (in the sides' unit), of the integer
// offsets that fit in the volume; each offset's pairs in the row of its
// length.
void countAnisotropicRadialPairs(const PhaseSelection& selection, const std::array<double, 3>& side,
                                 double maxDistance, const OwnedBox& box, int team, StopSignal& stop,
                                 PairCountTable& table);

// Lags 0 … maxLag along `axis` (0, 1 or 2 of (z, y, x)), both directions.
void countAxisPairs(const PhaseSelection& selection, int axis, std::int64_t maxLag, const OwnedBox& box, int team,
                    StopSignal& stop, PairCountTable& table);

}  // namespace lithoscope
