// Pair counts of a two-valued field per distance shell, by packed bit planes
// and popcounts: exact integers, so any split over threads or instruction sets
// gives the same counts.
#pragma once

#include "common/workControl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

struct KernelOffset {
    std::int32_t dz, dy, dx, shell;
};

// For the centres spaced `step` apart that keep their whole box (half sizes
// kernelHalfSize = (hz, hy, hx)) inside the (Z, Y, X) field — cz ∈ {hz,
// hz + step, …} with cz < Z − hz, likewise y and x — and for every offset:
// nonzeroPairs[shell] += the number of (centre, offset) pairs where both
// voxel(centre) and voxel(centre + offset) are nonzero. `nonzero` holds the
// field as bytes, 0 or not (Z·Y·X, row-major). Offsets satisfy |dz| ≤ hz, |dy| ≤ hy,
// |dx| ≤ hx and shell < nonzeroPairs.size(). Runs on teamSize threads, polls
// stop.stopRequested() between blocks of about 1 ms and returns early when it
// says stop (the caller then throws). The pass counter is the one of the
// chosen kernel level (cpuFeatures.h); the counts never depend on teamSize or
// that level.
void countNonzeroPairs(const std::uint8_t* nonzero, std::int64_t Z, std::int64_t Y, std::int64_t X,
                       std::uint64_t step, const std::array<std::int64_t, 3>& kernelHalfSize,
                       const std::vector<KernelOffset>& offsets, int teamSize,
                       StopSignal& stop, std::vector<std::uint64_t>& nonzeroPairs);

}  // namespace lithoscope
