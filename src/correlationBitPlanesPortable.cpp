// Scalar pass counter without special instructions: a software popcount, as
// the portable build has no popcount instruction and the compiler's builtin
// would become a library call.
#define BIT_PLANE_PASS_TARGET
#include "correlationBitPlanesPass.h"

namespace lithoscope {
namespace bitPlanes {

namespace {

struct PortableWords {
    static std::uint64_t bitCount(std::uint64_t v) {
        v = v - ((v >> 1) & 0x5555555555555555ULL);
        v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
        v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
        return (v * 0x0101010101010101ULL) >> 56;
    }
};

}  // namespace

std::uint64_t countPassPortable(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    return countPassWith<WordByWord<PortableWords>>(pass, partnerOffsets, blocks);
}

}  // namespace bitPlanes
}  // namespace lithoscope
