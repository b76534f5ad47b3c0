#pragma once

#include "common/workControl.h"
#include "porosity/window.h"

namespace lithoscope {

// Sum and count of one window, every voxel visited.
void directWindowTotals(const PorosityInput& in, const Window& window, std::uint64_t& sum, std::uint64_t& count);

// results[i] for every point from its voxels, on teamSize threads. A stop
// leaves the results partly written.
void porosityDirect(const PorosityInput& in, float* results, int teamSize, StopSignal& stop);

}  // namespace lithoscope
