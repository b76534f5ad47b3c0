// Scalar pass counter without special instructions: a software popcount.
#include "common/portableBitCount.h"

#define POPCOUNT_KERNEL_TARGET
#include "correlation/bitPlanes/pass.h"

namespace lithoscope {
namespace bitPlanes {

namespace {

struct PortableWords {
    static std::uint64_t bitCount(std::uint64_t word) { return portableBitCount(word); }
};

}  // namespace

std::uint64_t countPassPortable(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    return popcountKernels::countPass<WordByWord<PortableWords>>(pass, partnerOffsets, blocks);
}

}  // namespace bitPlanes
}  // namespace lithoscope
