#include "porosityFieldBinary.h"

#include "common/outOfMemory.h"
#include "porosity/directSums.h"
#include "porosity/summedTables.h"
#include "porosity/window.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace lithoscope {

namespace {

// Rough costs in tenths of a nanosecond of one thread, measured on the two
// paths: the direct pass pays per point, per row (mostly its cache misses)
// and per 64 voxels of a row; the tables pay per table entry built and per
// point looked up in a slab.
constexpr std::uint64_t directPerPoint = 150;
constexpr std::uint64_t directPerRow = 100;
constexpr std::uint64_t directPer64Voxels = 15;
constexpr std::uint64_t tablePerEntry = 40;
constexpr std::uint64_t tablePerPointAndSlab = 200;

// Work worth one more thread (1 ms of one thread): a small call does not
// wait for a whole team to wake up and meet at every barrier.
constexpr std::uint64_t workPerThread = 10000000;

int teamFor(std::uint64_t cost) {
    const std::uint64_t wanted = 1 + cost / workPerThread;
    return static_cast<int>(std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(teamSizeFor(0))));
}

// Extra memory a call may take beyond its arguments: the image's own size,
// 16 bytes per point and 64 MiB, less a reserve for the rest and the 4 bytes
// per point of the private results.
constexpr std::size_t spareBytes = std::size_t(48) << 20;
constexpr std::size_t bytesPerPoint = 12;

// Points and table entries per thread of a call whose results may go
// straight into porosity: such a call cannot stop once its tables are begun,
// so it must stay short (about 10 ms of one thread for each).
constexpr std::int64_t inPlacePointsPerThread = std::int64_t(1) << 20;
constexpr std::int64_t inPlaceEntriesPerThread = std::int64_t(1) << 22;

struct Survey {
    std::int64_t zFirst = 0;
    std::int64_t zLast = -1;
    std::int64_t largestWindow = 0;
    std::uint64_t directCost = 0;
};

// Points that stand for all in the survey: all of a small call, evenly spaced
// ones of a large call, so that the survey costs little beside the work.
constexpr std::int64_t surveySample = 1 << 14;

std::uint64_t directCostOf(const Window& w) {
    if (w.empty()) {
        return directPerPoint;
    }
    const auto rows = static_cast<std::uint64_t>(w.rows());
    const auto chunks = static_cast<std::uint64_t>((w.width() + 63) / 64);
    return directPerPoint + rows * (directPerRow + directPer64Voxels * chunks);
}

// The planes the sampled windows touch, their largest size in voxels, and
// the direct pass's estimated cost. Windows the sample misses that reach
// other planes, or are larger, are visited directly inside the tables path:
// a poor sample costs time, never a wrong result.
Survey survey(const PorosityInput& in) {
    const std::int64_t stride = std::max<std::int64_t>(1, in.pointCount / surveySample);
    Survey found;
    found.zFirst = std::numeric_limits<std::int64_t>::max();
    found.zLast = std::numeric_limits<std::int64_t>::min();
    std::uint64_t cost = 0;
    std::int64_t sampleCount = 0;
    // Sampled points lie far apart: each would be a wait for memory, unless
    // asked for a few samples ahead.
    constexpr std::int64_t ahead = 16;
    for (std::int64_t i = 0; i < in.pointCount; i += stride, ++sampleCount) {
        if (i + ahead * stride < in.pointCount) {
            __builtin_prefetch(in.points + 3 * (i + ahead * stride));
            __builtin_prefetch(in.halfSizes + i + ahead * stride);
        }
        const Window w = windowOf(in, i);
        cost += directCostOf(w);
        if (!w.empty()) {
            found.zFirst = std::min(found.zFirst, w.zLo);
            found.zLast = std::max(found.zLast, w.zHi);
            found.largestWindow = std::max(found.largestWindow, w.rows() * w.width());
        }
    }
    found.directCost = cost / static_cast<std::uint64_t>(sampleCount) * static_cast<std::uint64_t>(in.pointCount);
    return found;
}

}  // namespace

void porosityFieldBinary(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2,
                         const std::int32_t* points, std::int64_t pointCount, const std::int32_t* halfSizes,
                         float* porosity, StopSignal& stop) {
    if (pointCount <= 0) {
        return;
    }
    const PorosityInput in{image, d0, d1, d2, points, pointCount, halfSizes};

    const Survey found = survey(in);
    if (stop.stopRequested()) {
        throw Stopped();
    }
    // Results computed by a pass that may stop go to private memory first;
    // it costs nothing where the tables write in place and never touch it.
    const std::unique_ptr<float[]> results = newArray<float>(static_cast<std::size_t>(pointCount), "results");
    const auto deliver = [&] {
        stop.throwIfStopped();
        copyInParallel(porosity, results.get(), sizeof(float) * static_cast<std::size_t>(pointCount));
    };

    if (found.zFirst <= found.zLast) {
        const std::size_t budget = static_cast<std::size_t>(d0 * d1 * d2) + spareBytes +
                                   bytesPerPoint * static_cast<std::size_t>(pointCount);
        TablePlan plan =
            planSummedTables(d1, d2, found.zFirst, found.zLast, found.largestWindow, pointCount, budget);
        if (plan.usable()) {
            const std::uint64_t tableCost =
                tablePerEntry * static_cast<std::uint64_t>(plan.tableEntries(d1, d2)) +
                tablePerPointAndSlab * static_cast<std::uint64_t>(pointCount) *
                    static_cast<std::uint64_t>(plan.slabCount);
            if (tableCost < found.directCost) {
                const int teamSize = teamFor(tableCost);
                plan.inPlaceAllowed = pointCount <= inPlacePointsPerThread * teamSize &&
                                      plan.tableEntries(d1, d2) <= inPlaceEntriesPerThread * teamSize;
                switch (porositySummedTables(in, plan, porosity, results.get(), teamSize, stop)) {
                case TableResults::inPlace:
                    stop.throwIfStopped();
                    return;
                case TableResults::inScratch:
                    deliver();
                    return;
                case TableResults::none:
                    break;
                }
            }
        }
    }

    porosityDirect(in, results.get(), teamFor(found.directCost), stop);
    deliver();
}

}  // namespace lithoscope
