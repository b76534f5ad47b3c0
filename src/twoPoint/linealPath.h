// Exact lineal-path counts: segments of r + 1 consecutive voxels along one
// axis, running in the + direction from a first voxel in the owned box, all
// inside the volume and the mask (`segments`) and all in the phase
// (`phaseSegments`), for r = 0 … maxLength.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"
#include "twoPoint/latticeLines.h"

#include <cstdint>
#include <vector>

namespace lithoscope {

struct SegmentCountTable {
    std::vector<std::uint64_t> phaseSegments;
    std::vector<std::uint64_t> segments;
};

void countLinealSegments(const PhaseSelection& selection, int axis, std::int64_t maxLength, const OwnedBox& box,
                         int team, StopSignal& stop, SegmentCountTable& table);

// The same along the lines of `lines` (any lattice direction): segments
// x, x + d, …, x + r·d with x in the owned box; with wrap-around (the owned
// box then the whole volume) a segment wraps as its line does. maxLength is
// below the longest line.
void countLinealSegmentsAlong(const PhaseSelection& selection, const LatticeLines& lines, std::int64_t maxLength,
                              const OwnedBox& box, int team, StopSignal& stop, SegmentCountTable& table);

}  // namespace lithoscope
