// AVX2 pass counter: two 4-word vectors per block, Harley–Seal carry-save
// adders over 16 vectors per round and a nibble-table popcount of the carries.
#include "common/popcountVectorsAvx2.h"

#define POPCOUNT_KERNEL_TARGET LITHOSCOPE_TARGET_AVX2
#include "correlation/bitPlanes/pass.h"

namespace lithoscope {
namespace bitPlanes {

LITHOSCOPE_TARGET_AVX2 std::uint64_t countPassAvx2(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                   std::int64_t blocks) {
    return popcountKernels::countPass<CarrySave<popcountKernels::Avx2Vectors>>(pass, partnerOffsets, blocks);
}

}  // namespace bitPlanes
}  // namespace lithoscope
