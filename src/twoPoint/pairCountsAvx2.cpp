// AVX2 pair-count kernel: 4-word vectors, Harley–Seal carry-save adders over
// 16 vectors per round and a nibble-table popcount of the carries. It is also
// the kernel of AVX-512 machines.
#include "common/popcountVectorsAvx2.h"
#include "twoPoint/pairCountKernels.h"

// Adds up, over a run's words, the set bits of each centre row ANDed with each partner row, so a
// bit counts once per product in which it is set. The words go through three stages that share one
// position: full rounds into carry-save counters, then single vectors, then single words. The
// macro is defined ahead of the include so that popcountLadder.h sees it.
#define POPCOUNT_KERNEL_TARGET LITHOSCOPE_TARGET_AVX2
#include "common/popcountLadder.h"

namespace lithoscope {
namespace pairCountKernels {

namespace {

using popcountKernels::Avx2Vectors;

// The centreCount · partnerCount products of the 4 words at w.
template <int centreCount, int partnerCount>
LITHOSCOPE_TARGET_AVX2 inline void products(const Run& run, std::int64_t w, __m256i* out) {
    // Each partner vector is loaded once and reused for every centre: two centres and two partners
    // take 4 loads, not 8.
    __m256i partner[partnerCount];
    for (int j = 0; j < partnerCount; ++j) {
        // Rows start at multiples of the row's word count, which need not be a multiple of 4,
        // hence unaligned loads.
        partner[j] = Avx2Vectors::loadUnaligned(run.partners[j] + w);
    }
    for (int i = 0; i < centreCount; ++i) {
        const __m256i centre = Avx2Vectors::loadUnaligned(run.centres[i] + w);
        for (int j = 0; j < partnerCount; ++j) {
            out[i * partnerCount + j] = Avx2Vectors::bitAnd(centre, partner[j]);
        }
    }
}

struct Avx2Counter {
    template <int centreCount, int partnerCount>
    LITHOSCOPE_TARGET_AVX2 static std::uint64_t count(const Run& run, std::int64_t words) {
        constexpr int perStep = centreCount * partnerCount;
        // perStep has to divide 16 for the steps to fill a round: 2 × 2 gives 4 steps, 16 words.
        // With words = 23, the round takes words 0–15, the vector loop 16–19 and the scalar loop
        // 20–22.
        constexpr int stepsPerRound = 16 / perStep;
        popcountKernels::CarrySaveCounters<Avx2Vectors> counters;
        std::int64_t w = 0;
        for (; w + 4 * stepsPerRound <= words; w += 4 * stepsPerRound) {
            popcountKernels::ProductRound<Avx2Vectors> round;
            for (int s = 0; s < stepsPerRound; ++s) {
                products<centreCount, partnerCount>(run, w + 4 * s, round.in + s * perStep);
            }
            counters.add(round);
        }
        __m256i total = counters.laneTotals();
        for (; w + 4 <= words; w += 4) {
            __m256i in[perStep];
            products<centreCount, partnerCount>(run, w, in);
            for (int k = 0; k < perStep; ++k) {
                total = Avx2Vectors::add(total, Avx2Vectors::laneCounts(in[k]));
            }
        }
        std::uint64_t sum = Avx2Vectors::sum(total);
        for (; w < words; ++w) {
            for (int i = 0; i < centreCount; ++i) {
                for (int j = 0; j < partnerCount; ++j) {
                    sum += static_cast<std::uint64_t>(__builtin_popcountll(run.centres[i][w] & run.partners[j][w]));
                }
            }
        }
        return sum;
    }
};

}  // namespace

// Needs a CPU with AVX2; chosenKernel checks that before handing it out.
LITHOSCOPE_TARGET_AVX2 std::uint64_t countAvx2(const Run& run, std::int64_t words) {
    return popcountKernels::countPass<Avx2Counter>(run, words);
}

}  // namespace pairCountKernels
}  // namespace lithoscope
