// Exact counts of the voxel pairs (x, x + d) whose labels are equal and
// nonzero, for the offsets d of each row: pairs in one connected cluster of a
// labelled phase, or in one set of voxels given as a 0/1 volume. Without a
// label volume every pair inside the volume counts. Pairs start at x in the
// owned box; x + d lies in the volume, or wraps around it with `periodic`.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// The offsets of each row: d = 0, or d with its first nonzero component
// positive, standing for d and −d; rows[k] is the row of offsets[k].
struct OffsetRowList {
    std::vector<std::array<std::int64_t, 3>> offsets;
    std::vector<std::int32_t> rows;
    std::vector<double> distance;  // per row
};

// Radial rows of cubic voxels: the exact shells, as countRadialPairs has them.
OffsetRowList radialOffsetRows(const std::array<std::int64_t, 3>& extent, double maxDistance);

// Radial rows of voxels of sides `side`, as countAnisotropicRadialPairs has them.
OffsetRowList anisotropicOffsetRows(const std::array<std::int64_t, 3>& extent, const std::array<double, 3>& side,
                                    double maxDistance);

// Lags k·d, k = 0 … maxLag, along one lattice direction; row k at distance k.
OffsetRowList lineOffsetRows(const std::array<std::int64_t, 3>& direction, std::int64_t maxLag);

// pairs[row] for every row of `rows`, both signs of each offset.
void countLabelPairs(const LabelVolume* labels, const std::array<std::int64_t, 3>& extent, const OffsetRowList& rows,
                     bool periodic, const OwnedBox& box, int team, StopSignal& stop, std::vector<std::uint64_t>& pairs);

}  // namespace lithoscope
