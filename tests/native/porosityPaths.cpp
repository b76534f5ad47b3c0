// Both porosity paths and the whole computation behind a C interface, so the
// tests can run each path on a chosen team, slab height and kernel level, and
// stop a call part-way.
#include "kernelLevelCap.h"
#include "porosity/directSums.h"
#include "porosityFieldBinary.h"
#include "porosity/summedTables.h"

#include <omp.h>

#include <chrono>
#include <cstddef>

using namespace lithoscope;

namespace {

int pollsLeft = 0;

bool countdownPoll() {
    return --pollsLeft < 0;
}

}  // namespace

extern "C" {

// The direct pass with the kernels of `level` (an IsaLevel as int): 1, or −2
// when this CPU cannot execute that level.
int directPath(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2,
               const std::int32_t* points, std::int64_t pointCount, const std::int32_t* halfSizes, float* porosity,
               int teamSize, int level) {
    const KernelLevelCap cap(level);
    if (!cap.executable()) {
        return -2;
    }
    StopSignal stop;
    porosityDirect(PorosityInput{image, d0, d1, d2, points, pointCount, halfSizes}, porosity, teamSize, stop);
    return 1;
}

// Tables over planes zFirst … zLast in slabs of slabPlanes, of 32-bit words
// when narrow, queried with the kernels of `level`; 0 when a table could not
// be allocated, −2 when this CPU cannot execute that level.
int tablesPath(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2,
               const std::int32_t* points, std::int64_t pointCount, const std::int32_t* halfSizes, float* porosity,
               int teamSize, std::int64_t zFirst, std::int64_t zLast, std::int64_t slabPlanes, int narrow, int level) {
    const KernelLevelCap cap(level);
    if (!cap.executable()) {
        return -2;
    }
    // The plan the call would make for the same planes, then the slabs asked for.
    TablePlan plan = planSummedTables(d1, d2, zFirst, zLast, narrow ? 1 : std::int64_t(1) << 40, pointCount,
                                      std::size_t(1) << 40);
    plan.slabPlanes = slabPlanes;
    plan.slabCount = (zLast - zFirst + slabPlanes) / slabPlanes;
    StopSignal stop;
    return porositySummedTables(PorosityInput{image, d0, d1, d2, points, pointCount, halfSizes}, plan, porosity,
                                porosity, teamSize, stop) == TableResults::none
               ? 0
               : 1;
}

// The whole computation on the default team of `threads`, with a signal
// polled at every question that asks to stop at poll number polls + 1; 1 when
// it stopped.
int stoppedCall(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2,
                const std::int32_t* points, std::int64_t pointCount, const std::int32_t* halfSizes, float* porosity,
                int threads, int polls) {
    const int previousThreads = omp_get_max_threads();
    omp_set_num_threads(threads);
    pollsLeft = polls;
    StopSignal stop(&countdownPoll, std::chrono::milliseconds(0));
    int stopped = 0;
    try {
        porosityFieldBinary(image, d0, d1, d2, points, pointCount, halfSizes, porosity, stop);
    } catch (const Stopped&) {
        stopped = 1;
    }
    omp_set_num_threads(previousThreads);
    return stopped;
}
}
