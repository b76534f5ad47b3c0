// Scalar pass counter with the hardware popcount instruction.
#include "common/cpuFeatures.h"

// Has to precede the include of pass.h, since a macro only affects text read after it.
#define POPCOUNT_KERNEL_TARGET LITHOSCOPE_TARGET_POPCOUNT
#include "correlation/bitPlanes/pass.h"

namespace lithoscope {
namespace bitPlanes {

namespace {

struct PopcountWords {
    // Carries the target itself: without it the builtin may compile to a table or library routine
    // instead of the instruction.
    LITHOSCOPE_TARGET_POPCOUNT static std::uint64_t bitCount(std::uint64_t word) {
        return static_cast<std::uint64_t>(__builtin_popcountll(word));
    }
};

}  // namespace

LITHOSCOPE_TARGET_POPCOUNT std::uint64_t countPassPopcount(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                           std::int64_t blocks) {
    return popcountKernels::countPass<WordByWord<PopcountWords>>(pass, partnerOffsets, blocks);
}

}  // namespace bitPlanes
}  // namespace lithoscope
