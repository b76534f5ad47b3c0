// The pass counters of the bit-plane path, written once for every kernel
// level on the common parts in popcountLadder.h. Each
// pass<Level>.cpp defines POPCOUNT_KERNEL_TARGET as its
// level's target attribute, includes this header once and instantiates the
// counters with the word or vector operations of its level.
#pragma once

#include "common/popcountLadder.h"
#include "correlation/bitPlanes/passKernels.h"

#include <cstdint>

namespace lithoscope {
namespace bitPlanes {

using popcountKernels::CarrySaveCounters;
using popcountKernels::ProductRound;

// Word by word: Words::bitCount of every word of centre ∧ partner.
template <class Words>
struct WordByWord {
    template <int centreCount, int partnerCount>
    POPCOUNT_KERNEL_TARGET static std::uint64_t count(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                      std::int64_t blocks) {
        std::uint64_t total = 0;
        for (std::int64_t p = 0; p < blocks; ++p) {
            for (int i = 0; i < centreCount; ++i) {
                const std::uint64_t* centre = pass.centres[i] + p * blockWords;
                for (int j = 0; j < partnerCount; ++j) {
                    const std::uint64_t* partner = pass.partners[j] + partnerOffsets[p];
                    for (int w = 0; w < blockWords; ++w) {
                        total += Words::bitCount(centre[w] & partner[w]);
                    }
                }
            }
        }
        return total;
    }
};

// The products centre ∧ partner of block p, vector by vector: in[(v · centres
// + i) · partners + j] for vector v of the block, centre plane i, partner j.
template <class Vectors, int centreCount, int partnerCount>
POPCOUNT_KERNEL_TARGET inline void loadProducts(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                std::int64_t p, typename Vectors::Type* in) {
    using Vector = typename Vectors::Type;
    for (int v = 0; v < blockWords / Vectors::words; ++v) {
        Vector centre[centreCount];
        for (int i = 0; i < centreCount; ++i) {
            centre[i] = Vectors::loadAligned(pass.centres[i] + p * blockWords + Vectors::words * v);
        }
        for (int j = 0; j < partnerCount; ++j) {
            const Vector partner = Vectors::loadUnaligned(pass.partners[j] + partnerOffsets[p] + Vectors::words * v);
            for (int i = 0; i < centreCount; ++i) {
                in[(v * centreCount + i) * partnerCount + j] = Vectors::bitAnd(centre[i], partner);
            }
        }
    }
}

// The count of the counters plus blocks p … blocks − 1 (fewer than a round)
// counted one by one.
template <class Vectors, int centreCount, int partnerCount>
POPCOUNT_KERNEL_TARGET std::uint64_t finishCount(const CarrySaveCounters<Vectors>& counters, const PlanePass& pass,
                                                 const std::int64_t* partnerOffsets, std::int64_t p,
                                                 std::int64_t blocks) {
    constexpr int perBlock = blockWords / Vectors::words * centreCount * partnerCount;
    typename Vectors::Type total = counters.laneTotals();
    for (; p < blocks; ++p) {
        typename Vectors::Type in[perBlock];
        loadProducts<Vectors, centreCount, partnerCount>(pass, partnerOffsets, p, in);
        for (int k = 0; k < perBlock; ++k) {
            total = Vectors::add(total, Vectors::laneCounts(in[k]));
        }
    }
    return Vectors::sum(total);
}

// Carry-save counts over rounds of 16 product vectors, as many whole blocks
// as fit in a round.
template <class Vectors>
struct CarrySave {
    template <int centreCount, int partnerCount>
    POPCOUNT_KERNEL_TARGET static std::uint64_t count(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                      std::int64_t blocks) {
        constexpr int perBlock = blockWords / Vectors::words * centreCount * partnerCount;
        constexpr int blocksPerRound = 16 / perBlock;
        CarrySaveCounters<Vectors> counters;
        std::int64_t p = 0;
        for (; p + blocksPerRound <= blocks; p += blocksPerRound) {
            ProductRound<Vectors> round;
            for (int k = 0; k < blocksPerRound; ++k) {
                loadProducts<Vectors, centreCount, partnerCount>(pass, partnerOffsets, p + k, round.in + k * perBlock);
            }
            counters.add(round);
        }
        return finishCount<Vectors, centreCount, partnerCount>(counters, pass, partnerOffsets, p, blocks);
    }
};

}  // namespace bitPlanes
}  // namespace lithoscope
