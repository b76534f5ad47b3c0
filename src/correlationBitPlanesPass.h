// The pass counters of the bit-plane path, written once for every kernel
// level. Each correlationBitPlanes<Level>.cpp defines BIT_PLANE_PASS_TARGET as
// its level's target attribute (cpuFeatures.h), defines its word or vector
// operations as a type local to that file, includes this header once and
// instantiates the counters with those operations. Every instantiation then
// belongs to that file alone and is compiled for its level only: nothing
// compiled with wider instructions can stand in for code the other levels run.
#pragma once

#ifndef BIT_PLANE_PASS_TARGET
#error "define BIT_PLANE_PASS_TARGET as the including file's LITHOSCOPE_TARGET_* (empty for portable) first"
#endif

#include "correlationBitPlanesKernels.h"

#include <cstdint>

namespace lithoscope {
namespace bitPlanes {

// A pass of centreCount centre planes counted by Counter::count<centreCount,
// partnerCount>, its partner count fixed at compile time too.
template <class Counter, int centreCount>
BIT_PLANE_PASS_TARGET std::uint64_t countPassOf(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                std::int64_t blocks) {
    switch (pass.partnerCount) {
    case 4:
        return Counter::template count<centreCount, 4>(pass, partnerOffsets, blocks);
    case 2:
        return Counter::template count<centreCount, 2>(pass, partnerOffsets, blocks);
    default:
        return Counter::template count<centreCount, 1>(pass, partnerOffsets, blocks);
    }
}

template <class Counter>
BIT_PLANE_PASS_TARGET std::uint64_t countPassWith(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                  std::int64_t blocks) {
    return pass.centreCount == 2 ? countPassOf<Counter, 2>(pass, partnerOffsets, blocks)
                                 : countPassOf<Counter, 1>(pass, partnerOffsets, blocks);
}

// Word by word: Words::bitCount of every word of centre ∧ partner.
template <class Words>
struct WordByWord {
    template <int centreCount, int partnerCount>
    BIT_PLANE_PASS_TARGET static std::uint64_t count(const PlanePass& pass, const std::int64_t* partnerOffsets,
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

// Vectors of Vectors::words words, Vectors::perBlock of them to a block, with
// Vectors::Type and the static operations loadAligned, loadUnaligned, bitAnd,
// carrySave(high, low, a, b, c), laneCounts (bit counts per 64-bit lane),
// add (64-bit lanes), shiftLeft<bits> (64-bit lanes) and sum (of the lanes).

// The products centre ∧ partner of block p, vector by vector: in[(v · centres
// + i) · partners + j] for vector v of the block, centre plane i, partner j.
template <class Vectors, int centreCount, int partnerCount>
BIT_PLANE_PASS_TARGET inline void loadProducts(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                               std::int64_t p, typename Vectors::Type* in) {
    using Vector = typename Vectors::Type;
    for (int v = 0; v < Vectors::perBlock; ++v) {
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

// Harley–Seal counters: bits of weight 1, 2, 4 and 8 kept as vectors, and the
// bit counts of the carries of weight 16 added up per lane.
template <class Vectors>
struct CarrySaveCounters {
    using Vector = typename Vectors::Type;
    Vector ones, twos, fours, eights, sixteens;

    BIT_PLANE_PASS_TARGET CarrySaveCounters() {
        const Vector zero = Vectors::zero();
        ones = twos = fours = eights = sixteens = zero;
    }

    // Adds pairs first … first + 3 of a round; returns their carry out of the fours.
    template <class Round>
    BIT_PLANE_PASS_TARGET __attribute__((always_inline)) inline Vector addFourPairs(const Round& round, int first) {
        Vector twosA, twosB, foursA, foursB, carry;
        round.addPair(first, twosA, ones);
        round.addPair(first + 1, twosB, ones);
        Vectors::carrySave(foursA, twos, twos, twosA, twosB);
        round.addPair(first + 2, twosA, ones);
        round.addPair(first + 3, twosB, ones);
        Vectors::carrySave(foursB, twos, twos, twosA, twosB);
        Vectors::carrySave(carry, fours, fours, foursA, foursB);
        return carry;
    }

    // Adds the 16 inputs of a round, given as eight pairs: round.addPair(k,
    // carry, ones) adds inputs 2k and 2k + 1 into ones and sets their carry.
    // Inlined into the loop over rounds, so that the counters stay in registers.
    template <class Round>
    BIT_PLANE_PASS_TARGET __attribute__((always_inline)) inline void add(const Round& round) {
        const Vector eightsA = addFourPairs(round, 0);
        const Vector eightsB = addFourPairs(round, 4);
        Vector carry;
        Vectors::carrySave(carry, eights, eights, eightsA, eightsB);
        sixteens = Vectors::add(sixteens, Vectors::laneCounts(carry));
    }

    // Everything added so far, plus blocks p … blocks − 1 (fewer than a
    // round) counted one by one.
    template <int centreCount, int partnerCount>
    BIT_PLANE_PASS_TARGET std::uint64_t finish(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                               std::int64_t p, std::int64_t blocks) const {
        constexpr int perBlock = Vectors::perBlock * centreCount * partnerCount;
        Vector total = Vectors::template shiftLeft<4>(sixteens);
        total = Vectors::add(total, Vectors::template shiftLeft<3>(Vectors::laneCounts(eights)));
        total = Vectors::add(total, Vectors::template shiftLeft<2>(Vectors::laneCounts(fours)));
        total = Vectors::add(total, Vectors::template shiftLeft<1>(Vectors::laneCounts(twos)));
        total = Vectors::add(total, Vectors::laneCounts(ones));
        for (; p < blocks; ++p) {
            Vector in[perBlock];
            loadProducts<Vectors, centreCount, partnerCount>(pass, partnerOffsets, p, in);
            for (int k = 0; k < perBlock; ++k) {
                total = Vectors::add(total, Vectors::laneCounts(in[k]));
            }
        }
        return Vectors::sum(total);
    }
};

// Sixteen products of a round, added pair by pair.
template <class Vectors>
struct ProductRound {
    typename Vectors::Type in[16];

    BIT_PLANE_PASS_TARGET void addPair(int k, typename Vectors::Type& carry, typename Vectors::Type& ones) const {
        Vectors::carrySave(carry, ones, ones, in[2 * k], in[2 * k + 1]);
    }
};

// Carry-save counts over rounds of 16 product vectors, as many whole blocks
// as fit in a round.
template <class Vectors>
struct CarrySave {
    template <int centreCount, int partnerCount>
    BIT_PLANE_PASS_TARGET static std::uint64_t count(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                     std::int64_t blocks) {
        constexpr int perBlock = Vectors::perBlock * centreCount * partnerCount;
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
        return counters.template finish<centreCount, partnerCount>(pass, partnerOffsets, p, blocks);
    }
};

}  // namespace bitPlanes
}  // namespace lithoscope
