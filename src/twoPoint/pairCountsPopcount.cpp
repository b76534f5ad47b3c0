// Scalar pair-count kernel with the hardware popcount instruction.
#include "common/cpuFeatures.h"
#include "twoPoint/pairCountKernels.h"

// Sums, word by word, the set bits of each centre row ANDed with each partner row, using plain
// integer arithmetic, so any word count works without a tail loop. countPopcount passes the
// counter type to countPass together with the run.
#define POPCOUNT_KERNEL_TARGET LITHOSCOPE_TARGET_POPCOUNT
#include "common/popcountLadder.h"

namespace lithoscope {
namespace pairCountKernels {

namespace {

struct PopcountCounter {
    template <int centreCount, int partnerCount>
    LITHOSCOPE_TARGET_POPCOUNT static std::uint64_t count(const Run& run, std::int64_t words) {
        std::uint64_t total = 0;
        for (std::int64_t w = 0; w < words; ++w) {
            for (int i = 0; i < centreCount; ++i) {
                // Read once per centre and kept for all partners; with 2 × 2 rows a word adds at
                // most 4 · 64 = 256.
                const std::uint64_t centre = run.centres[i][w];
                for (int j = 0; j < partnerCount; ++j) {
                    total += static_cast<std::uint64_t>(__builtin_popcountll(centre & run.partners[j][w]));
                }
            }
        }
        return total;
    }
};

}  // namespace

// chosenKernel picks this when AVX2 is not usable but the popcount instruction is.
LITHOSCOPE_TARGET_POPCOUNT std::uint64_t countPopcount(const Run& run, std::int64_t words) {
    return popcountKernels::countPass<PopcountCounter>(run, words);
}

}  // namespace pairCountKernels
}  // namespace lithoscope
