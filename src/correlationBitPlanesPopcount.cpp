// Scalar pass counter with the hardware popcount instruction.
#include "correlationBitPlanesKernels.h"

#if defined(__x86_64__) || defined(__i386__)

#pragma GCC target("popcnt")

namespace lithoscope {
namespace bitPlanes {

namespace {

// Both plane counts are template parameters, so the two inner plane loops have bounds known at
// compile time. Zero blocks give 0.
template <int centreCount, int partnerCount>
std::uint64_t countCross(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    std::uint64_t total = 0;
    for (std::int64_t p = 0; p < blocks; ++p) {
        for (int i = 0; i < centreCount; ++i) {
            const std::uint64_t* centre = pass.centres[i] + p * blockWords;
            for (int j = 0; j < partnerCount; ++j) {
                // The offset is in words and is looked up per block, whereas centre blocks lie end
                // to end.
                const std::uint64_t* partner = pass.partners[j] + partnerOffsets[p];
                for (int w = 0; w < blockWords; ++w) {
                    // The AND keeps the positions set in both planes: 1100 and 0110 share one bit
                    // and add 1.
                    total += static_cast<std::uint64_t>(__builtin_popcountll(centre[w] & partner[w]));
                }
            }
        }
    }
    return total;
}

}  // namespace

// Selects the instantiation from the pass: two centre planes or else one, and four or two partners
// or else one. Other counts are not rejected, so the caller must keep to these.
std::uint64_t countPassPopcount(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    if (pass.centreCount == 2) {
        switch (pass.partnerCount) {
        case 4:
            return countCross<2, 4>(pass, partnerOffsets, blocks);
        case 2:
            return countCross<2, 2>(pass, partnerOffsets, blocks);
        default:
            return countCross<2, 1>(pass, partnerOffsets, blocks);
        }
    }
    switch (pass.partnerCount) {
    case 4:
        return countCross<1, 4>(pass, partnerOffsets, blocks);
    case 2:
        return countCross<1, 2>(pass, partnerOffsets, blocks);
    default:
        return countCross<1, 1>(pass, partnerOffsets, blocks);
    }
}

}  // namespace bitPlanes
}  // namespace lithoscope

#endif
