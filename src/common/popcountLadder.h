// The popcount kernels' common parts, written once for every kernel level:
// the switch that fixes a pass's plane counts at compile time and the
// Harley–Seal carry-save counters. A kernel file defines
// POPCOUNT_KERNEL_TARGET as its level's target attribute (cpuFeatures.h,
// empty for portable) before including this header, and instantiates these
// templates only with operations of that level, whose functions carry the
// same attribute: every copy of an instantiation, in whichever file, is then
// compiled for that level alone, and none stands in for code a narrower
// level runs.
#pragma once

#ifndef POPCOUNT_KERNEL_TARGET
#error "define POPCOUNT_KERNEL_TARGET as the including file's LITHOSCOPE_TARGET_* (empty for portable) first"
#endif

#include <cstdint>

namespace lithoscope {
namespace popcountKernels {

// A pass of centreCount centre planes counted by Counter::count<centreCount,
// partnerCount>(pass, rest…), its partner count (1, 2, or 4 where the pass
// holds four partners) fixed at compile time too.
template <class Counter, int centreCount, class Pass, class... Rest>
POPCOUNT_KERNEL_TARGET std::uint64_t countPassOf(const Pass& pass, Rest... rest) {
    constexpr auto partnerSlots = sizeof(Pass::partners) / sizeof(Pass::partners[0]);
    if constexpr (partnerSlots >= 4) {
        if (pass.partnerCount == 4) {
            return Counter::template count<centreCount, 4>(pass, rest...);
        }
    }
    return pass.partnerCount == 2 ? Counter::template count<centreCount, 2>(pass, rest...)
                                  : Counter::template count<centreCount, 1>(pass, rest...);
}

// A pass of one or two centre planes (pass.centreCount) and one, two or four
// partner planes (pass.partnerCount).
template <class Counter, class Pass, class... Rest>
POPCOUNT_KERNEL_TARGET std::uint64_t countPass(const Pass& pass, Rest... rest) {
    return pass.centreCount == 2 ? countPassOf<Counter, 2>(pass, rest...) : countPassOf<Counter, 1>(pass, rest...);
}

// Vectors of Vectors::words words with Vectors::Type and the static
// operations zero, loadAligned, loadUnaligned, bitAnd, carrySave(high, low, a,
// b, c), laneCounts (bit counts per 64-bit lane), add (64-bit lanes),
// shiftLeft<bits> (64-bit lanes) and sum (of the lanes).

// Harley–Seal counters: bits of weight 1, 2, 4 and 8 kept as vectors, and the
// bit counts of the carries of weight 16 added up per lane.
template <class Vectors>
struct CarrySaveCounters {
    using Vector = typename Vectors::Type;
    Vector ones, twos, fours, eights, sixteens;

    POPCOUNT_KERNEL_TARGET CarrySaveCounters() {
        const Vector zero = Vectors::zero();
        ones = twos = fours = eights = sixteens = zero;
    }

    // Adds pairs first … first + 3 of a round; returns their carry out of the fours.
    template <class Round>
    POPCOUNT_KERNEL_TARGET __attribute__((always_inline)) inline Vector addFourPairs(const Round& round, int first) {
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
    POPCOUNT_KERNEL_TARGET __attribute__((always_inline)) inline void add(const Round& round) {
        const Vector eightsA = addFourPairs(round, 0);
        const Vector eightsB = addFourPairs(round, 4);
        Vector carry;
        Vectors::carrySave(carry, eights, eights, eightsA, eightsB);
        sixteens = Vectors::add(sixteens, Vectors::laneCounts(carry));
    }

    // The bit count of everything added so far, per lane.
    POPCOUNT_KERNEL_TARGET Vector laneTotals() const {
        Vector total = Vectors::template shiftLeft<4>(sixteens);
        total = Vectors::add(total, Vectors::template shiftLeft<3>(Vectors::laneCounts(eights)));
        total = Vectors::add(total, Vectors::template shiftLeft<2>(Vectors::laneCounts(fours)));
        total = Vectors::add(total, Vectors::template shiftLeft<1>(Vectors::laneCounts(twos)));
        return Vectors::add(total, Vectors::laneCounts(ones));
    }
};

// Sixteen product vectors of a round, added pair by pair.
template <class Vectors>
struct ProductRound {
    typename Vectors::Type in[16];

    POPCOUNT_KERNEL_TARGET void addPair(int k, typename Vectors::Type& carry, typename Vectors::Type& ones) const {
        Vectors::carrySave(carry, ones, ones, in[2 * k], in[2 * k + 1]);
    }
};

}  // namespace popcountKernels
}  // namespace lithoscope
