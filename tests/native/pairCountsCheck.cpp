// ctypes entry points around lithokit's exact pair counts at a chosen kernel
// level, and around each popcount kernel on its own, so that every level's
// pair-count kernels are checked on one machine.
#include "kernelLevelCap.h"
#include "twoPoint/pairCountKernels.h"
#include "twoPoint/pairCounts.h"

#include <algorithm>
#include <cstdint>
#include <exception>

using namespace lithoscope;

namespace {

// The counts of a C-contiguous (Z, Y, X) uint8 image's phase (mask: uint8 of
// the same shape, or null), radial (axis −1) or along an axis, into
// phasePairs and pairs (capacity rows). Returns the number of rows, −1 on an
// exception or too small a capacity, −2 when this CPU cannot execute the level.
std::int64_t pairCountsWith(const std::uint8_t* image, std::int64_t Z, std::int64_t Y, std::int64_t X,
                            const std::uint8_t* mask, std::uint8_t phase, int axis, double maxDistance, int team,
                            int level, const PairOptions& options, std::uint64_t* phasePairs, std::uint64_t* pairs,
                            std::int64_t capacity) {
    const KernelLevelCap cap(level);
    if (!cap.executable()) {
        return -2;
    }
    const auto volume = [&](const std::uint8_t* data) {
        LabelVolume v;
        v.data = data;
        v.type = LabelType::u8;
        v.extent = {Z, Y, X};
        v.stride = {Y * X, X, 1};
        return v;
    };
    const LabelVolume maskVolume = volume(mask);
    PhaseSelection selection;
    selection.image = volume(image);
    selection.mask = mask == nullptr ? nullptr : &maskVolume;
    selection.phaseBits = phase;
    try {
        StopSignal stop;
        PairCountTable table;
        const OwnedBox box = OwnedBox::whole(selection.image);
        if (axis < 0) {
            countRadialPairs(selection, maxDistance, box, team, stop, table, options);
        } else {
            countAxisPairs(selection, axis, static_cast<std::int64_t>(maxDistance), box, team, stop, table, options);
        }
        const auto rows = static_cast<std::int64_t>(table.pairs.size());
        if (rows > capacity) {
            return -1;
        }
        std::copy(table.phasePairs.begin(), table.phasePairs.end(), phasePairs);
        std::copy(table.pairs.begin(), table.pairs.end(), pairs);
        return rows;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

extern "C" {

// pairCountsWith on the chosen path.
std::int64_t pairCountsAtLevel(const std::uint8_t* image, std::int64_t Z, std::int64_t Y, std::int64_t X,
                               const std::uint8_t* mask, std::uint8_t phase, int axis, double maxDistance, int team,
                               int level, std::uint64_t* phasePairs, std::uint64_t* pairs, std::int64_t capacity) {
    return pairCountsWith(image, Z, Y, X, mask, phase, axis, maxDistance, team, level, PairOptions{}, phasePairs,
                          pairs, capacity);
}

// The same counts by the transform path on at least `moduli` primes (1 or 2).
std::int64_t pairCountsByTransform(const std::uint8_t* image, std::int64_t Z, std::int64_t Y, std::int64_t X,
                                   const std::uint8_t* mask, std::uint8_t phase, int axis, double maxDistance,
                                   int team, int level, int moduli, std::uint64_t* phasePairs, std::uint64_t* pairs,
                                   std::int64_t capacity) {
    PairOptions options;
    options.path = PairPath::transform;
    options.leastModuli = moduli;
    return pairCountsWith(image, Z, Y, X, mask, phase, axis, maxDistance, team, level, options, phasePairs, pairs,
                          capacity);
}

// One kernel (0 portable, 1 popcount, 2 avx2) on streams of `words` words:
// Σ popcount(centre_i ∧ partner_j) over the centreCount × partnerCount pairs;
// −2 when this CPU cannot execute the kernel's level.
std::int64_t pairCountsKernel(int kernel, const std::uint64_t* centre0, const std::uint64_t* centre1,
                              const std::uint64_t* partner0, const std::uint64_t* partner1, int centreCount,
                              int partnerCount, std::int64_t words) {
    if (!KernelLevelCap(kernel).executable()) {
        return -2;
    }
    const pairCountKernels::Run run{{centre0, centre1}, {partner0, partner1}, centreCount, partnerCount};
    switch (kernel) {
    case 2:
        return static_cast<std::int64_t>(pairCountKernels::countAvx2(run, words));
    case 1:
        return static_cast<std::int64_t>(pairCountKernels::countPopcount(run, words));
    default:
        return static_cast<std::int64_t>(pairCountKernels::countPortable(run, words));
    }
}

}
