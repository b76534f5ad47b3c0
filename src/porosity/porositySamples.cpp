/*
 * Totals each window directly from the image, with no summed table, so items are independent and
 * each writes only its own slot of the three output arrays.
 */
#include "porosity/porositySamples.h"

#include "common/teamWork.h"
#include "porosity/directSums.h"
#include "porosity/window.h"

namespace lithoscope {

void porosityWindowTotals(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2,
                          const std::int32_t* centres, const std::int32_t* halfSizes, std::int64_t count,
                          std::uint64_t* sums, std::uint64_t* counts, float* values, int teamSize,
                          StopSignal& stop) {
    const PorosityInput in{image, d0, d1, d2, centres, count, halfSizes};
    // Windows differ widely in size: small shares, taken by whoever is free.
    parallelFor(count > 8 ? teamSize : 1, count, 8, [&](std::int64_t i) {
        // Ends only this item, so a stop can leave gaps anywhere in the outputs, not just at their
        // end.
        if (stop.stopRequested()) {
            return;
        }
        std::uint64_t sum = 0;
        std::uint64_t voxels = 0;
        directWindowTotals(in, windowOf(in, i), sum, voxels);
        sums[i] = sum;
        counts[i] = voxels;
        values[i] = porosityOf(sum, voxels);
    });
    // Raised after the loop rather than inside an item, so no exception has to cross the team's
    // threads.
    stop.throwIfStopped();
}

}  // namespace lithoscope
