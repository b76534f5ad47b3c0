// The mask's pair counts by its runs, for masks of few runs per row: by run
// overlaps on every plane, or on one plane when the mask repeats along z.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"
#include "twoPoint/pairCountRows.h"
#include "twoPoint/phasePlanes.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// When the runs of planes.inside count faster than its bit planes: adds the
// mask's pairs of every row, to threadSums (2 per row per thread, the second
// the mask's) or to pairs, frees planes.inside and returns true. Returns
// false, counting nothing, otherwise.
bool countMaskPairsByRuns(PhasePlanes& planes, const OffsetRows& rows, const std::array<std::int64_t, 3>& reach,
                          const OwnedBox& box, bool symmetric, int team, StopSignal& stop, std::uint64_t* threadSums,
                          std::vector<std::uint64_t>& pairs);

}  // namespace lithoscope
